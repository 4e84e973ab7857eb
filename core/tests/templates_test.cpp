/*
 * Checks the role texts and the workspace templates, from JSON text through parsing to the JSON
 * reply. The built-in document is reached through a cell filled once per process, so what a test
 * sees logged there depends on whether an earlier call already loaded it. Substitute documents
 * avoid the cell: they go straight to parse_text, and served then turns the outcome into the reply
 * or a general error. A log capture has to exist before the parse whose lines it is to hold.
 */
#include "models/templates/templates.hpp"

#include <gtest/gtest.h>

#include "models/role.hpp"
#include "support/test_support.hpp"

namespace tpl = quor_lib::models::templates;
namespace models = quor_lib::models;
namespace json = quor_lib::json;
using namespace quor_test;

namespace {

// One template with every key, and the document around a list of them.
json::Json entry() {
    return json::Json{
        {"id", "t"},      {"name", "T"},           {"description", "d"}, {"glyph", "G"},           {"accentHue", 10},
        {"purpose", "p"}, {"modelRole", "coding"}, {"ragEnabled", true}, {"suggestedTools", {"x"}}};
}
// The version "1" given here comes back as "(v1)" in the log line of a successful parse.
std::string doc(const json::Json& e) { return json::dump_pretty(json::Json{{"version", "1"}, {"templates", {e}}}); }

}  // namespace

TEST(Roles, FourTextsBothWays) {
    const std::pair<models::Role, const char*> roles[] = {{models::Role::General, "general"},
                                                          {models::Role::Coding, "coding"},
                                                          {models::Role::Reasoning, "reasoning"},
                                                          {models::Role::Embedding, "embedding"}};
    for (const auto& [role, text] : roles) {
        EXPECT_EQ(models::to_json(role), text);
        EXPECT_EQ(models::role_from_text(text), role);
    }
    // Matching is case-sensitive: the capital letter alone makes "Coding" an unknown variant, and
    // the message lists the accepted texts in a fixed order.
    auto r = json::decode_value(json::Json("Coding"), [](const json::Value& v) { return models::read_role(v); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().payload_text(),
              "unknown variant `Coding`, expected one of `general`, `coding`, `reasoning`, `embedding`");
}

TEST(Templates, TheBuiltInDocumentIsExactlyAsShipped) {
    const std::string text(tpl::embedded_text());
    // The size is in bytes. Checking it separately makes a changed length show up as two numbers
    // beside the full text difference.
    EXPECT_EQ(text.size(), 2362u);
    EXPECT_EQ(text, read_text(fs::path(QUOR_TEST_DATA_DIR) / "local_data" / "templates.json"));
}

// The cell is filled once per process; a fresh process (threadsafe death-test style re-runs the
// binary) shows that exactly the first call logs.
TEST(Templates, OnlyTheFirstCallParsesAndLogs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process, where a failed expectation would not reach the parent's
    // results. Both findings are therefore folded into the exit status, the one thing the parent
    // compares.
    EXPECT_EXIT(
        {
            LogCapture logs;
            bool same = *tpl::templates() == *tpl::templates();
            bool once = logs.messages("catalog") == std::vector<std::string>{"loaded 5 workspace templates (v1)"};
            std::exit(same && once ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Templates, ServesFiveTemplatesInDocumentOrder) {
    LogCapture logs;
    auto first = tpl::templates();
    ASSERT_TRUE(first.ok());
    auto second = tpl::templates();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, *second);
    // Zero lines if an earlier test in this process already filled the cell, one if this test is
    // the first to ask.
    EXPECT_LE(logs.messages("catalog").size(), 1u);  // never logged by a second call

    const json::Json reply = tpl::to_json(**first);
    EXPECT_EQ(reply["version"], "1");
    std::vector<std::string> ids;
    for (const auto& t : reply["templates"]) ids.push_back(t["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"code-assistant", "document-reviewer", "creative-writer",
                                             "research-assistant", "math-tutor"}));
    const json::Json& code = reply["templates"][0];
    EXPECT_TRUE(code["accentHue"].is_number_integer());
    EXPECT_EQ(code["accentHue"], 205);
    EXPECT_EQ(code["suggestedTools"].size(), 2u);
    EXPECT_EQ(reply["templates"][4]["modelRole"], "reasoning");
    EXPECT_EQ(reply["templates"][4]["ragEnabled"], false);

    // The keys are expected in the order of the document. A sorted object would put "accentHue"
    // first and fail here.
    std::vector<std::string> keys;
    for (auto it = code.begin(); it != code.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "glyph", "accentHue", "purpose", "modelRole",
                                              "ragEnabled", "suggestedTools"}));
    // The dash must appear as plain UTF-8, not as an escape, and an empty tool list must still be
    // written as [] instead of being dropped.
    const std::string compact = json::dump_compact(reply);
    EXPECT_NE(compact.find("debugs code — with the reasoning shown."), std::string::npos);
    EXPECT_NE(compact.find(R"("id":"math-tutor","name":"Math Tutor")"), std::string::npos);
    EXPECT_NE(compact.find(R"("ragEnabled":false,"suggestedTools":[]})"), std::string::npos);
}

