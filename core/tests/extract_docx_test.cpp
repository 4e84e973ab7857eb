// The DOCX reader: Word structure in the text, entries stored with deflate and Zstandard, and
// archives that must be refused without harm (bombs, bad CRCs, lies about sizes, random damage).
#include <gtest/gtest.h>
#include <zip.h>

#include <random>

#include "ragstore/extract/docx.hpp"
#include "ragstore/extract/extract.hpp"
#include "support/doc_fixtures.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace ex = quor_lib::ragstore::extract;
using quor_test::docs::make_zip;
using quor_test::docs::para;
using quor_test::docs::word_document;
using quor_test::docs::ZipEntry;

namespace {

const std::string kBody =
    para("Results", "Heading2") + para("Deep", "Heading9") + para("Plain heading", "Heading") +
    para("A title", "Title") + para("Tom &amp; Jerry&#8217;s &lt;3") +
    "<w:p><w:r><w:t>left</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t xml:space=\"preserve\"> right  </w:t></w:r></w:p>" +
    "<w:tbl><w:tr><w:tc>" + para("cell one") + "</w:tc></w:tr><w:tr><w:tc>" + para("cell two") +
    "</w:tc></w:tr></w:tbl>" + "<w:p><w:r><w:t><![CDATA[not a run's text]]></w:t></w:r></w:p>" +
    "<w:p><w:r><w:instrText>PAGE</w:instrText></w:r><!-- a comment --><?pi data?></w:p>" + para("  indented") +
    para("caf\xC3\xA9 \xE2\x82\xAC");

const std::string kBodyText =
    "## Results\n###### Deep\nPlain heading\nA title\nTom & Jerry\xE2\x80\x99s <3\nleft\t right\n"
    "cell one\n\ncell two\n\n  indented\ncaf\xC3\xA9 \xE2\x82\xAC";

std::string docx_with(std::uint16_t method, const std::string& xml) {
    return make_zip({{"[Content_Types].xml", "<Types/>", method},
                     {"word/document.xml", xml, method},
                     {"word/styles.xml", "<w:styles/>", method}});
}

// A DOCX written by libzip itself, deflate entries.
std::string libzip_docx(const fs::path& path, const std::string& xml) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    zip_source_t* src = zip_source_buffer(za, xml.data(), xml.size(), 0);
    zip_int64_t idx = zip_file_add(za, "word/document.xml", src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(idx, 0);
    EXPECT_EQ(zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_DEFLATE, 9), 0);
    EXPECT_EQ(zip_close(za), 0);
    return quor_test::read_text(path);
}

}  // namespace

TEST(Docx, WordStructureBecomesText) {
    EXPECT_EQ(*ex::docx_xml_text(word_document(kBody)), kBodyText + "\n");
    for (std::uint16_t method : {0, 8, 93}) {
        auto text = ex::extract_docx_bytes(docx_with(method, word_document(kBody)));
        ASSERT_TRUE(text.ok()) << method << ": " << text.error().to_string();
        EXPECT_EQ(*text, kBodyText) << method;
    }
}

TEST(Docx, HeadingStyles) {
    struct Case {
        const char* style;
        const char* prefix;
    };
    for (auto c :
         {Case{"Heading1", "# "}, Case{"Heading6", "###### "}, Case{"Heading7", "###### "}, Case{"Heading0", "# "},
          Case{"Heading+3", "### "}, Case{"Heading003", "### "}, Case{"Heading4294967295", "###### "},
          Case{"Heading4294967296", ""}, Case{"Heading-1", ""}, Case{"Heading 2", ""}, Case{"Heading2a", ""},
          Case{"heading2", ""}, Case{"Heading+", ""}, Case{"Heading", ""}, Case{"Title", ""}}) {
        EXPECT_EQ(*ex::docx_xml_text(word_document(para("T", c.style))), std::string(c.prefix) + "T\n") << c.style;
    }
    // The style belongs to its paragraph only; "w:pStyle" in its long form acts the same.
    std::string body = para("One", "Heading1") + para("Two") +
                       "<w:p><w:pPr><w:pStyle w:val=\"Heading3\"></w:pStyle></w:pPr><w:r><w:t>Three</w:t></w:r></w:p>";
    EXPECT_EQ(*ex::docx_xml_text(word_document(body)), "# One\nTwo\n### Three\n");
    // An empty paragraph writes nothing, heading or not; a tab in long form is one tab.
    body = para("   ", "Heading1") + "<w:p><w:r><w:t>a</w:t><w:tab></w:tab><w:t>b</w:t></w:r></w:p>";
    EXPECT_EQ(*ex::docx_xml_text(word_document(body)), "a\tb\n");
}

