/*
 * Checks how the list of seen ids is kept in coach.json under the data root: loading falls back to
 * a default state, marking adds an id and writes the file, and resetting returns to the default.
 * The tests share a fixture that gives each one a temporary home, and they compare both the
 * returned state and the file left on disk.
 */
#include "coach/coach.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"
#include "workspaces/data_root.hpp"

namespace coach = quor_lib::coach;
namespace json = quor_lib::json;
using namespace quor_test;
using coach::CoachState;

namespace {

struct Coach : ::testing::Test {
    TempHome home;
    // Members are initialised in order of declaration, so home has to stay above root for the data
    // root to resolve inside the temporary home.
    const fs::path root = *quor_lib::workspaces::data_root();
    fs::path file() const { return root / "coach.json"; }
    std::vector<std::string> mark(std::initializer_list<std::string> ids) {
        std::vector<std::string> seen;
        for (const auto& id : ids) {
            auto s = coach::mark_seen(root, id);
            EXPECT_TRUE(s.ok());
            seen = s->seen;
        }
        return seen;
    }
};

}  // namespace

TEST_F(Coach, MissingFileIsTheDefaultAndIsNotCreated) {
    EXPECT_EQ(coach::load(root), CoachState{});
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(json::dump_compact(coach::to_json(CoachState{})), R"({"schema":1,"seen":[]})");
}

TEST_F(Coach, MarksKeepByteOrderAndWriteTheGoldenForm) {
    EXPECT_EQ(mark({"models", "benchmark"}), (std::vector<std::string>{"benchmark", "models"}));
    EXPECT_EQ(read_text(file()), read_text(fs::path(QUOR_TEST_DATA_DIR) / "local_data" / "coach.json"));
    // Order is by UTF-8 bytes: the empty id first, "Z" (0x5A) before the lower-case letters, and
    // "é" (first byte 0xC3) after them all.
    EXPECT_EQ(mark({"chatactions", "chat", "Zeta", "", "été"}),
              (std::vector<std::string>{"", "Zeta", "benchmark", "chat", "chatactions", "models", "été"}));
}

TEST_F(Coach, AStoredListIsAnsweredAsItIs) {
    write_text(file(), R"({"seen": ["b", "a", "b"], "schema": 7, "other": true})");
    EXPECT_EQ(coach::load(root), (CoachState{7, {"b", "a", "b"}}));

    // Replacing the file would give it a new inode, so equal numbers show that the old file is
    // still in place.
    struct stat before {};
    ::stat(file().c_str(), &before);
    EXPECT_EQ(mark({"a"}), (std::vector<std::string>{"b", "a", "b"}));  // already seen: no write
    struct stat after {};
    ::stat(file().c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Adding a new id sorts the whole stored list but keeps the duplicate "b", and the stored
    // schema 7 survives the write.
    EXPECT_EQ(mark({"c"}), (std::vector<std::string>{"a", "b", "b", "c"}));
    EXPECT_EQ(coach::load(root).schema, 7u);
    auto reset = coach::reset(root);
    ASSERT_TRUE(reset.ok());
    EXPECT_EQ(*reset, CoachState{});
    EXPECT_EQ(coach::load(root), CoachState{});
}

TEST_F(Coach, UnusableFilesReadAsDefault) {
    for (const char* text : {R"({"schema": -1})", R"({"seen": "a"})", R"({"seen": [1]})", R"({"seen": [], "seen": []})",
                             R"({"seen": []} [])", "["}) {
        write_text(file(), text);
        EXPECT_EQ(coach::load(root), CoachState{}) << text;
    }
    // The file still holds the last unusable text, "[", so marking starts from the default and
    // overwrites it.
    EXPECT_EQ(mark({"x"}), std::vector<std::string>{"x"});
}