TEST(Templates, SubstituteDocuments) {
    auto without = [](const char* key) {
        json::Json e = entry();
        e.erase(key);
        return doc(e);
    };
    auto with = [](const char* key, json::Json value) {
        json::Json e = entry();
        e[key] = std::move(value);
        return doc(e);
    };
    // The hue is read as an unsigned 16-bit number: 65536 is one above its top value 65535, -1
    // lies below zero, and 1.5 fails as a wrong type, not as a wrong value. In the last document
    // the line break and blanks may follow the JSON; the "x" may not.
    const std::pair<std::string, std::string> failing[] = {
        {without("ragEnabled"), "missing field `ragEnabled`"},
        {with("modelRole", "chat"),
         "unknown variant `chat`, expected one of `general`, `coding`, `reasoning`, `embedding`"},
        {with("accentHue", 65536), "invalid value: integer `65536`, expected u16"},
        {with("accentHue", -1), "invalid value: integer `-1`, expected u16"},
        {with("accentHue", 1.5), "invalid type: floating point `1.5`, expected u16"},
        {R"({"version": "1", "templates": [1]})", "invalid type: integer `1`, expected struct TemplateEntry"},
        {R"([])", "invalid type: sequence, expected struct TemplateSet"},
        {doc(entry()) + "\n\t x", "trailing characters"},
    };
    for (const auto& [text, fault] : failing) {
        // A new capture for each document lets the loop demand exactly one line. It also shows
        // that served adds none of its own: the detailed fault is logged by the parse, while the
        // caller gets the same general error for every document.
        LogCapture logs;
        auto set = tpl::parse_text(text);
        EXPECT_FALSE(set.has_value()) << text;
        EXPECT_EQ(tpl::served(set).error().to_string(), "model catalog error: embedded templates failed to parse");
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].target, "catalog");
        EXPECT_EQ(lines[0].level, quor_lib::log::Level::Error);
        // Compared as a prefix, so that the logged message may carry more text after the fault.
        EXPECT_EQ(lines[0].message.rfind("embedded templates failed to parse: " + fault, 0), 0u) << lines[0].message;
    }

    LogCapture logs;
    auto set = tpl::parse_text(with("unknown", 1).substr(0, 0) + without("suggestedTools"));
    ASSERT_TRUE(set.has_value());
    // A missing "suggestedTools" is accepted and read as an empty list, unlike a missing
    // "ragEnabled" above, and it is written back as [].
    EXPECT_TRUE(set->templates[0].suggested_tools.empty());
    EXPECT_EQ(tpl::to_json(*set)["templates"][0]["suggestedTools"], json::Json::array());
    EXPECT_EQ(logs.messages("catalog"), std::vector<std::string>{"loaded 1 workspace templates (v1)"});
}
