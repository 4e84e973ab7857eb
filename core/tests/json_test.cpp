#include <gtest/gtest.h>

#include "common/json.hpp"

namespace json = quor_lib::json;
using json::Json;

namespace {

struct Rec {
    std::uint32_t schema = 1;
    std::string id;
    std::optional<std::string> note;
    std::uint16_t hue = 0;
};

Rec read_rec(const json::Value& v) {
    auto o = v.as_object("struct Rec");
    Rec r;
    if (auto s = o.get("schema")) r.schema = s->as<std::uint32_t>();
    r.id = o.required("id").as_string();
    if (auto n = o.get("note")) r.note = n->as_opt_string();
    if (auto h = o.get("hue")) r.hue = h->as<std::uint16_t>();
    return r;
}

std::string read_error(const std::string& text) {
    auto r = json::decode_text(text, read_rec);
    return r.ok() ? std::string("ok") : r.error().payload_text();
}

}  // namespace

TEST(JsonRecords, PrettyFormKeepsDeclaredOrderAndEndsWithBrace) {
    Json j = Json::object();
    j["schema"] = 1;
    j["zeta"] = json::opt(std::optional<std::string>());
    j["alpha"] = Json::array();
    j["text"] = "caf\xC3\xA9";
    EXPECT_EQ(json::dump_pretty(j), "{\n  \"schema\": 1,\n  \"zeta\": null,\n  \"alpha\": [],\n  \"text\": \"café\"\n}");
    EXPECT_EQ(json::dump_compact(j), "{\"schema\":1,\"zeta\":null,\"alpha\":[],\"text\":\"café\"}");
}

TEST(JsonRecords, InvalidUtf8NeverThrows) {
    Json j = std::string("a\xFFz");
    EXPECT_EQ(json::dump_compact(j), "\"a\xEF\xBF\xBDz\"");
    auto doc = json::parse("\"b\xC3\"");
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->value.get<std::string>(), "b\xEF\xBF\xBD");
}

TEST(JsonRecords, ReaderRefusals) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id":"a","schema":2})", "ok"},
        {R"({"id":"a","unknown":[1,{"x":2}]})", "ok"},
        {R"({"schema":1})", "missing field `id` at line 1 column 12"},
        {"{\"id\":\"a\",\n\"id\":\"b\"}", "duplicate field `id` at line 2 column 5"},
        {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"id":"a","hue":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 21"},
        {R"({"id":"a","hue":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 18"},
        {R"({"id":"a","hue":12.5})", "invalid type: floating point `12.5`, expected u16 at line 1 column 20"},
        {R"({"id":"a","note":7})", "invalid type: integer `7`, expected a string at line 1 column 18"},
        {R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
        {R"(["a"])", "invalid type: sequence, expected struct Rec at line 1 column 5"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"id":"a",})", "trailing comma at line 1 column 11"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(read_error(text), want) << text;
}

TEST(JsonRecords, NullOptionalAndTrailingWhiteSpaceAreAccepted) {
    auto r = json::decode_text("{\"id\":\"a\",\"note\":null}\n\t \r\n", read_rec);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->note.has_value());
    EXPECT_EQ(r->schema, 1u);
}

TEST(JsonRecords, BareValuesReportWithoutPosition) {
    Json args = Json::object();
    args["id"] = true;
    auto r = json::decode_value(args, read_rec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().payload_text(), "invalid type: boolean `true`, expected a string");
}

TEST(JsonRecords, EscapesAndSurrogatePairs) {
    auto doc = json::parse(R"("\u00e9\ud83d\ude00\n\"")");
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->value.get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n\"");
}
