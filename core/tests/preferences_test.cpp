/*
 * Runs the preference functions against a real preferences.json in a temporary data root,
 * comparing both the returned values and the text left on disk. Loading is forgiving and
 * read-only: an unusable file gives the defaults, and numbers outside the working range are
 * returned as stored. Ranges are applied on the way in by set, while set_accent changes the accent
 * alone. The strict reader beneath load is also called directly, to fix the wording of its
 * refusals.
 */
#include "preferences/preferences.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fault.hpp"
#include "support/test_support.hpp"
#include "workspaces/data_root.hpp"

namespace prefs = quor_lib::preferences;
namespace json = quor_lib::json;
using namespace quor_test;
using prefs::Preferences;

namespace {

// The member order matters: home is constructed before root, so data_root() is resolved with the
// temporary home in place.
struct Prefs : ::testing::Test {
    TempHome home;
    const fs::path root = *quor_lib::workspaces::data_root();
    fs::path file() const { return root / "preferences.json"; }
};

// Takes the first six fields in declaration order. force_cpu_runtime is left at its default, so a
// case that needs it must set it separately.
Preferences make(std::uint32_t schema, std::string accent, bool auto_index, std::uint8_t k, double budget,
                 std::string tier) {
    return Preferences{schema, std::move(accent), auto_index, k, budget, std::move(tier)};
}

}  // namespace

// The compact JSON is compared as text, so key order and number form count as well as the values.
TEST_F(Prefs, MissingFileReadsAsDefaultsAndStaysMissing) {
    auto p = prefs::load(root);
    EXPECT_EQ(p, make(1, "violet", true, 8, 0.25, "auto"));
    EXPECT_EQ(prefs::accent_default(), "violet");
    EXPECT_EQ(prefs::rag_tier_default_default(), "auto");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(
        json::dump_compact(prefs::to_json(p)),
        R"({"schema":1,"accent":"violet","ragAutoIndex":true,"ragK":8,"ragCtxBudget":0.25,"ragTierDefault":"auto",)"
        R"("forceCpuRuntime":false})");
}

// An unknown accent is replaced on reading, but ragK 0 and a budget of 3 come back unchanged,
// because load does not clamp. An array fills the fields by position: three elements leave the
// rest at their defaults, and eight are one too many. One bad part discards the whole file: the 3
// in a file with trailing text is lost and ragK reads as 8. 200 fits the 8-bit ragK, while 300
// does not and is refused rather than wrapped.
TEST_F(Prefs, FileContentsAsRead) {
    const Preferences defaults;
    const std::pair<std::string, Preferences> cases[] = {
        {R"({"ragK": 3})", make(1, "violet", true, 3, 0.25, "auto")},
        {R"({"accent": "teal", "unknown": {"x": 1}})", defaults},
        {R"({"ragK": 0, "ragTierDefault": "hybrid", "ragCtxBudget": 3})", make(1, "violet", true, 0, 3.0, "hybrid")},
        {R"({"schema": 9, "accent": "orchid", "ragAutoIndex": false, "ragK": 200, "ragCtxBudget": 0.1,
             "ragTierDefault": "graph"})",
         make(9, "orchid", false, 200, 0.1, "graph")},
        {R"([2, "rose", false])", make(2, "rose", false, 8, 0.25, "auto")},
        {R"({"forceCpuRuntime": true})",
         [] {
             Preferences p;
             p.force_cpu_runtime = true;
             return p;
         }()},
        {"[]", defaults},
        // Unusable files read as the defaults.
        {R"({"ragK": 3, "ragK": 4})", defaults},
        {R"({"ragK": 300})", defaults},
        {R"({"accent": null})", defaults},
        {R"({"ragK": 3} x)", defaults},
        {R"([1, "rose", true, 8, 0.25, "auto", false, 7])", defaults},
        {R"({"forceCpuRuntime": "yes"})", defaults},
        {R"("rose")", defaults},
        {"", defaults},
        {"{\"ragK\": 3, \"accent\": \"ros\xff\"}", defaults},
    };
    for (const auto& [text, want] : cases) {
        write_text(file(), text);
        EXPECT_EQ(prefs::load(root), want) << text;
        EXPECT_EQ(read_text(file()), text);  // load never writes
    }
}