TEST(Docx, CutXmlKeepsTheParagraphsBeforeTheCut) {
    std::string xml = word_document(para("first") + para("second") + para("third"));
    std::size_t cut = xml.find("thi");
    EXPECT_EQ(*ex::docx_xml_text(xml.substr(0, cut)), "first\nsecond\n");
    // Malformed in the middle: the reading stops at the fault.
    std::string broken = word_document(para("first") + "<w:p><w:t>x</w:p>" + para("after"));
    EXPECT_EQ(*ex::docx_xml_text(broken), "first\n");
    // An undefined entity is a fault as well.
    EXPECT_EQ(*ex::docx_xml_text(word_document(para("ok") + para("&nbsp;") + para("later"))), "ok\n");
    // Through the archive, with the Zstandard entry.
    auto text = ex::extract_docx_bytes(docx_with(93, xml.substr(0, cut)));
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_EQ(*text, "first\nsecond");
}

TEST(Docx, DeclaredEntitiesAreNotExpanded) {
    // Nested entities that would expand to 10^8 characters; predefined ones still work.
    std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY a \"aaaaaaaaaa\">";
    char prev = 'a';
    for (char e = 'b'; e <= 'h'; prev = e++) {
        xml += std::string("<!ENTITY ") + e + " \"";
        for (int i = 0; i < 10; ++i) xml += std::string("&") + prev + ";";
        xml += "\">";
    }
    xml += "]><w:document><w:body>" + para("x&h;y &amp; z") + para("next") + "</w:body></w:document>";
    EXPECT_EQ(*ex::docx_xml_text(xml), "xy & z\nnext\n");
}

TEST(Docx, ArchivesWrittenByLibzip) {
    quor_test::TempHome home;
    fs::path path = home.home() / "original.docx";
    libzip_docx(path, word_document(kBody));
    auto text = ex::extract_docx_text(path);
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_EQ(*text, kBodyText);
}

TEST(Docx, RefusalsWithTheirTexts) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string starts;
    };
    const std::string xml = word_document(para("text"));
    std::string zstd_with_bad_crc = make_zip({{"word/document.xml", xml, 93, std::nullopt, 0x12345678u}});
    std::string deflate_with_bad_crc = make_zip({{"word/document.xml", xml, 8, std::nullopt, 0x12345678u}});
    std::string stored_with_bad_crc = make_zip({{"word/document.xml", xml, 0, std::nullopt, 0x12345678u}});
    // Zstandard data cut short inside its frame.
    std::string cut_frame = quor_test::docs::zstd_frame(xml);
    cut_frame.resize(cut_frame.size() - 4);
    const std::vector<Case> cases = {
        {"not a zip", "hello", "workspace error: docx open: "},
        {"empty file", "", "workspace error: docx has no document.xml: "},  // libzip: an empty archive
        {"no document.xml", make_zip({{"word/other.xml", xml}}), "workspace error: docx has no document.xml: "},
        {"name differs in case", make_zip({{"Word/Document.xml", xml}}), "workspace error: docx has no document.xml: "},
        {"zstd bad crc", zstd_with_bad_crc, "workspace error: docx read: CRC mismatch in word/document.xml"},
        {"deflate bad crc", deflate_with_bad_crc, "workspace error: docx read: "},
        {"stored bad crc", stored_with_bad_crc, "workspace error: docx read: "},
        {"zstd cut", make_zip({{"word/document.xml", xml, 93, cut_frame}}), "workspace error: docx read: "},
        {"zstd garbage", make_zip({{"word/document.xml", xml, 93, std::string("garbage data")}}),
         "workspace error: docx read: Zstandard: "},
        {"recorded size too small (zstd)", make_zip({{"word/document.xml", xml, 93, std::nullopt, std::nullopt, 10u}}),
         "workspace error: docx read: word/document.xml holds more data than its recorded size of 10 bytes"},
        {"recorded size too large (zstd)",
         make_zip({{"word/document.xml", xml, 93, std::nullopt, std::nullopt, std::uint32_t(xml.size() + 5)}}),
         "workspace error: docx read: word/document.xml ended after"},
        {"not UTF-8", make_zip({{"word/document.xml", "<w:document>\xFF</w:document>", 8}}),
         "workspace error: docx read: stream did not contain valid UTF-8"},
        {"no text", make_zip({{"word/document.xml", word_document(para("  ") + "<w:p/>"), 8}}),
         "workspace error: DOCX contains no readable text"},
        {"unknown method", make_zip({{"word/document.xml", xml, 98, xml}}), "workspace error: docx read: "},
    };
    for (const auto& c : cases) {
        auto r = ex::extract_docx_bytes(c.bytes);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_TRUE(r.error().to_string().starts_with(c.starts)) << c.what << ": " << r.error().to_string();
        EXPECT_EQ(r.error().kind(), quor_lib::error::ErrorKind::Workspace) << c.what;
    }
}

