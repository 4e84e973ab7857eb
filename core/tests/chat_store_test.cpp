/*
 * Exercises the conversation store against real files under a test home: path resolution, load and
 * save, listing, delete, rename, fork and update, plus the lock that keeps one writer per
 * conversation. Tests on the ChatStore fixture plant conversations through put or put_raw, call
 * the store, then check both the returned value and what is left on disk. Errors are compared as
 * full text where the wording is fixed, and by kind where it is not. The last tests run threads,
 * to show that a change made between another caller's load and save is not lost.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "chat/lock.hpp"
#include "chat/store.hpp"
#include "common/text.hpp"
#include "support/chat_fixture.hpp"

namespace chat = quor_lib::chat;
using namespace quor_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Success becomes the text "ok", so one EXPECT_EQ checks both that a call failed and how, and a
// surprise success shows up readably in the test output.
std::string err(const quor_lib::Status& s) { return s.ok() ? "ok" : s.error().to_string(); }
// Same for calls that carry a value. The value itself is dropped, so it has to be checked
// separately.
template <class T>
std::string err(const quor_lib::Result<T>& r) {
    return r.ok() ? "ok" : r.error().to_string();
}

using Kind = quor_lib::error::ErrorKind;

}  // namespace

// ---- files ----

TEST_F(ChatStore, IdsAreCheckedBeforeAnyDiskAccess) {
    // With this tree gone, the check at the end can prove that no refused call created a directory
    // on its way to the error.
    fs::remove_all(home.home() / ".local");
    // Each entry breaks the id rule in one way: empty, a dot, a slash, a space, an underscore, the
    // parent directory, and a letter outside ASCII.
    for (const std::string id : {"", "a.b", "a/b", "a b", "a_b", "..", "é"}) {
        auto p = chat::conversation_path(root(), ws, id);
        EXPECT_EQ(err(p), "chat error: invalid conversation id: " + id);
        EXPECT_EQ(err(chat::get(root(), ws, id)), "chat error: invalid conversation id: " + id);
    }
    // The conversation id is checked first, then the workspace id.
    EXPECT_EQ(err(chat::conversation_path(root(), "x/y", "a.b")), "chat error: invalid conversation id: a.b");
    // The 65-character entry is made of allowed letters, so it is refused for its length alone.
    // Conversation ids have no such limit at this size: the next test resolves one of 300
    // characters.
    for (const std::string& bad : std::vector<std::string>{"x/y", "..", "a.b", "", std::string(65, 'a')}) {
        EXPECT_EQ(err(chat::conversation_path(root(), bad, "c1")), "workspace error: invalid workspace id: " + bad);
        EXPECT_EQ(err(chat::list(root(), bad)), "workspace error: invalid workspace id: " + bad);
    }
    // Validation has to come before any directory is created. Resolving a path creates the chats
    // directory as a side effect, so a check made too late would show up here.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(ChatStore, ValidIdsResolveInEitherCase) {
    // A lone hyphen is a complete id. The 300-character id would exceed the 255-byte file name
    // limit of common file systems, but this test only resolves paths and opens nothing.
    for (const std::string& id : std::vector<std::string>{"abc-DEF-123", "ABC", "-", std::string(300, 'z')}) {
        auto p = chat::conversation_path(root(), ws, id);
        ASSERT_TRUE(p.ok()) << err(p);
        // The id goes into the file name unchanged, with its case kept.
        EXPECT_EQ(*p, chats() / (id + ".json"));
    }
    // No conversation was saved here, so resolving a path is enough to have the directory.
    EXPECT_TRUE(fs::is_directory(chats()));
}

TEST_F(ChatStore, MissingWorkspaceAndMissingFile) {
    EXPECT_EQ(err(chat::get(root(), "gone", "c1")), "chat error: workspace gone not found");
    // An unknown workspace is refused before its chats directory is made, otherwise a mistyped id
    // would leave a workspace folder behind.
    EXPECT_FALSE(fs::exists(chats("gone")));
    // An existing workspace without the file: Io, and an empty chats directory is left behind.
    auto missing = chat::get(root(), ws, "c1");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), Kind::Io);
    EXPECT_TRUE(fs::is_directory(chats()));
    EXPECT_TRUE(fs::is_empty(chats()));
    // A workspace path that is a plain file cannot hold a chats directory.
    write_text(root() / "workspaces" / "plain", "x");
    auto plain = chat::chats_dir(root(), "plain");
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().kind(), Kind::Io);
}

TEST_F(ChatStore, SaveWritesTheFileFormAndGetReadsItBack) {
    auto c = conv("c1", "Grüße", "2026-03-01T10:00:00+00:00", {msg("user", "Hallo"), msg("assistant", "Moin")});
    // Only the second message gets stats, so the round trip covers a message with them and one
    // without.
    c.messages[1].stats = chat::GenStats{120, 10, 20, 250.5, 12.0, 30, false, true};
    put(c);
    // Comparing the raw text pins the form on disk. The equality check below could not do that
    // alone, since a matching change to writer and reader would pass it.
    EXPECT_EQ(read_text(file("c1")), chat::to_file_text(c));
    auto back = chat::get(root(), ws, "c1");
    ASSERT_TRUE(back.ok()) << err(back);
    EXPECT_EQ(*back, c);
    EXPECT_TRUE(temp_leftovers(root()).empty());

    // A save into a workspace that does not exist fails and writes nothing.
    auto stray = conv("c2", "t", "u");
    // The target folder comes from the conversation's own workspace_id, as save takes no separate
    // workspace argument.
    stray.workspace_id = "gone";
    EXPECT_EQ(err(chat::save(root(), stray)), "chat error: workspace gone not found");
    EXPECT_FALSE(fs::exists(root() / "workspaces" / "gone"));
}

TEST_F(ChatStore, UnreadableFilesAreIoOrJsonErrors) {
    // The byte 0xff cannot occur in UTF-8. The text is checked before it is parsed, so this gives
    // a filesystem error, not a serialization error.
    put_raw("bin.json", std::string("{\"id\":\"\xff\"}"));
    auto bin = chat::get(root(), ws, "bin");
    EXPECT_EQ(err(bin), "filesystem error: stream did not contain valid UTF-8");
    fs::create_directories(chats() / "dir.json");
    auto dir = chat::get(root(), ws, "dir");
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().kind(), Kind::Io);
    // Valid JSON with a required field absent. The text is 12 characters long and the error points
    // at column 12, the closing brace, where the object ends without the field.
    put_raw("bad.json", "{\"id\":\"bad\"}");
    EXPECT_EQ(err(chat::get(root(), ws, "bad")),
              "serialization error: missing field `workspaceId` at line 1 column 12");
}

// ---- list ----

TEST_F(ChatStore, ListCreatesTheChatsDirectoryAndRefusesUnknownWorkspaces) {
    // A workspace with no conversations yet is a normal case and gives an empty list, not an
    // error.
    auto empty = chat::list(root(), ws);
    ASSERT_TRUE(empty.ok()) << err(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(fs::is_directory(chats()));
    EXPECT_EQ(err(chat::list(root(), "nobody")), "chat error: workspace nobody not found");
}

TEST_F(ChatStore, ListIsNewestFirstWithTiesInDirectoryOrder) {
    put(conv("old", "Old", "2026-01-01T00:00:00+00:00"));
    put(conv("tie-a", "A", "2026-02-01T00:00:00+00:00", {msg("user", "x")}));
    put(conv("tie-b", "B", "2026-02-01T00:00:00+00:00"));
    put(conv("tie-c", "C", "2026-02-01T00:00:00+00:00"));
    // The half second makes this one later than the ties. Compared as text it also wins: the first
    // difference is "." against "+", and "." has the higher character code.
    put(conv("new", "New", "2026-02-01T00:00:00.5+00:00", {msg("user", "a"), msg("assistant", "b")}));
    put(conv("blank", "Blank", ""));
    auto l = chat::list(root(), ws);
    ASSERT_TRUE(l.ok()) << err(l);
    // The order among equal times depends on the file system, so the expected ids for the ties are
    // read from the directory instead of being written out.
    std::vector<std::string> expected = {"new"};
    for (const auto& id : listed_ids("tie-")) expected.push_back(id);
    expected.push_back("old");
    expected.push_back("blank");  // an empty updatedAt sorts after all others
    EXPECT_EQ(ids(*l), expected);
    // The last member is the message count, here 2. The list carries that number and not the
    // messages.
    EXPECT_EQ(l->front(), (chat::ConversationMeta{"new", "New", "2026-02-01T00:00:00.5+00:00", 2}));
}

TEST_F(ChatStore, ListSkipsUnreadableFilesWithAWarningAndIgnoresOtherNames) {
    // The updatedAt values here are single letters, not dates. Descending text order v, u, t, s
    // gives good2, good, inner-id, dots.
    put(conv("good", "Good", "u"));
    put(conv("good2", "Good 2", "v"));
    // The id stored inside a file is the one listed, whatever the file's name.
    put_raw("renamed.json", chat::to_file_text(conv("inner-id", "Inner", "t")));
    // The name in front of ".json" contains a dot and would be refused as an id, yet the file is
    // listed, because listing does not apply the id rule to file names.
    put_raw("two.dots.json", chat::to_file_text(conv("dots", "Dots", "s")));
    // The value 5 is the eighth character of this text, which is the column the warning reports.
    put_raw("broken.json", "{\"id\": 5}");
    put_raw("latin1.json", "{\"id\":\"\xe9\"}");
    // A directory passes the name filter and fails only when it is read, so it is warned about
    // like a damaged file.
    fs::create_directories(chats() / "folder.json");
    // These names are filtered out before reading and leave no warning. The suffix must be
    // lower-case ".json", come last and have something in front of it.
    for (const char* ignored : {"UPPER.JSON", "leftover.tmp~", ".json", "c.json.bak", "json", "notes.txt"}) {
        put_raw(ignored, "not a conversation");
    }
    auto l = chat::list(root(), ws);
    ASSERT_TRUE(l.ok()) << err(l);
    EXPECT_THAT(ids(*l), ElementsAre("good2", "good", "inner-id", "dots"));

    std::vector<std::string> warned = logs.messages("chat");
    // Warnings come in the order the directory is walked, which is not fixed, so they are sorted
    // before comparing.
    std::sort(warned.begin(), warned.end());
    auto quoted = [&](const std::string& name) { return "\"" + (chats() / name).string() + "\""; };
    // ElementsAre also fixes the number of warnings, which proves that the ignored names caused
    // none.
    EXPECT_THAT(
        warned,
        ElementsAre(
            "unreadable conversation " + quoted("broken.json") +
                ": serialization error: invalid type: integer `5`, expected a string at line 1 column 8",
            "unreadable conversation " + quoted("folder.json") + ": filesystem error: Is a directory (os error 21)",
            "unreadable conversation " + quoted("latin1.json") +
                ": filesystem error: stream did not contain valid UTF-8"));
    // Opening the renamed entry looks for the file named by its stored id.
    EXPECT_EQ(chat::get(root(), ws, "inner-id").error().kind(), Kind::Io);
}

// ---- delete ----

TEST_F(ChatStore, DeleteTwiceAnswersTheSameList) {
    put(conv("keep", "Keep", "b"));
    put(conv("drop", "Drop", "a"));
    auto first = chat::delete_(root(), ws, "drop");
    ASSERT_TRUE(first.ok()) << err(first);
    EXPECT_THAT(ids(*first), ElementsAre("keep"));
    EXPECT_FALSE(fs::exists(file("drop")));
    // A file that is already gone counts as deleted, so a repeated request succeeds and returns
    // the remaining conversations.
    auto second = chat::delete_(root(), ws, "drop");
    ASSERT_TRUE(second.ok()) << err(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(err(chat::delete_(root(), ws, "a.b")), "chat error: invalid conversation id: a.b");
    // A name that cannot be removed as a file fails and keeps it.
    fs::create_directories(chats() / "dir.json");
    // The directory is empty, so a general call such as std::filesystem::remove would delete it.
    // The store must refuse anything that is not a file.
    auto dir = chat::delete_(root(), ws, "dir");
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().kind(), Kind::Io);
    EXPECT_TRUE(fs::is_directory(chats() / "dir.json"));
}

// ---- rename ----

TEST_F(ChatStore, RenameTrimsCutsAndKeepsUpdatedAt) {
    // This one is newer and must stay in front through all the renames below, which holds only if
    // a rename does not move the other one up.
    put(conv("first", "First", "2026-02-02T00:00:00+00:00", {msg("user", "x")}));
    put(conv("second", "Second", "2026-02-01T00:00:00+00:00"));
    // The title passed in and the title expected on disk after trimming and cutting.
    struct Case {
        std::string given;
        std::string stored;
    };
    // 100 characters but 200 bytes, so a limit counted in bytes would give a different result. The
    // cut at 80 characters keeps all 50 of the first letter and 30 of the second.
    const std::string hundred = repeat("ü", 50) + repeat("ж", 50);
    // Trimming removes Unicode spaces such as U+3000 at the ends and leaves inner spacing alone.
    // It runs before the cut and not again after it: 79 letters plus " b" is 81 characters, and
    // cutting to 80 leaves a trailing space. A title with nothing left after trimming becomes
    // "Untitled".
    const Case cases[] = {
        {" \t\n ", "Untitled"},
        {"", "Untitled"},
        {"\u3000 Reise\u00A0 nach   Ærø \n", "Reise\u00A0 nach   Ærø"},
        {hundred, repeat("ü", 50) + repeat("ж", 30)},
        {repeat("a", 79) + " b", repeat("a", 79) + " "},
    };
    for (const Case& c : cases) {
        auto l = chat::rename(root(), ws, "second", c.given);
        ASSERT_TRUE(l.ok()) << err(l);
        EXPECT_THAT(ids(*l), ElementsAre("first", "second"));
        EXPECT_EQ(l->at(1).title, c.stored);
        EXPECT_EQ(l->at(1).updated_at, "2026-02-01T00:00:00+00:00");
    }
    // The stored title is that of the last case, 79 letters and the kept space.
    EXPECT_EQ(quor_lib::text::char_count(chat::get(root(), ws, "second")->title), 80u);
    EXPECT_EQ(chat::rename(root(), ws, "absent", "x").error().kind(), Kind::Io);
    EXPECT_FALSE(fs::exists(file("absent")));
}

// ---- fork ----

TEST_F(ChatStore, ForkCopiesTheFirstMessagesIntoANewConversation) {
    auto src = conv("src", "Ärger mit der Fähre — eine längere Geschichte über Ærø", "2026-01-01T00:00:00+00:00",
                    {msg("user", "eins"), msg("assistant", "zwei"), msg("user", "drei")});
    // Model hash, stats, sources and tool steps are all filled in, so that a field forgotten by
    // the fork makes a comparison below fail.
    src.model_sha = std::string(64, 'f');
    src.messages[1].stats = chat::GenStats{1, 2, 3, 4.5, 6.0, 7, true, false};
    chat::Source s;
    s.doc_id = "d";
    s.doc_name = "n";
    s.score = 0.5F;
    s.page_end = 9;
    src.messages[1].sources = {s};
    src.messages[1].tool_steps = {chat::ToolStep{"srv", "t", "{}", "r", false}};
    put(src);
    // Kept to show at the end that forking never rewrites the source file.
    const std::string source_bytes = read_text(file("src"));

    // upto is a zero-based index and the message it names is included, so 1 copies two messages.
    // From 3 on it lies past the end and all three are copied.
    struct Case {
        std::uint64_t upto;
        std::size_t copied;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{2, 3}, Case{3, 3}, Case{UINT64_MAX, 3}}) {
        auto id = chat::fork(root(), ws, "src", c.upto);
        ASSERT_TRUE(id.ok()) << err(id);
        // The id is generated anew for each fork, so only its length can be checked.
        EXPECT_EQ(id->size(), 36u);
        auto f = chat::get(root(), ws, *id);
        ASSERT_TRUE(f.ok()) << err(f);
        EXPECT_EQ(f->schema, 1u);
        EXPECT_EQ(f->workspace_id, ws);
        // "↳ " and the first 44 characters of the source title, not trimmed
        EXPECT_EQ(f->title, "\u21B3 Ärger mit der Fähre — eine längere Geschicht");
        EXPECT_EQ(f->model_sha, src.model_sha);
        EXPECT_EQ(f->created_at, f->updated_at);
        // Message equality covers the extras as well. They sit on the second message, so the case
        // with upto 0 does not test them and the others do.
        EXPECT_EQ(f->messages, std::vector<chat::ChatMessage>(src.messages.begin(), src.messages.begin() + c.copied));
        // The fork heads the list.
        EXPECT_EQ(chat::list(root(), ws)->front().id, *id);
    }
    EXPECT_EQ(read_text(file("src")), source_bytes);
}

TEST_F(ChatStore, ForkTitlesAndEmptySources) {
    put(conv("short", "Kurz", "t", {msg("user", "x")}));
    auto once = chat::fork(root(), ws, "short", 0);
    ASSERT_TRUE(once.ok()) << err(once);
    // Forking a fork puts a second arrow in front, as the existing one is not recognised or
    // removed.
    auto twice = chat::fork(root(), ws, *once, 0);
    ASSERT_TRUE(twice.ok()) << err(twice);
    EXPECT_EQ(chat::get(root(), ws, *twice)->title, "\u21B3 \u21B3 Kurz");

    put(conv("empty", "Leer", "t"));
    // With no messages the count is 0 even for upto 0, and the fork is refused instead of saving
    // an empty conversation.
    EXPECT_EQ(err(chat::fork(root(), ws, "empty", 0)), "chat error: nothing to branch from");
    // The four are the two sources put here and the two successful forks.
    EXPECT_EQ(chat::list(root(), ws)->size(), 4u);  // nothing was saved for the refused fork
}

// The result is the smaller of upto + 1 and the message count. The addition must stop at the
// maximum: if UINT64_MAX + 1 wrapped to 0, a request for everything would copy nothing.
TEST(ChatForkCount, SaturatesAndCapsAtTheMessageCount) {
    EXPECT_EQ(chat::fork_message_count(0, 5), 1u);
    EXPECT_EQ(chat::fork_message_count(41, 100), 42u);
    EXPECT_EQ(chat::fork_message_count(4, 5), 5u);
    EXPECT_EQ(chat::fork_message_count(5, 5), 5u);
    EXPECT_EQ(chat::fork_message_count(0, 0), 0u);
    EXPECT_EQ(chat::fork_message_count(UINT64_MAX, 5), 5u);
    EXPECT_EQ(chat::fork_message_count(UINT64_MAX - 1, UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(chat::fork_message_count(UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

// ---- one writer at a time ----

// A generation loads the conversation, streams for a while, then saves its reply. A rename
// saved in between must survive that final save.
TEST_F(ChatStore, ARenameDuringAGenerationSurvivesItsFinalSave) {
    put(conv("c1", "Alt", "2026-03-01T10:00:00+00:00", {msg("user", "Frage")}));
    // The mutex, the condition variable and the two flags force one order: the generation loads,
    // the rename saves, the generation saves. Without them the threads could run one after the
    // other and the test would prove nothing.
    std::mutex mu;
    std::condition_variable cv;
    bool loaded = false, renamed = false;
    // A Result needs a starting value. This one is an error, so the check after the join fails if
    // the thread never assigned it.
    quor_lib::Result<chat::Conversation> final = quor_lib::QuorError::chat("not run");

    std::thread generation([&] {
        // This copy still has the title "Alt". Saving it back whole would undo the rename, which
        // is why the reply goes through update below.
        auto before = chat::get(root(), ws, "c1");  // the copy the prompt is built from
        // EXPECT and not ASSERT: ASSERT would return from the lambda before loaded is set, and the
        // main thread would wait forever.
        EXPECT_TRUE(before.ok());
        {
            std::unique_lock<std::mutex> g(mu);
            loaded = true;
            cv.notify_all();
            // Waiting releases the mutex, so the main thread can take it. The condition also
            // covers a wake-up without cause and a flag that was set before the wait began.
            cv.wait(g, [&] { return renamed; });  // the reply streams meanwhile
        }
        // The old copy is still good for building the reply: its last message is "Frage", which
        // gives "Antwort auf Frage". The empty fallback avoids reading a load that failed.
        chat::ChatMessage reply =
            msg("assistant", "Antwort auf " + (before.ok() ? before->messages.back().content : ""));
        reply.stats = chat::GenStats{5, 1, 1, 1.0, 1.0, 2, true, false};
        // update loads the conversation afresh and hands it to the lambda, so the new title is
        // already in c. The lambda must change only what belongs to the reply.
        final = chat::update(root(), ws, "c1", [&](chat::Conversation& c) {
            c.messages.push_back(reply);
            c.updated_at = "2026-03-01T10:05:00+00:00";
            // An ok status tells update to save. An error would discard the change.
            return quor_lib::Status{};
        });
    });
    {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return loaded; });
    }
    auto l = chat::rename(root(), ws, "c1", "Neu");
    ASSERT_TRUE(l.ok()) << err(l);
    {
        std::lock_guard<std::mutex> g(mu);
        renamed = true;
        cv.notify_all();
    }
    // final is written by the thread, so it may be read only after the join.
    generation.join();
    ASSERT_TRUE(final.ok()) << err(final);

    auto stored = chat::get(root(), ws, "c1");
    ASSERT_TRUE(stored.ok()) << err(stored);
    EXPECT_EQ(stored->title, "Neu");
    ASSERT_EQ(stored->messages.size(), 2u);
    EXPECT_EQ(stored->messages[1].content, "Antwort auf Frage");
    EXPECT_EQ(stored->updated_at, "2026-03-01T10:05:00+00:00");
    // update returns what it saved, so a caller need not load the conversation again.
    EXPECT_EQ(*final, *stored);
}

TEST_F(ChatStore, ConcurrentUpdatesOfOneConversationAreAllKept) {
    put(conv("c1", "T", "u"));
    constexpr int kThreads = 6, kEach = 15;
    std::vector<std::thread> threads;
    // Worker threads only count failures, and the total is checked on the main thread after they
    // have been joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                auto r = chat::update(root(), ws, "c1", [&](chat::Conversation& c) {
                    c.messages.push_back(msg("user", std::to_string(t) + ":" + std::to_string(k)));
                    return quor_lib::Status{};
                });
                if (!r.ok()) ++failures;
                // Renames at k = 0, 5 and 10 mix a second kind of writer in. A rename that loaded
                // before an update and saved after it would drop that update's message.
                if (k % 5 == 0 && !chat::rename(root(), ws, "c1", "T" + std::to_string(t)).ok()) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto c = chat::get(root(), ws, "c1");
    ASSERT_TRUE(c.ok()) << err(c);
    // 6 threads with 15 updates each make 90 messages. A lost update would not have to fail any
    // call, so the count is what reveals it.
    EXPECT_EQ(c->messages.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(ChatStore, UpdateKeepsADeletedConversationDeletedAndStopsOnTheChangesError) {
    put(conv("c1", "T", "u", {msg("user", "x")}));
    // The lambda changes the title before it returns an error. The change exists only in memory,
    // and the file must keep "T".
    auto failed = chat::update(root(), ws, "c1", [](chat::Conversation& c) {
        c.title = "changed";
        return quor_lib::Status(quor_lib::QuorError::chat("cancelled"));
    });
    EXPECT_EQ(err(failed), "chat error: cancelled");
    EXPECT_EQ(chat::get(root(), ws, "c1")->title, "T");

    ASSERT_TRUE(chat::delete_(root(), ws, "c1").ok());
    // A reply that finishes after the user deleted the conversation must not bring it back, so
    // update fails on the missing file instead of creating a new one.
    auto late = chat::update(root(), ws, "c1", [](chat::Conversation& c) {
        c.messages.push_back(msg("assistant", "late"));
        return quor_lib::Status{};
    });
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind(), Kind::Io);
    EXPECT_FALSE(fs::exists(file("c1")));
}

TEST(ChatLock, OneHolderPerConversation) {
    const fs::path root = "/nonexistent-root";
    std::atomic<bool> second_in{false};
    // The optional lets the lock be released in the middle of the test through reset, instead of
    // at the end of the scope.
    std::optional<chat::ConversationLock> held(std::in_place, root, "w", "c");
    std::thread other([&] {
        chat::ConversationLock other_conversation(root, "w", "d");  // free: another conversation
        // Blocks here while the main thread holds the same root, workspace and conversation, so
        // the flag below stays false until then.
        chat::ConversationLock same(root, "w", "c");
        second_in = true;
    });
    // Gives the other thread time to reach the blocked lock. If it starts late the flag is still
    // false, so a slow machine does not make the next check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_in.load());
    // Destroying the lock releases it. This must come before the join, as the other thread cannot
    // finish while the lock is held.
    held.reset();
    other.join();
    EXPECT_TRUE(second_in.load());
}