// Here the refusals that load turns into defaults become visible. The message is compared whole,
// so the expected type names are part of the contract.
TEST_F(Prefs, ReaderRefusesWithItsRecordName) {
    const std::pair<json::Json, std::string> cases[] = {
        {"rose", "invalid type: string \"rose\", expected struct Preferences"},
        {json::Json{{"ragK", 300}}, "invalid value: integer `300`, expected u8"},
        {json::Json{{"accent", nullptr}}, "invalid type: null, expected a string"},
        {json::Json{{"ragCtxBudget", "0.3"}}, "invalid type: string \"0.3\", expected f64"},
    };
    for (const auto& [value, want] : cases) {
        auto r = json::decode_value(value, [](const json::Value& v) { return prefs::read(v); });
        ASSERT_FALSE(r.ok()) << value.dump();
        EXPECT_EQ(r.error().payload_text(), want);
    }
    auto empty = json::decode_value(json::Json::object(), [](const json::Value& v) { return prefs::read(v); });
    EXPECT_EQ(*empty, Preferences{});
}

// The refused call returns violet because the stored teal reads as violet, yet the file still says
// teal. The accepted call then rewrites the file with ragK still 0, where set would have raised it
// to 1.
TEST_F(Prefs, SetAccentKeepsTheOtherFieldsAsStored) {
    write_text(file(), R"({"ragK": 0, "ragTierDefault": "hybrid", "accent": "teal"})");
    auto same = prefs::set_accent(root, "Rose");  // not one of the four: nothing written
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->accent, "violet");
    EXPECT_EQ(read_text(file()), R"({"ragK": 0, "ragTierDefault": "hybrid", "accent": "teal"})");

    auto p = prefs::set_accent(root, "rose");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, make(1, "rose", true, 0, 0.25, "hybrid"));
    EXPECT_EQ(prefs::load(root), *p);
}

TEST_F(Prefs, SetNormalisesAndWritesTheGoldenForm) {
    struct Case {
        Preferences in, want;
    };
    const Case cases[] = {
        {make(1, "rose", true, 0, 0.01, "Graph"), make(1, "rose", true, 1, 0.05, "auto")},
        {make(3, "teal", false, 31, 0.5, "graph"), make(3, "violet", false, 31, 0.5, "graph")},
        {make(1, "indigo", true, 32, 0.75, "vector"), make(1, "indigo", true, 32, 0.5, "vector")},
        {make(1, "orchid", true, 255, 0.3, " auto"), make(1, "orchid", true, 32, 0.3, "auto")},
    };
    for (const auto& c : cases) {
        auto stored = prefs::set(root, c.in);
        ASSERT_TRUE(stored.ok());
        EXPECT_EQ(*stored, c.want);
        EXPECT_EQ(prefs::load(root), c.want);
    }
    ASSERT_TRUE(prefs::set(root, make(1, "rose", false, 0, 0.75, "Graph")).ok());
    EXPECT_EQ(read_text(file()), read_text(fs::path(QUOR_TEST_DATA_DIR) / "local_data" / "preferences.json"));
}

TEST_F(Prefs, UnwritableFileIsAnIoErrorAndKeepsTheOldOne) {
    ASSERT_TRUE(prefs::set_accent(root, "rose").ok());
    const std::string before = read_text(file());
    namespace fault = quor_lib::platform::fault;
    // Installed after the first save, so that there is an old file to keep, and active until the
    // end of the test.
    fault::Scoped full_disk(fault::failing(fault::Call::Write, ENOSPC, "/preferences."));
    auto r = prefs::set_accent(root, "indigo");
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().code(), "IO");
    EXPECT_EQ(read_text(file()), before);
}