TEST(Docx, BombsAreRefusedBeforeTheyGrow) {
    // Says it is larger than the cap: refused before anything is decompressed.
    auto r = ex::extract_docx_bytes(make_zip(
        {{"word/document.xml", "x", 93, std::nullopt, std::nullopt, std::uint32_t(ex::kMaxDocxXmlBytes + 1)}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "workspace error: docx read: word/document.xml is 268435457 bytes uncompressed, above the limit of "
              "268435456 bytes");

    // 24 MiB of one repeated paragraph: below the cap, but over a thousand times its compressed size.
    std::string filler(24u << 20, ' ');
    for (std::uint16_t method : {8, 93}) {
        r = ex::extract_docx_bytes(make_zip({{"word/document.xml", filler, method}}));
        ASSERT_FALSE(r.ok()) << method;
        EXPECT_TRUE(r.error().to_string().starts_with("workspace error: docx read: word/document.xml expands "))
            << r.error().to_string();
        EXPECT_TRUE(r.error().to_string().ends_with("-fold, above the limit of 100")) << r.error().to_string();
    }

    // Lies about its size: says 1,000 bytes, inflates to 24 MiB. Reading stops past the 1,000.
    for (std::uint16_t method : {8, 93}) {
        r = ex::extract_docx_bytes(
            make_zip({{"word/document.xml", filler, method, std::nullopt, std::nullopt, 1000u}}));
        ASSERT_FALSE(r.ok()) << method;
        EXPECT_TRUE(r.error().to_string().starts_with("workspace error: docx read: ")) << r.error().to_string();
    }

    // A large honest document below both limits still reads.
    std::string body;
    for (int i = 0; i < 20000; ++i) body += para("paragraph " + std::to_string(i) + " of many");
    auto text = ex::extract_docx_bytes(docx_with(93, word_document(body)));
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_TRUE(text->ends_with("paragraph 19999 of many"));
}

// Every open element costs the XML parser memory: nesting is refused past its limit, with its
// own text, through the archive too.
TEST(Docx, NestingDeeperThanTheLimitIsRefused) {
    auto nested = [](std::size_t depth) {  // the document element and body count as two levels
        std::string xml = "<w:document><w:body>";
        for (std::size_t i = 2; i < depth; ++i) xml += "<w:x>";
        xml += "<w:p><w:r><w:t>deep</w:t></w:r></w:p>";
        for (std::size_t i = 2; i < depth; ++i) xml += "</w:x>";
        return xml + "</w:body></w:document>";
    };
    const std::string refused =
        "workspace error: docx read: word/document.xml nests elements more than 1024 levels deep";
    struct Case {
        std::size_t depth;  // of the deepest element, w:t
        bool ok;
    };
    for (const Case& c : {Case{1024, true}, Case{1025, false}, Case{100000, false}}) {
        auto direct = ex::docx_xml_text(nested(c.depth - 3));
        auto zipped = ex::extract_docx_bytes(docx_with(8, nested(c.depth - 3)));
        if (c.ok) {
            ASSERT_TRUE(direct.ok()) << c.depth << ": " << direct.error().to_string();
            EXPECT_EQ(*direct, "deep\n");
            ASSERT_TRUE(zipped.ok()) << c.depth;
            EXPECT_EQ(*zipped, "deep");
        } else {
            ASSERT_FALSE(direct.ok()) << c.depth;
            EXPECT_EQ(direct.error().to_string(), refused);
            ASSERT_FALSE(zipped.ok()) << c.depth;
            EXPECT_EQ(zipped.error().to_string(), refused);
        }
    }
}

TEST(DocxFuzz, RandomDamageNeverCrashes) {
    // Fixed seed and budget: damaged archives (headers, directory, compressed data) and damaged
    // XML inside sound archives. Any result is fine; a crash, hang or sanitizer report is not.
    std::mt19937 rng(0x51u);
    const std::string xml = word_document(kBody);
    const std::vector<std::string> archives = {docx_with(8, xml), docx_with(93, xml), docx_with(0, xml)};
    auto mutate = [&rng](std::string s) {
        int edits = 1 + int(rng() % 8);
        for (int e = 0; e < edits && !s.empty(); ++e) {
            std::size_t at = rng() % s.size();
            switch (rng() % 5) {
                case 0: s[at] = char(rng()); break;
                case 1: s[at] = char(s[at] ^ (1 << (rng() % 8))); break;
                case 2: s.erase(at, 1 + rng() % 16); break;
                case 3: s.insert(at, std::string(1 + rng() % 16, char(rng()))); break;
                case 4: s.resize(at); break;
            }
        }
        return s;
    };
    int read_ok = 0;
    for (int i = 0; i < 2000; ++i) {
        if (i % 2 == 0) {
            auto r = ex::extract_docx_bytes(mutate(archives[std::size_t(i / 2) % archives.size()]));
            read_ok += r.ok();
        } else {
            std::string damaged = mutate(xml);
            auto r = ex::extract_docx_bytes(docx_with(i % 4 == 1 ? 8 : 93, damaged));
            read_ok += r.ok();
            (void)ex::docx_xml_text(damaged);
        }
    }
    EXPECT_GT(read_ok, 0);  // the damage was not all fatal: the reading paths ran
}
