/*
 * Checks how JSON text is read into records and written back, down to the exact characters. Small
 * reader functions run through json::decode_text or json::decode_value, and a refusal is compared
 * as text, with line and column when the input was text. The writers are held against literal
 * strings and, for values without floats, against nlohmann's own dump. Two tests go through the
 * command harness instead, to show that the same wording and number layout reach a command's
 * answer and the preferences file.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/dispatch_harness.hpp"

namespace json = quor_lib::json;
using json::Json;
namespace fs = std::filesystem;

namespace {

// The target of read_rec; a field whose key is absent from the text keeps the default given here.
struct Rec {
    std::uint32_t schema = 1;
    std::string id;
    std::optional<std::string> note;
    std::uint16_t hue = 0;
};

// get gives nothing for an absent key, while required refuses it, so id is the one field a text
// must have. Unknown keys are not looked at, and any schema number that fits is taken.
Rec read_rec(const json::Value& v) {
    auto o = v.as_object("struct Rec");
    Rec r;
    if (auto s = o.get("schema")) r.schema = s->as<std::uint32_t>();
    r.id = o.required("id").as_string();
    // Takes null as well as a string: both null and an absent key leave note empty.
    if (auto n = o.get("note")) r.note = n->as_opt_string();
    if (auto h = o.get("hue")) r.hue = h->as<std::uint16_t>();
    return r;
}

// Gives "ok" for accepted text, so one table can hold accepted and refused inputs.
std::string read_error(const std::string& text) {
    auto r = json::decode_text(text, read_rec);
    return r.ok() ? std::string("ok") : r.error().payload_text();
}

}  // namespace

TEST(JsonRecords, PrettyFormKeepsDeclaredOrderAndEndsWithBrace) {
    Json j = Json::object();
    j["schema"] = 1;
    // An empty optional is written as null; the key is not left out. It also stays ahead of
    // "alpha", as keys keep the order of insertion and are not sorted.
    j["zeta"] = json::opt(std::optional<std::string>());
    j["alpha"] = Json::array();
    j["text"] = "caf\xC3\xA9";
    EXPECT_EQ(json::dump_pretty(j),
              "{\n  \"schema\": 1,\n  \"zeta\": null,\n  \"alpha\": [],\n  \"text\": \"café\"\n}");
    EXPECT_EQ(json::dump_compact(j), "{\"schema\":1,\"zeta\":null,\"alpha\":[],\"text\":\"café\"}");
}

TEST(JsonRecords, InvalidUtf8NeverThrows) {
    Json j = std::string("a\xFFz");
    // The byte FF can't occur in UTF-8 and is written as U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(json::dump_compact(j), "\"a\xEF\xBF\xBDz\"");
    // Reading repairs in the same way: C3 opens a two-byte character, but the closing quote
    // follows it.
    auto doc = json::parse("\"b\xC3\"");
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->value.get<std::string>(), "b\xEF\xBF\xBD");
}

TEST(JsonRecords, ReaderRefusals) {
    // A refused value is placed at its last character: in {"id":5} the 5 is column 7, and 70000
    // ends at column 21. A missing field is placed at the closing brace, and a repeated key just
    // before its value.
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
    // White space after the document is fine, while any other character there is refused as
    // trailing.
    auto r = json::decode_text("{\"id\":\"a\",\"note\":null}\n\t \r\n", read_rec);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->note.has_value());
    EXPECT_EQ(r->schema, 1u);
}

TEST(JsonRecords, BareValuesReportWithoutPosition) {
    Json args = Json::object();
    args["id"] = true;
    // The same reader works on a value that never was text; having no line or column, the message
    // ends after the expected type.
    auto r = json::decode_value(args, read_rec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().payload_text(), "invalid type: boolean `true`, expected a string");
}

TEST(JsonRecords, EscapesAndSurrogatePairs) {
    auto doc = json::parse(R"("\u00e9\ud83d\ude00\n\"")");
    ASSERT_TRUE(doc.ok());
    // The two surrogates join into one character, U+1F600, written as the four bytes F0 9F 98 80,
    // not as two characters of three bytes each.
    EXPECT_EQ(doc->value.get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n\"");
}

TEST(JsonFloats, LayoutOfTheShortestDigits) {
    // Sizes from 1e-5 up to below 1e16 are written without an exponent, and whole ones get ".0" so
    // that they stay floats when read again. Outside that range the exponent form is used, without
    // ".0" or a plus sign. Infinity and NaN have no JSON form and become null.
    const std::pair<double, const char*> cases[] = {
        {100.0, "100.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {3.25, "3.25"},
        {0.25, "0.25"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e21, "1e21"},
        {1e22, "1e22"},
        {1.2345e22, "1.2345e22"},
        {-2.5, "-2.5"},
        {-100.0, "-100.0"},
        {-1e-7, "-1e-7"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        // A 32-bit value is written as itself, not as its widened double.
        {json::f32(0.1f), "0.1"},
        {json::f32(1.1f), "1.1"},
        {json::f32(16777217.0f), "16777216.0"},
        {json::f32(-0.0f), "-0.0"},
    };
    for (const auto& [v, want] : cases) {
        // The number alone and the number inside a dumped value must give the same text.
        EXPECT_EQ(json::float_text(v), want) << want;
        EXPECT_EQ(json::dump_compact(Json(v)), want) << want;
        // The rows that give null are left out, as there is no number to read back.
        if (std::isfinite(v)) {
            // Equality takes -0.0 and 0.0 as the same, so the sign of zero is checked by the text
            // comparison alone.
            EXPECT_EQ(std::strtod(want, nullptr), v) << want;  // reads back to the same value
        }
    }
    // Floats inside objects and arrays follow the same layout, in the compact and the pretty form.
    EXPECT_EQ(json::dump_compact(Json{{"a", 1e-5}, {"b", {100.0, -0.0}}}), R"({"a":0.00001,"b":[100.0,-0.0]})");
    EXPECT_EQ(json::dump_pretty(Json{{"a", 1e-5}, {"b", {100.0, 1e22}}}),
              "{\n  \"a\": 0.00001,\n  \"b\": [\n    100.0,\n    1e22\n  ]\n}");
}

TEST(JsonWriters, SameTextAsNlohmannForEverythingButFloats) {
    Json j = Json::object();
    j["empty_obj"] = Json::object();
    j["empty_arr"] = Json::array();
    j["nested"] = Json{{"a", Json::array({1, -2, nullptr, true, false})}, {"b", Json{{"c", Json::object()}}}};
    // The smallest signed and the largest unsigned 64-bit number: neither fits the other's type,
    // so a writer that used one type for both would change one of them.
    j["ints"] = Json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), 0});
    j["escapes"] = std::string("q\" b\\ s/ \b\f\n\r\t \x01\x1f \x7f é \xE2\x80\xA8 \xF0\x9F\x98\x80");
    // The pieces are separate literals because a hex escape takes every hex digit that follows:
    // "\xFFb" would be read as a single escape. The last three pieces break off inside a character
    // of two, three and four bytes.
    j["bad utf8"] = std::string(
        "a\xFF"
        "b\xC3"
        "c\xE0\x80"
        "d\xF0\x9F\x98");
    // Keys need the same repair of invalid bytes as values do.
    j["ke\xFFy"] = Json::array({Json::array(), Json::array({Json::object()})});
    j["binary"] = Json::binary({1, 2, 255}, 7);
    j["binary_plain"] = Json::binary(std::vector<std::uint8_t>{});
    // By default nlohmann's dump throws on invalid UTF-8; with replace it writes U+FFFD and can
    // serve as the reference.
    const auto replace = Json::error_handler_t::replace;
    EXPECT_EQ(json::dump_pretty(j), j.dump(2, ' ', false, replace));
    EXPECT_EQ(json::dump_compact(j), j.dump(-1, ' ', false, replace));
    EXPECT_EQ(json::dump_compact_ascii(j), j.dump(-1, ' ', true, replace));
    for (const char* scalar : {"null", "true", "7", "-7", "\"x\""}) {
        Json s = Json::parse(scalar);
        EXPECT_EQ(json::dump_pretty(s), s.dump(2));
        EXPECT_EQ(json::dump_compact(s), s.dump());
    }
}

TEST(JsonRecords, ArgumentRefusalWritesAWholeFloatWithItsFraction) {
    quor_test::Harness h;
    // A number written with a fraction or an exponent stays a float, so even 2.0 is refused where
    // u64 is wanted. The message shows the value in the writer's layout, not as typed: 1e2 becomes
    // 100.0.
    for (const auto& [args, shown] : {std::pair{R"({"limit": 1e2})", "100.0"}, std::pair{R"({"limit": 2.0})", "2.0"},
                                      std::pair{R"({"limit": 1e-7})", "1e-7"}}) {
        auto a = h.call("get_metrics_history", json::parse(args)->value);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "invalid args `limit` for command `get_metrics_history`: invalid type: floating point `" +
                               std::string(shown) + "`, expected u64");
    }
}

TEST(JsonRecords, SmallBudgetIsWrittenBackInDecimal) {
    // set_accent writes the other fields back as the file held them.
    quor_test::TempHome home;
    quor_test::Harness h;
    fs::create_directories(home.data_root());
    // The file holds just two fields. The text expected below has all of them, in a fixed order
    // with ragK before ragCtxBudget, so the missing ones are filled with defaults and the file's
    // own order is not kept.
    quor_test::write_text(home.data_root() / "preferences.json", R"({"ragCtxBudget": 1e-5, "ragK": 8})");
    auto a = h.call("set_accent", Json{{"accent", "rose"}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(json::dump_compact(a.value["ragCtxBudget"]), "0.00001");
    EXPECT_EQ(quor_test::read_text(home.data_root() / "preferences.json"),
              "{\n  \"schema\": 1,\n  \"accent\": \"rose\",\n  \"ragAutoIndex\": true,\n  \"ragK\": 8,\n"
              "  \"ragCtxBudget\": 0.00001,\n  \"ragTierDefault\": \"auto\",\n  \"forceCpuRuntime\": false\n}");
    auto again = h.call("get_preferences");
    ASSERT_TRUE(again.ok);
    // Reading the saved file again gives the same number, so the change from 1e-5 to 0.00001 loses
    // nothing.
    EXPECT_EQ(again.value["ragCtxBudget"].get<double>(), 1e-5);
}

namespace {

struct Item {
    std::string name;
    std::vector<std::uint16_t> sizes;
};

// The keys hold "/" and "~", the two characters JSON Pointer has to escape; a position looked up
// by such a path would miss its value without that.
std::vector<Item> read_items(const json::Value& v) {
    std::vector<Item> out;
    for (const json::Value& e : v.as_object("struct Items").required("items/all").as_array()) {
        auto o = e.as_object("struct Item");
        Item it;
        it.name = o.required("na~me").as_string();
        if (auto s = o.get("sizes")) {
            // Each number is checked against the range of u16 by itself, so a refusal can name the
            // one element at fault.
            for (const json::Value& n : s->as_array()) it.sizes.push_back(n.as<std::uint16_t>());
        }
        out.push_back(std::move(it));
    }
    return out;
}

std::string items_error(const std::string& text) {
    auto r = json::decode_text(text, read_items);
    return r.ok() ? std::string("ok") : r.error().payload_text();
}

}  // namespace

TEST(JsonRecords, NestedRefusalsNameThePositionOfTheirValue) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"items/all": [{"na~me": "a", "sizes": [1, 2]}, {"na~me": "b"}]})", "ok"},
        {"{\"items/all\": [\n  {\"na~me\": \"a\", \"sizes\": [1, 70000]}\n]}",
         "invalid value: integer `70000`, expected u16 at line 2 column 35"},
        {"{\"items/all\": [\n  {\"na~me\": \"a\"},\n  {\"sizes\": []}\n]}",
         "missing field `na~me` at line 3 column 15"},
        {"{\"items/all\": [{\"na~me\": \"a\"}, 5]}",
         "invalid type: integer `5`, expected struct Item at line 1 column 32"},
        {"{\"items/all\": [{\"na~me\": \"a\", \"na~me\": \"b\"}]}", "duplicate field `na~me` at line 1 column 39"},
        // The first of two repeated keys is the one read; a repeat nobody reads is ignored.
        {"{\"items/all\": [{\"na~me\": 1, \"x\": 1, \"x\": {\"na~me\": 2, \"na~me\": 3}}]}",
         "invalid type: integer `1`, expected a string at line 1 column 26"},
        {"{\"items/all\": [{\"na\\u007eme\": \"a\", \"sizes\": [-1]}]}",
         "invalid value: integer `-1`, expected u16 at line 1 column 47"},
        {"{\"items/all\": [{\"na~me\": \"caf\xC3\xA9\", \"sizes\": [1.0]}]}",
         "invalid type: floating point `1.0`, expected u16 at line 1 column 47"},
        {"{\"items/all\": [{\"na~me\": \"a\"}]", "EOF while parsing an object at line 1 column 30"},
        {"{\"items/all\": [1e999]}", "number out of range at line 1 column 20"},
        {"{\"items/all\": [{\"na~me\": \"a\", \"sizes\": [1e-999]}]}",
         "invalid type: floating point `0.0`, expected u16 at line 1 column 46"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(items_error(text), want) << text;
}

TEST(JsonRecords, RepeatFarIntoALargeDocumentNamesItsLineAndColumn) {
    std::string text = "{\"items/all\": [\n";
    const int n = 20000;
    for (int k = 0; k < n; ++k) {
        text += "  {\"na~me\": \"item " + std::to_string(k) + "\", \"sizes\": [1, 2, 3], \"extra\": {\"a\": [true]}}";
        text += k + 1 < n ? ",\n" : "\n";
    }
    text += "]}";
    // The unchanged text has to pass, so that the refusals below can come only from the edits.
    ASSERT_EQ(items_error(text), "ok");
    auto items = json::decode_text(text, read_items);
    ASSERT_EQ(items->size(), std::size_t(n));

    // The last item is on line n + 1; a repeated key and a wrong type in it.
    std::string with_repeat = text;
    // rfind picks the last item's key, so the reader gets through 19999 good items before it meets
    // the repeat.
    std::size_t at = with_repeat.rfind("\"extra\"");
    with_repeat.insert(at, "\"sizes\": [4], ");
    EXPECT_EQ(items_error(with_repeat), "duplicate field `sizes` at line 20001 column 55");
    std::string wrong_type = text;
    at = wrong_type.rfind("[1, 2, 3]");
    // The 9 characters of "[1, 2, 3]" are replaced on the same line, so the line number stays and
    // the column is the closing quote of "3".
    wrong_type.replace(at, 9, "[1, 2, \"3\"]");
    EXPECT_EQ(items_error(wrong_type), "invalid type: string \"3\", expected u16 at line 20001 column 45");
}
