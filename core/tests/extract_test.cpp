// Text extraction of the plain formats and the outcome of a run: what "extracted.txt" holds and
// what the caller is told to record.
#include "ragstore/extract/extract.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "ragstore/extract/formats.hpp"
#include "ragstore/files/stored_copy.hpp"
#include "support/doc_fixtures.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace ex = quor_lib::ragstore::extract;
namespace files = quor_lib::ragstore::files;
using quor_lib::error::ErrorKind;
using quor_test::read_text;
using quor_test::write_text;

namespace {

// A document directory inside a temporary HOME.
struct DocDir {
    quor_test::TempHome home;
    fs::path dir = home.home() / "files" / std::string(64, 'a');
    DocDir() { fs::create_directories(dir); }
    fs::path copy(const std::string& name, const std::string& bytes) const {
        write_text(dir / name, bytes);
        return dir / name;
    }
    fs::path extracted() const { return dir / "extracted.txt"; }
};

std::string csv_groups(const std::string& text) { return ex::extract_csv_text(text).value(); }

}  // namespace

TEST(ExtractText, ByteOrderMarks) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"\xEF\xBB\xBFh\xC3\xA9llo", "h\xC3\xA9llo"},
        {"\xEF\xBB\xBF", ""},                                          // three bytes: longer than two, dropped
        {"\xEF\xBB", "\xEF\xBF\xBD"},                                  // a cut mark is an invalid sequence
        {std::string("\xFF\xFEh\0i\0", 6), std::string("h\0i\0", 4)},  // UTF-16 is not decoded, only the mark goes
        {"\xFF\xFE", ""},
        {"\xFF\xFE\xFF", "\xEF\xBF\xBD"},
        {"a\xFF"
         "b\xC3",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"\xFE\xFFx", "\xEF\xBF\xBD\xEF\xBF\xBDx"},  // big-endian mark: not a mark here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ex::decode_text_bytes(std::string_view(c.bytes)), c.text) << c.bytes;
        EXPECT_EQ(ex::decode_text_bytes(std::string(c.bytes)), c.text) << c.bytes;  // in place
    }

    DocDir d;
    EXPECT_EQ(*ex::read_text_file(d.copy("original.txt", "\xEF\xBB\xBFok")), "ok");
    auto missing = ex::read_text_file(d.dir / "nope.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST(ExtractText, CsvGroupsOfSixtyRows) {
    std::string csv = "id,name\r\n";
    for (int i = 1; i <= 130; ++i) {
        csv += std::to_string(i) + ",row " + std::to_string(i) + "\r\n";
        if (i % 7 == 0) csv += "  \r\n\r\n";  // blank lines do not count as rows
    }
    std::string out = csv_groups(csv);
    const std::string sep = "\n\n__QUOR_CSV_ROWGROUP__\n";
    std::vector<std::string> groups;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find(sep, at);
        ASSERT_NE(end, std::string::npos);
        groups.push_back(out.substr(at, end - at));
        at = end + sep.size();
    }
    ASSERT_EQ(groups.size(), 3u);
    int next = 1;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::string expected = "id,name";
        for (int k = 0; k < (g < 2 ? 60 : 10); ++k, ++next) {
            expected += "\n" + std::to_string(next) + ",row " + std::to_string(next);
        }
        EXPECT_EQ(groups[g], expected) << g;
    }

    EXPECT_EQ(csv_groups(""), "");
    EXPECT_EQ(csv_groups("only,a,header\n"), "");
    EXPECT_EQ(csv_groups("h\n\n  \n"), "");
    // A last line without a line feed counts; a lone carriage return is part of its line; the
    // header is taken as it is, even when blank.
    EXPECT_EQ(csv_groups("h\na\rb"), "h\na\rb\n\n__QUOR_CSV_ROWGROUP__\n");
    EXPECT_EQ(csv_groups("\nx"), "\nx\n\n__QUOR_CSV_ROWGROUP__\n");
    // Quoted fields are not parsed: a line break inside quotes splits the record.
    EXPECT_EQ(csv_groups("a,b\n\"x\ny\",1\n"), "a,b\n\"x\ny\",1\n\n__QUOR_CSV_ROWGROUP__\n");
}

TEST(ExtractText, JsonLinesBecomePrettyBlocks) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {R"({"b":1,"a":[1,2]})", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}\n"},
        // keys in byte order at every depth; non-ASCII keys after ASCII ones
        {R"({"\u00e9":{"z":null,"Z":true},"e":"x"})",
         "{\n  \"e\": \"x\",\n  \"\xC3\xA9\": {\n    \"Z\": true,\n    \"z\": null\n  }\n}\n"},
        // not exactly one value: the line stays unchanged, untrimmed
        {"{\"a\":1} trailing", "{\"a\":1} trailing\n"},
        {"  [1, 2", "  [1, 2\n"},
        {"plain words\r", "plain words\r\n"},
        // blank lines go; a value with white space around it is still one value
        {"\n  \n\t{} \n", "{}\n"},
        {"1\n\"s\"\n[]", "1\n\"s\"\n[]\n"},
        // floats in the core's one layout
        {R"([1.0,1e20,0.5,-0.0,12345678901234567890])",
         "[\n  1.0,\n  1e20,\n  0.5,\n  -0.0,\n  12345678901234567890\n]\n"},
        // a repeated key keeps its last value
        {R"({"k":1,"k":2})", "{\n  \"k\": 2\n}\n"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(*ex::extract_json_text(c.in), c.out) << c.in;

    // Nesting past the parser's limit is kept as text rather than written back recursively.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(*ex::extract_json_text(deep), deep + "\n");
    std::string ok_depth = std::string(100, '[') + std::string(100, ']');
    EXPECT_NE(*ex::extract_json_text(ok_depth), ok_depth + "\n");
}

