// The PDF reader through the real helper process, and helpers that crash, hang or talk
// nonsense: each fails its one document and the next document reads as before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "ragstore/chunk/chunk.hpp"
#include "ragstore/extract/extract.hpp"
#include "ragstore/extract/pdf.hpp"
#include "ragstore/extract/pdf_protocol.hpp"
#include "support/doc_fixtures.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace ex = quor_lib::ragstore::extract;
namespace proto = quor_lib::ragstore::extract::pdf_protocol;
using quor_test::docs::make_pdf;

namespace {

// The helper's path is a macro that the build has to define. The long limit keeps a slow machine
// from turning a good read into a timeout; the output limit stays at its default.
ex::PdfOptions real_helper() {
    ex::PdfOptions o;
    o.helper = QUOR_PDF_HELPER;
    o.time_limit = std::chrono::seconds(60);
    return o;
}

// home must be declared before dir, because members are initialized in that order and dir is built
// from home's path.
struct PdfDir {
    quor_test::TempHome home;
    fs::path dir = home.home() / "doc";
    PdfDir() { fs::create_directories(dir); }
    // Calls that leave the name out write to the same "original.pdf", so a later document replaces
    // the earlier one.
    fs::path pdf(const std::vector<std::string>& pages, const std::string& name = "original.pdf") const {
        quor_test::write_text(dir / name, make_pdf(pages));
        return dir / name;
    }
    // An executable shell script standing in for the helper.
    fs::path script(const std::string& name, const std::string& body) const {
        // The file needs both the "#!" line and the execute bits set below to be started directly
        // like a real helper program. The body runs under sh, so it has to keep to plain shell
        // syntax.
        fs::path p = dir / name;
        quor_test::write_text(p, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
        return p;
    }
};

// Lets a test compare texts without first asserting failure: an unexpected success shows up in the
// mismatch with the text it returned, and error() is not called on a good result.
std::string error_of(const quor_lib::Result<std::string>& r) {
    return r.ok() ? "(ok: " + *r + ")" : r.error().to_string();
}

}  // namespace

TEST(Pdf, PagesInOrderWithTheirMarkers) {
    PdfDir d;
    auto text = ex::extract_pdf_text(d.pdf({"Alpha page one", "Bravo page two", "Charlie page three"}), real_helper());
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    std::size_t m1 = text->find("\n__QUOR_PAGE_1__\n"), m2 = text->find("\n__QUOR_PAGE_2__\n"),
                m3 = text->find("\n__QUOR_PAGE_3__\n");
    // The text opens with the first marker's own line feed, hence position 0. The other two
    // markers are asserted to exist because npos is the largest value, and an "is before" check
    // against it would pass for a missing marker.
    ASSERT_EQ(m1, 0u) << *text;
    ASSERT_NE(m2, std::string::npos);
    ASSERT_NE(m3, std::string::npos);
    EXPECT_LT(m1, text->find("Alpha page one"));
    EXPECT_LT(text->find("Alpha page one"), m2);
    EXPECT_LT(m2, text->find("Bravo page two"));
    EXPECT_LT(text->find("Bravo page two"), m3);
    EXPECT_LT(m3, text->find("Charlie page three"));

    // Through the chunker: one chunk per page, each spanning its own page.
    auto chunks = quor_lib::ragstore::chunk::chunk_text(*text);
    ASSERT_EQ(chunks.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(chunks[i].page_start, i + 1);
        EXPECT_EQ(chunks[i].page_end, i + 1);
    }
    // The markers set the page numbers but do not stay in the chunk's text.
    EXPECT_EQ(chunks[0].text, "Alpha page one");
    EXPECT_EQ(chunks[2].text, "Charlie page three");
}

TEST(Pdf, TextlessPages) {
    PdfDir d;
    ex::ReaderOptions options{real_helper()};
    // Pages without a text layer, and a document of no pages: markers alone are no content, so
    // both give no text at all and record "empty" with the scanned-PDF text.
    for (const auto& pages : {std::vector<std::string>{"", " \n"}, std::vector<std::string>{}}) {
        auto run = ex::extract_document(d.dir, d.pdf(pages), "application/pdf", options);
        // A document without text is still a completed run: the result is ok, and the reason is
        // carried in both outcome.error and failure, the latter with the kind's prefix.
        ASSERT_TRUE(run.ok()) << run.error().to_string();
        EXPECT_EQ(run->outcome.status, ex::ExtractStatus::Empty) << pages.size();
        EXPECT_EQ(run->outcome.chars, 0u);
        EXPECT_EQ(run->outcome.error, std::string(ex::kNoTextMessage));
        ASSERT_TRUE(run->failure.has_value());
        EXPECT_EQ(run->failure->to_string(), "workspace error: " + std::string(ex::kNoTextMessage));
        EXPECT_EQ(quor_test::read_text(d.dir / "extracted.txt"), "");
    }
    // One page with text among empty ones keeps every marker.
    auto run = ex::extract_document(d.dir, d.pdf({"", "Only here"}), "application/pdf", options);
    ASSERT_TRUE(run.ok()) << run.error().to_string();
    EXPECT_EQ(run->outcome.status, ex::ExtractStatus::Ok);
    const std::string text = quor_test::read_text(d.dir / "extracted.txt");
    // rfind with position 0 is a prefix test. The first page adds nothing between its marker's
    // closing line feed and the second marker's opening one, so the two line feeds stand together.
    EXPECT_EQ(text.rfind("\n__QUOR_PAGE_1__\n\n__QUOR_PAGE_2__\n", 0), 0u) << text;
    EXPECT_NE(text.find("Only here"), std::string::npos);
}

TEST(Pdf, DamagedFilesFailThatDocument) {
    PdfDir d;
    quor_test::write_text(d.dir / "junk.pdf", "this is not a PDF document at all");
    auto text = ex::extract_pdf_text(d.dir / "junk.pdf", real_helper());
    EXPECT_EQ(error_of(text), "workspace error: PDF extraction failed: the file is not a readable PDF document");

    // Cut in half: the parser may recover pages or fail, but it answers.
    std::string whole = make_pdf({"one", "two"});
    quor_test::write_text(d.dir / "cut.pdf", whole.substr(0, whole.size() / 2));
    (void)ex::extract_pdf_text(d.dir / "cut.pdf", real_helper());

    auto missing = ex::extract_pdf_text(d.dir / "missing.pdf", real_helper());
    ASSERT_FALSE(missing.ok());
    // A file that cannot be opened keeps its filesystem error, whereas the unreadable document
    // above is reported as a failed extraction.
    EXPECT_EQ(missing.error().kind(), quor_lib::error::ErrorKind::Io);
}

TEST(Pdf, HelperThatCrashesHangsOrBabbles) {
    PdfDir d;
    fs::path good = d.pdf({"still readable"});
    struct Case {
        // Serves as the script's file name as well as the label of a failed check, so it has to be
        // unique within the table.
        const char* name;
        std::string script;
        std::string error;
    };
    // The printf scripts write reply frames by hand: a tag byte, an eight-byte length with the
    // lowest byte first, then the payload. "no end" sends a whole one-byte page but no D frame
    // after it; "own error" sends an E frame of three bytes and then the D frame. "babble" gives
    // six bytes, fewer than the nine of a frame's header, so it counts as cut short. In "crash",
    // ulimit keeps the signal from leaving a core file.
    const std::vector<Case> cases = {
        {"crash", "ulimit -c 0\nkill -SEGV $$\n",
         "workspace error: PDF extraction failed: the text extractor ended abnormally (signal: 11 (SIGSEGV))"},
        {"exit", "cat >/dev/null\nexit 3\n",
         "workspace error: PDF extraction failed: the text extractor ended abnormally (exit status: 3)"},
        {"hang", "exec sleep 30\n",
         "workspace error: PDF extraction failed: the text extractor did not finish within 1 s"},
        {"babble", "echo hello\n", "workspace error: PDF extraction failed: the text extractor's reply is cut short"},
        {"no end", "printf 'P\\001\\000\\000\\000\\000\\000\\000\\000x'\n",
         "workspace error: PDF extraction failed: the text extractor's reply is cut short"},
        {"own error",
         "printf 'E\\003\\000\\000\\000\\000\\000\\000\\000badD\\000\\000\\000\\000\\000\\000\\000\\000'\n",
         "workspace error: PDF extraction failed: bad"},
        {"flood", "exec cat /dev/zero\n",
         "workspace error: PDF extraction failed: the text extractor's output exceeds 65536 bytes"},
    };
    for (const auto& c : cases) {
        ex::PdfOptions o;
        o.helper = d.script(c.name, c.script);
        // The time and output limits appear in the expected texts of "hang" and "flood", so they
        // have to change together with the table.
        o.time_limit = std::chrono::seconds(1);
        o.max_output = 65536;
        auto started = std::chrono::steady_clock::now();
        auto text = ex::extract_pdf_text(good, o);
        EXPECT_EQ(error_of(text), c.error) << c.name;
        // Ten seconds leaves room for a slow machine but is far below the 30 that "hang" sleeps,
        // so waiting for the script to end by itself would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
    }

    // A helper that cannot be started.
    ex::PdfOptions o;
    o.helper = d.dir / "no-such-helper";
    EXPECT_EQ(error_of(ex::extract_pdf_text(good, o)),
              "workspace error: PDF extraction failed: cannot start the text extractor " + o.helper.string() +
                  ": No such file or directory (os error 2)");

    // The process goes on: the next document reads with the real helper.
    auto text = ex::extract_pdf_text(good, real_helper());
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_NE(text->find("still readable"), std::string::npos);
}

TEST(Pdf, HungHelperIsKilledWithItsChildren) {
    PdfDir d;
    fs::path pidfile = d.dir / "grandchild.pid";
    ex::PdfOptions o;
    // The helper leaves a child of its own holding the output pipe open.
    o.helper = d.script("spawner", "sleep 30 &\necho $! > '" + pidfile.string() + "'\nwait\n");
    o.time_limit = std::chrono::milliseconds(500);
    auto text = ex::extract_pdf_text(d.pdf({"x"}), o);
    EXPECT_EQ(error_of(text),
              "workspace error: PDF extraction failed: the text extractor did not finish within 500 ms");
    // The script writes the pid before it waits, so the number is expected in the file once the
    // time limit has passed; stoi throws if the file is empty.
    pid_t grandchild = std::stoi(quor_test::read_text(pidfile));
    // Gone, or a zombie waiting for whoever adopted it.
    auto gone_or_zombie = [grandchild] {
        std::string stat = quor_test::read_text("/proc/" + std::to_string(grandchild) + "/stat");
        // The stat line reads like "4242 (sleep) Z 1": the name in parentheses may itself hold
        // spaces or parentheses, so the last ") " is searched for, and the state letter is two
        // places after it.
        std::size_t paren = stat.rfind(") ");
        return stat.empty() || paren == std::string::npos || stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
    };
    bool gone = false;
    // A killed process does not vanish at once, so its state is polled for about two seconds. That
    // is well short of the 30 second sleep, so the child ending by itself cannot pass for a kill.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = gone_or_zombie();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "pid " << grandchild << " outlived the time limit";
}

// Feeds the reply parser directly, with no process involved. A good reply is any number of P
// frames closed by one empty D frame with nothing after it.
TEST(Pdf, ReplyFrames) {
    using proto::frame;
    // The last page's text holds the tag letters D and P; it survives only if the parser steps by
    // the recorded lengths and does not look for tags.
    auto pages = ex::parse_pdf_reply(frame('P', "one") + frame('P', "") + frame('P', "D\nP") + frame('D', ""));
    ASSERT_TRUE(pages.ok());
    EXPECT_EQ(*pages, (std::vector<std::string>{"one", "", "D\nP"}));
    // Invalid UTF-8 from the extractor is repaired.
    pages = ex::parse_pdf_reply(frame('P', "a\xFF") + frame('D', ""));
    ASSERT_TRUE(pages.ok());
    // The stray byte FF becomes U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ((*pages)[0], "a\xEF\xBF\xBD");

    const std::string cut = "workspace error: PDF extraction failed: the text extractor's reply is cut short";
    const std::string bad = "workspace error: PDF extraction failed: the text extractor's reply is malformed";
    // Eight FF bytes make the largest 64-bit length. Adding a header size to it would wrap round
    // to a small number, so it has to be compared with the bytes that remain, here three.
    std::string huge_len = "P";
    huge_len += std::string(8, '\xFF');
    for (auto [reply, error] : std::vector<std::pair<std::string, std::string>>{
             {"", cut},
             {frame('P', "x"), cut},
             {frame('P', "abc").substr(0, 11), cut},
             {huge_len + "abc", cut},
             {frame('X', "x") + frame('D', ""), bad},
             {frame('D', "") + "extra", bad},
             {frame('D', "x"), bad},
         }) {
        // Missing bytes and a missing D frame give the "cut short" text, as with the 12-byte frame
        // of "abc" less its last byte. An unknown tag, data after the D frame or a D frame with a
        // payload gives "malformed".
        auto r = ex::parse_pdf_reply(reply);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), error);
    }
    // Pages are numbered from 1 by their position, and no line feed is added after the last. No
    // pages give an empty string, without a marker.
    EXPECT_EQ(ex::join_pdf_pages({"a", "b"}), "\n__QUOR_PAGE_1__\na\n__QUOR_PAGE_2__\nb");
    EXPECT_EQ(ex::join_pdf_pages({}), "");
}
