/*
 * Checks how a stored conversation becomes a Markdown transcript or a JSON copy at a path the
 * caller picks. The first tests call the Markdown writer and its rounding directly on records
 * built in memory. The fixture tests store a record, export it by id into an out folder, then
 * compare the file, the log and the number of folder entries. transcript_record and the
 * transcript.md golden belong together, so a change to one needs a matching change in the other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "chat/export.hpp"
#include "support/chat_fixture.hpp"

namespace chat = quor_lib::chat;
using namespace quor_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Kind = quor_lib::error::ErrorKind;

// Counts direct children without descending. A partial or temporary file left beside an export
// would raise the number, which is how the tests notice one.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

chat::Conversation transcript_record() {
    chat::Conversation c;
    c.id = "c1";
    c.workspace_id = "ws-1";
    c.title = "Fähren nach *Ærø* — Überblick";
    c.created_at = "2026-03-01T09:00:00+00:00";
    c.updated_at = "2026-03-01T09:16:02.125+00:00";
    c.model_sha = std::string(64, 'a');

    chat::ChatMessage ask = msg("user", "\n  Wann fährt die **Fähre**?\n\n  Danke!  \t");
    chat::ChatMessage gpu = msg("assistant", "Um 7:10.\n\n- ab Svendborg\n");
    // The first figure is in milliseconds, the fifth in tokens per second: 1234 ms is 1.234 s, and
    // 31.25 is an exact tie when cut to one decimal.
    gpu.stats = chat::GenStats{1234, 100, 57, 900.0, 31.25, 1891, true, false};
    chat::Source s;
    s.doc_id = "d";
    s.doc_name = "Fahrplan";
    s.excerpt = "not in the transcript";
    gpu.sources = {s};
    chat::ChatMessage cpu = msg("assistant", "Und um 12:40.");
    cpu.stats = chat::GenStats{50, 1, 1, 1.0, 0.05, 12, false, false};
    chat::ChatMessage plain = msg("assistant", "Keine Statistik.");
    chat::ChatMessage system = msg("system", "  Kontext  ");
    c.messages = {ask, gpu, cpu, plain, system};
    return c;
}

}  // namespace

TEST(ChatMarkdown, TranscriptMatchesTheGolden) {
    EXPECT_EQ(chat::to_markdown(transcript_record()), chat_golden("transcript.md"));
}

TEST(ChatMarkdown, CountsAndStatisticsLines) {
    chat::Conversation c;
    c.title = "T";
    c.updated_at = "u";
    EXPECT_EQ(chat::to_markdown(c), "# T\n\n> 0 messages \u00B7 updated u\n\n");
    c.messages = {msg("user", "a")};
    EXPECT_EQ(chat::to_markdown(c), "# T\n\n> 1 message \u00B7 updated u\n\n## You\n\na\n\n");
    c.messages.push_back(msg("assistant", "b"));
    c.messages.back().stats = chat::GenStats{0, 0, 0, 0.0, 0.0, 0, true, false};
    EXPECT_EQ(chat::to_markdown(c),
              "# T\n\n> 2 messages \u00B7 updated u\n\n## You\n\na\n\n## Assistant\n\nb\n\n"
              "> 0.0s to first token \u00B7 0.0 tok/s \u00B7 0 ctx\n\n");
}

TEST(ChatMarkdown, OneDigitRoundsTheExactBinaryValueHalfToEven) {
    // Rounding works on the stored double, not on the decimal typed here. 31.25 is exact in
    // binary, so its tie goes to the even digit 2, while 0.45 is stored slightly above the tie and
    // becomes 0.5.
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.234, "1.2"}, {0.05, "0.1"},                  // 0.05 is a little above one half of 0.1
        {0.0, "0.0"},   {0.25, "0.2"},                  // an exact tie goes to the even digit
        {0.75, "0.8"},  {1.25, "1.2"},  {0.35, "0.3"},  // 0.35 is a little below the tie
        {0.45, "0.5"},  {9.96, "10.0"}, {31.25, "31.2"}, {1234.5, "1234.5"},
    };
    for (const Case& c : cases) EXPECT_EQ(chat::fixed1(c.value), c.text) << c.value;
}

struct ChatExport : ChatStore {
    fs::path out() const { return home.home() / "out"; }
    void SetUp() override {
        ChatStore::SetUp();
        fs::create_directories(out());
    }
};

TEST_F(ChatExport, JsonIsTheFileFormOfTheLoadedRecord) {
    // The stored file carries a key the record has no field for. Export writes the loaded record
    // anew instead of copying bytes, so the key is gone afterwards.
    put_raw("c1.json", R"({"id":"c1","workspaceId":"ws-1","title":"Ærø","unknown":[1,2]})");
    auto st = chat::export_(root(), ws, "c1", "json", (out() / "c1.json").string());
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(read_text(out() / "c1.json"), chat::to_file_text(*chat::get(root(), ws, "c1")));
    EXPECT_EQ(read_text(out() / "c1.json").find("unknown"), std::string::npos);
    EXPECT_THAT(logs.messages("chat"),
                ElementsAre("exported conversation c1 as json to " + (out() / "c1.json").string()));
}

TEST_F(ChatExport, AnyOtherFormatIsMarkdownAndReplacesAnExistingFile) {
    auto c = transcript_record();
    put(c);
    // The format name is case-sensitive: "JSON" falls through to Markdown just like an empty name,
    // without an error.
    for (const std::string format : {"md", "JSON", "", "markdown"}) {
        fs::path dest = out() / "t.md";
        write_text(dest, "an older export that is much longer than nothing");
        ::chmod(dest.c_str(), 0640);
        auto st = chat::export_(root(), ws, "c1", format, dest.string());
        ASSERT_TRUE(st.ok()) << st.error().to_string();
        EXPECT_EQ(read_text(dest), chat_golden("transcript.md")) << format;
        // The 0640 set before the export must outlast the replacement of the contents. The mask
        // keeps the permission bits and drops the file type.
        struct stat info {};
        ASSERT_EQ(::stat(dest.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
    }
    EXPECT_EQ(entries(out()), 1u);
}

TEST_F(ChatExport, FailuresWriteNothingAndLogNothing) {
    put(transcript_record());
    auto missing_dir = chat::export_(root(), ws, "c1", "md", (out() / "nope" / "t.md").string());
    ASSERT_FALSE(missing_dir.ok());
    EXPECT_EQ(missing_dir.error().kind(), Kind::Io);
    EXPECT_FALSE(fs::exists(out() / "nope"));

    fs::create_directories(out() / "a-dir");
    auto onto_dir = chat::export_(root(), ws, "c1", "md", (out() / "a-dir").string());
    ASSERT_FALSE(onto_dir.ok());
    EXPECT_EQ(onto_dir.error().kind(), Kind::Io);
    EXPECT_TRUE(fs::is_empty(out() / "a-dir"));

    EXPECT_EQ(chat::export_(root(), ws, "absent", "md", (out() / "x.md").string()).error().kind(), Kind::Io);
    EXPECT_THAT(logs.messages("chat"), IsEmpty());
    EXPECT_EQ(entries(out()), 1u);  // only a-dir
}

// A write that fails part-way (the file size limit stands in for a full disk) leaves the
// earlier export whole where it was.
TEST_F(ChatExport, AWriteFailingMidwayKeepsThePreviousFile) {
    auto c = transcript_record();
    // 13 bytes times 2000 gives 26000, well past the 4096-byte limit set below. The record is
    // stored before the limit drops, since its own file would exceed it too.
    c.messages[0].content = repeat("Lange Frage. ", 2000);
    put(c);
    fs::path dest = out() / "keep.md";
    const std::string previous = "# the previous export\n\n";
    write_text(dest, previous);

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Passing the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, the write fails with EFBIG instead, error 27 on Linux.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowering the soft limit alone leaves the hard limit in place, so an unprivileged process can
    // raise it back.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto st = chat::export_(root(), ws, "c1", "md", dest.string());
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and handler belong to the whole process, so both are restored before an ASSERT below
    // can return early.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "filesystem error: File too large (os error 27)");
    EXPECT_EQ(read_text(dest), previous);
    EXPECT_EQ(entries(out()), 1u);
    EXPECT_THAT(logs.messages("chat"), IsEmpty());
}

TEST_F(ChatExport, ALinkedDestinationHasItsTargetReplaced) {
    put(transcript_record());
    write_text(out() / "real.md", "old");
    // The link's target is relative, so it resolves against the link's own folder, not the working
    // directory. Replacing the path itself would turn the link into a plain file and leave real.md
    // old.
    fs::create_symlink("real.md", out() / "link.md");
    auto st = chat::export_(root(), ws, "c1", "md", (out() / "link.md").string());
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_TRUE(fs::is_symlink(out() / "link.md"));
    EXPECT_EQ(read_text(out() / "real.md"), chat_golden("transcript.md"));
}