// The reader writes values as they are parsed, without a tree; what it writes is what parsing
// the line into a value and writing that value would give.
TEST(ExtractText, JsonWrittenWithoutATreeMatchesTheParsedValue) {
    const std::vector<std::string> lines = {
        R"({"b":{"d":[{"z":1,"y":{}}],"c":[]},"a":"\u0000\"\\\n"})",
        R"({"b":1,"a":2,"b":3,"a":{"k":[]},"c":null})",         // repeats, last wins
        R"({"a":1,"\u0041":2,"\n":3,"\u00e9t\u00e9":4,"":5})",  // escaped keys sort by their text
        R"([{"y":2,"x":1},{"x":1,"y":2},[],{},[[{"b":0,"a":0}]]])",
        R"({"z":[1.5,-2,18446744073709551615,-9223372036854775808,1e-7,true,false,null]})",
        R"("caf\u00e9 \ud83d\ude00")",
        R"({"k":{"k":{"k":{"b":1,"a":2}}},"j":0})",
    };
    for (const auto& line : lines) {
        const nlohmann::json parsed = nlohmann::json::parse(line);
        EXPECT_EQ(*ex::extract_json_text(line), quor_lib::json::dump_pretty(quor_lib::json::Json(parsed)) + "\n")
            << line;
    }
    // Numbers that do not fit a double are not one JSON value here: kept as written.
    EXPECT_EQ(*ex::extract_json_text("[1e999]"), "[1e999]\n");
    EXPECT_EQ(*ex::extract_json_text("{\"a\":1,\"b\":[1,2"), "{\"a\":1,\"b\":[1,2\n");
}

// Pretty-printing deep values and repeating a long CSV header make the text far larger than a
// small document: past the limit the reader fails instead of growing without end.
TEST(ExtractText, TextThatWouldPassTheLimitIsRefused) {
    const std::string refused = "workspace error: extracted text is above the limit of 268435456 bytes";
    // 127 levels of arrays around a million ones: each one is written on a line of 254 blanks.
    std::string deep_json = std::string(127, '[');
    for (int i = 0; i < 1'100'000; ++i) deep_json += "1,";
    deep_json.back() = ']';
    deep_json += std::string(126, ']');
    // A header of 1 MiB repeated before every 60 one-letter rows.
    std::string wide_csv = std::string(1u << 20, 'h') + "\n";
    for (int i = 0; i < 60 * 300; ++i) wide_csv += "a\n";
    struct Case {
        const char* what;
        quor_lib::Result<std::string> result;
    };
    Case cases[] = {{"json", ex::extract_json_text(deep_json)}, {"csv", ex::extract_csv_text(wide_csv)}};
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result.ok()) << c.what;
        EXPECT_EQ(c.result.error().to_string(), refused) << c.what;
    }
    // Below the limit the same shapes are read.
    EXPECT_TRUE(ex::extract_json_text(std::string(127, '[') + "1" + std::string(127, ']')).ok());
    EXPECT_TRUE(ex::extract_csv_text(std::string(1u << 20, 'h') + "\na\nb\n").ok());
}

TEST(ExtractDocument, PlainTextOutcomes) {
    DocDir d;
    // Characters, not bytes, are counted; the mark is gone from the file.
    auto run =
        ex::extract_document(d.dir, d.copy("original.md", "\xEF\xBB\xBF# Caf\xC3\xA9\n\xE2\x82\xAC"), "text/markdown");
    ASSERT_TRUE(run.ok()) << run.error().to_string();
    EXPECT_EQ(run->outcome.status, ex::ExtractStatus::Ok);
    EXPECT_EQ(std::string(ex::status_text(run->outcome.status)), "ok");
    EXPECT_EQ(run->outcome.chars, 8u);
    EXPECT_EQ(run->outcome.error, std::nullopt);
    EXPECT_FALSE(run->failure.has_value());
    EXPECT_EQ(read_text(d.extracted()), "# Caf\xC3\xA9\n\xE2\x82\xAC");
    EXPECT_TRUE(quor_test::temp_leftovers(d.dir).empty());

    // HTML markup stays; an unknown type reads as text.
    run = ex::extract_document(d.dir, d.copy("original.html", "<p>x</p>"), "text/html");
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(read_text(d.extracted()), "<p>x</p>");
    run = ex::extract_document(d.dir, d.copy("original.txt", "x"), "application/x-unknown");
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->outcome.status, ex::ExtractStatus::Ok);

    // An empty document: "extracted.txt" exists and is empty, the outcome is "empty".
    run = ex::extract_document(d.dir, d.copy("original.txt", ""), "text/plain");
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->outcome.status, ex::ExtractStatus::Empty);
    EXPECT_EQ(std::string(ex::status_text(run->outcome.status)), "empty");
    EXPECT_EQ(run->outcome.chars, 0u);
    EXPECT_EQ(run->outcome.error, std::string(ex::kNoTextMessage));
    ASSERT_TRUE(run->failure.has_value());
    EXPECT_EQ(run->failure->to_string(),
              "workspace error: no text layer found \u2014 likely a scanned PDF (OCR not supported yet)");
    EXPECT_TRUE(fs::exists(d.extracted()));
    EXPECT_EQ(read_text(d.extracted()), "");
}

TEST(ExtractDocument, CsvAndJsonGoThroughTheirReaders) {
    DocDir d;
    auto run = ex::extract_document(d.dir, d.copy("original.csv", "h\n1\n"), "text/csv");
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(read_text(d.extracted()), "h\n1\n\n__QUOR_CSV_ROWGROUP__\n");
    // A header without rows extracts to nothing.
    run = ex::extract_document(d.dir, d.copy("original.csv", "h\n"), "text/csv");
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->outcome.status, ex::ExtractStatus::Empty);
    run = ex::extract_document(d.dir, d.copy("original.json", "{\"b\":1,\"a\":2}\n"), "application/json");
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(read_text(d.extracted()), "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
}

TEST(ExtractDocument, FailuresAndWhatIsLeftBehind) {
    DocDir d;
    write_text(d.extracted(), "from an earlier run");

    // An unreadable text, CSV or JSON copy: an error, nothing to record, nothing written.
    for (const char* mime : {"text/plain", "text/csv", "application/json"}) {
        auto run = ex::extract_document(d.dir, d.dir / "missing", mime);
        ASSERT_FALSE(run.ok()) << mime;
        EXPECT_EQ(run.error().kind(), ErrorKind::Io);
    }
    EXPECT_EQ(read_text(d.extracted()), "from an earlier run");

    // An unreadable PDF or DOCX copy: recorded as failed, with the display text.
    for (const char* mime : {"application/pdf", files::kDocxMime.data()}) {
        auto run = ex::extract_document(d.dir, d.dir / "missing", mime);
        ASSERT_TRUE(run.ok()) << mime;
        EXPECT_EQ(run->outcome.status, ex::ExtractStatus::Failed);
        EXPECT_EQ(std::string(ex::status_text(run->outcome.status)), "failed");
        ASSERT_TRUE(run->failure.has_value());
        EXPECT_EQ(run->failure->kind(), ErrorKind::Io);
        EXPECT_EQ(run->outcome.error, run->failure->to_string());
        EXPECT_TRUE(run->outcome.error->starts_with("filesystem error: No such file or directory"));
        EXPECT_EQ(run->outcome.chars, 0u);
    }
    // A DOCX that is no ZIP archive.
    auto run = ex::extract_document(d.dir, d.copy("original.docx", "not a zip at all"), files::kDocxMime);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->outcome.status, ex::ExtractStatus::Failed);
    EXPECT_TRUE(run->outcome.error->starts_with("workspace error: docx open: ")) << *run->outcome.error;
    // A failed run leaves the earlier "extracted.txt" in place.
    EXPECT_EQ(read_text(d.extracted()), "from an earlier run");

    // "extracted.txt" cannot be written: an error, nothing to record.
    fs::path gone = d.dir / "no-such-dir";
    run = ex::extract_document(gone, d.copy("original.txt", "text"), "text/plain");
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().to_string(), "workspace error: extracted.txt write: No such file or directory (os error 2)");
}

TEST(StoredCopyName, OnlyOriginalWithAKnownExtension) {
    for (const char* mime : {"text/csv", "text/html", "text/markdown", "application/pdf", "application/json",
                             files::kDocxMime.data(), "text/plain", "text/x-other"}) {
        std::string name = "original." + files::ext_for_mime(mime);
        EXPECT_TRUE(files::is_stored_copy_name(name)) << name;
        EXPECT_EQ(*files::checked_stored_copy_name(name), name);
    }
    EXPECT_EQ(files::ext_for_mime("text/markdown"), "md");
    EXPECT_EQ(files::ext_for_mime("text/plain"), "txt");
    for (const char* name :
         {"", "original", "original.", "original.exe", "original.txt/..", "../original.txt", "original.pdf/x",
          "/etc/passwd", "original.PDF", "original.txt ", "Original.txt", "original.md\n"}) {
        EXPECT_FALSE(files::is_stored_copy_name(name)) << name;
    }
    auto bad = files::checked_stored_copy_name("../../secret");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(),
              "workspace error: file meta.json names an invalid stored copy: \"../../secret\"");
}
