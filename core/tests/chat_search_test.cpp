#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "chat/search.hpp"
#include "chat/store.hpp"
#include "chat/summaries.hpp"
#include "common/text.hpp"
#include "platform/dir_watch.hpp"
#include "support/chat_fixture.hpp"

namespace chat = quor_lib::chat;
namespace text = quor_lib::text;
using namespace quor_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

std::vector<std::string> hit_ids(const std::vector<chat::SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
}

std::vector<chat::ChatMessage> users(const std::vector<std::string>& contents) {
    std::vector<chat::ChatMessage> out;
    for (const auto& c : contents) out.push_back(msg("user", c));
    return out;
}

}  // namespace

struct ChatSearch : ChatStore {
    std::vector<chat::SearchHit> find(const std::string& query) {
        auto r = chat::search(root(), ws, query);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        return r.ok() ? *r : std::vector<chat::SearchHit>{};
    }
    // The list as "id:title:messageCount".
    std::vector<std::string> listed() {
        auto l = chat::list(root(), ws);
        EXPECT_TRUE(l.ok()) << l.error().to_string();
        std::vector<std::string> out;
        if (l.ok())
            for (const auto& m : *l) out.push_back(m.id + ":" + m.title + ":" + std::to_string(m.message_count));
        return out;
    }
    // The snippet of the only match of the only hit.
    std::string only_snippet(const std::string& content, const std::string& query) {
        put(conv("s", "T", "u", users({content})));
        auto hits = find(query);
        EXPECT_EQ(hits.size(), 1u);
        if (hits.size() != 1 || hits[0].matches.size() != 1) return "<no single match>";
        return hits[0].matches[0].snippet;
    }
};

TEST_F(ChatSearch, ABlankQueryTouchesNothing) {
    auto none = chat::search(root(), "nobody", " \t\u3000\n");
    ASSERT_TRUE(none.ok()) << none.error().to_string();
    EXPECT_THAT(*none, IsEmpty());
    EXPECT_THAT(find(""), IsEmpty());
    EXPECT_FALSE(fs::exists(chats()));
    EXPECT_EQ(chat::search(root(), "nobody", "x").error().to_string(), "chat error: workspace nobody not found");
    EXPECT_EQ(chat::search(root(), "no/body", "x").error().to_string(),
              "workspace error: invalid workspace id: no/body");
}

TEST_F(ChatSearch, MatchesIgnoreCaseInTitlesAndContents) {
    put(conv("title-only", "FÄHRE nach Ærø", "2026-03-03", users({"nichts", "gar nichts"})));
    put(conv("content", "Reise", "2026-03-02",
             {msg("user", "Wann geht die fähre?"), msg("assistant", "Die FÄHRE fährt um 7.")}));
    put(conv("neither", "Reise", "2026-03-04", users({"Zug"})));
    auto hits = find("  fÄhRe ");
    ASSERT_THAT(hit_ids(hits), ElementsAre("title-only", "content"));
    EXPECT_EQ(hits[0], (chat::SearchHit{"title-only", "FÄHRE nach Ærø", "2026-03-03", 2, {}}));
    EXPECT_EQ(hits[1].message_count, 2u);
    EXPECT_THAT(hits[1].matches,
                ElementsAre(chat::SearchMatch{0, chat::read_role("user"), "Wann geht die fähre?"},
                            chat::SearchMatch{1, chat::read_role("assistant"), "Die FÄHRE fährt um 7."}));
}

TEST_F(ChatSearch, AtMostFourMatchesInMessageOrder) {
    put(conv("many", "T", "u", users({"ja 0", "nein", "ja 2", "ja 3", "nein", "ja 5", "ja 6", "ja 7"})));
    auto hits = find("JA");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].message_count, 8u);
    std::vector<std::uint64_t> at;
    for (const auto& m : hits[0].matches) at.push_back(m.message_index);
    EXPECT_THAT(at, ElementsAre(0u, 2u, 3u, 5u));
    EXPECT_EQ(hits[0].matches[3].snippet, "ja 5");
}

TEST_F(ChatSearch, SnippetWindowsCountCharacters) {
    struct Case {
        std::string content;
        std::string snippet;
    };
    const std::string q = "Fähre";
    const Case cases[] = {
        // a match at 100 of 300 characters: from 60 to 40 past the match's end, cut both sides
        {repeat("ä", 100) + q + repeat("ö", 195), "\u2026" + repeat("ä", 40) + q + repeat("ö", 40) + "\u2026"},
        // at 10 of 30: the whole message
        {repeat("ä", 10) + q + repeat("ö", 15), repeat("ä", 10) + q + repeat("ö", 15)},
        // at 40 the window starts at the first character, at 41 one later
        {repeat("ä", 40) + q + repeat("ö", 5), repeat("ä", 40) + q + repeat("ö", 5)},
        {repeat("ä", 41) + q + repeat("ö", 5), "\u2026" + repeat("ä", 40) + q + repeat("ö", 5)},
        // white space runs become one blank; an ellipsis next to cut white space stays a word
        {"Erste Zeile\n\n\tzweite  Zeile mit Fähre\r\nEnde ", "Erste Zeile zweite Zeile mit Fähre Ende"},
        {repeat("ä", 20) + " " + repeat("b", 39) + q + " ende", "\u2026 " + repeat("b", 39) + q + " ende"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(only_snippet(c.content, "FÄHRE"), c.snippet) << c.content;
    }
}

// Pure ASCII contents are cut by bytes without being decoded: the same windows, letter case
// ignored, white space squeezed; with a character of another script past the cut, the same
// content goes the decoding way and must give the same snippet.
TEST_F(ChatSearch, AsciiSnippetsCutAsOtherContents) {
    struct Case {
        std::string content;
        std::string snippet;
    };
    const std::string q = "fErRy";
    const Case cases[] = {
        {repeat("a", 100) + q + repeat("o", 195), "\u2026" + repeat("a", 40) + q + repeat("o", 40) + "\u2026"},
        {repeat("a", 10) + q + repeat("o", 15), repeat("a", 10) + q + repeat("o", 15)},
        {repeat("a", 40) + q + repeat("o", 5), repeat("a", 40) + q + repeat("o", 5)},
        {repeat("a", 41) + q + repeat("o", 5), "\u2026" + repeat("a", 40) + q + repeat("o", 5)},
        {"First line\n\n\tsecond  line with ferry\r\nend ", "First line second line with ferry end"},
        {repeat("a", 20) + " " + repeat("b", 39) + q + " end", "\u2026 " + repeat("b", 39) + q + " end"},
        // the first of two matches
        {"FERRY then ferry", "FERRY then ferry"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chat::snippet(c.content, "ferry"), c.snippet) << c.content;
        EXPECT_EQ(only_snippet(c.content, "FERRY"), c.snippet) << c.content;
    }
    const std::string far = repeat("a", 100) + q + repeat("o", 195);
    EXPECT_EQ(chat::snippet(far + "\u00e9", "ferry"), chat::snippet(far, "ferry"));
}

// The search tests thirty-two or sixteen places at a time and the rest one by one: a match is found at every
// place, in either case, up to the content's last byte, and bytes that only look alike once
// 0x20 is set ("@" and "`") are told apart.
TEST(ChatLoweredQuery, FindsAMatchAtEveryPlace) {
    auto ascii = [](std::string content) {
        chat::MessageSummary m;
        m.content = std::move(content);
        m.ascii = true;
        return m;
    };
    const chat::LoweredQuery q("k@lvin");
    for (std::size_t size = 5; size <= 90; ++size) {
        for (std::size_t at = 0; at + 6 <= size; ++at) {
            std::string text(size, 'x');
            text.replace(at, 6, at % 2 == 0 ? "K@LVIN" : "k@lvin");
            EXPECT_TRUE(q.found_in(ascii(text))) << text;
            text[at + 1] = '`';
            EXPECT_FALSE(q.found_in(ascii(text))) << text;
            text[at + 1] = '@';
            text[at + 5] = 'm';
            EXPECT_FALSE(q.found_in(ascii(text))) << text;
        }
        EXPECT_FALSE(q.found_in(ascii(std::string(size, 'x')))) << size;
    }
    chat::MessageSummary greek;
    greek.content = std::string(33, 'x') + "ΟΔΟΣ";
    greek.lower = text::to_lower(greek.content);
    EXPECT_TRUE(chat::LoweredQuery("οδος").found_in(greek));
    EXPECT_FALSE(chat::LoweredQuery("οδοσ").found_in(greek));
    EXPECT_FALSE(chat::LoweredQuery("οδος").found_in(ascii("odos")));
}

// "İ" lower-cases to two characters ("i" and a combining dot): the text test finds the
// message, the character-by-character test cannot place the match, so the snippet is the
// message's beginning.
TEST_F(ChatSearch, AnUnplaceableMatchShowsTheFirstEightyCharacters) {
    const std::string head = "Wir fahren nach İstanbul ";
    EXPECT_EQ(only_snippet(head + repeat("z", 80), "İSTANBUL"), head + repeat("z", 55) + "\u2026");
    EXPECT_EQ(only_snippet("Nach İstanbul", "İstanbul"), "Nach İstanbul");
}

TEST_F(ChatSearch, TheQueryIsLowerCasedWithTheFinalSigma) {
    put(conv("final", "T", "3", users({"Η οδος είναι κλειστή"})));
    put(conv("medial", "T", "2", users({"οδοσημανση"})));
    put(conv("capitals", "T", "1", users({"ΣΤΗΝ ΟΔΟΣ"})));
    auto hits = find("ΟΔΟΣ");  // lower case: "οδος", ending in the final sigma
    ASSERT_THAT(hit_ids(hits), ElementsAre("final", "capitals"));
    EXPECT_EQ(hits[0].matches.at(0).snippet, "Η οδος είναι κλειστή");
    // "Σ" folds to "σ", not to the final "ς" of the query: the match cannot be placed.
    EXPECT_EQ(hits[1].matches.at(0).snippet, "ΣΤΗΝ ΟΔΟΣ");
    EXPECT_EQ(text::to_lower("ΟΔΟΣ ΚΑΙ Σ"), "οδος και σ");
}

TEST_F(ChatSearch, UnreadableFilesAreSkippedSilentlyAndHitsAreNewestFirst) {
    put(conv("old", "x", "2026-01-01", users({"treffer"})));
    put(conv("tie-a", "x", "2026-02-01", users({"treffer"})));
    put(conv("tie-b", "x", "2026-02-01", users({"Treffer"})));
    put(conv("new", "Treffer", "2026-03-01"));
    put_raw("broken.json", "{\"id\":\"broken\",\"title\":\"treffer\"}");
    put_raw("other.JSON", chat::to_file_text(conv("upper", "treffer", "2026-04-01")));
    auto hits = find("treffer");
    std::vector<std::string> expected = {"new"};
    for (const auto& id : listed_ids("tie-")) expected.push_back(id);
    expected.push_back("old");
    EXPECT_EQ(hit_ids(hits), expected);
    EXPECT_THAT(logs.messages("chat"), IsEmpty());
}

// Matching goes by the Unicode lower-case mapping whether a content is pure ASCII or not: a
// Kelvin sign lower-cases to "k", a capital sharp s stays apart from "ss".
TEST_F(ChatSearch, AsciiAndOtherContentsMatchAlike) {
    put(conv("ascii", "T", "2026-03-04", users({"KELVIN scale"})));
    put(conv("kelvin-sign", "T", "2026-03-03", users({"\u212Aelvin scale"})));
    put(conv("sharp", "T", "2026-03-02", users({"STRASSE"})));
    put(conv("greek", "T", "2026-03-01", users({"ΟΔΟΣ"})));
    EXPECT_THAT(hit_ids(find("kelvin")), ElementsAre("ascii", "kelvin-sign"));
    EXPECT_THAT(hit_ids(find("\u212AELVIN")), ElementsAre("ascii", "kelvin-sign"));
    EXPECT_THAT(hit_ids(find("straße")), IsEmpty());
    EXPECT_THAT(hit_ids(find("strasse")), ElementsAre("sharp"));
    EXPECT_THAT(hit_ids(find("οδος")), ElementsAre("greek"));
    EXPECT_THAT(hit_ids(find("ΟΔΟ")), ElementsAre("greek"));
}

// The list and the search keep what they read between calls; every kind of change to the files
// is seen at the next call.
TEST_F(ChatSearch, ListAndSearchFollowEveryChangeOfTheFiles) {
    put(conv("a", "Alpha", "2026-03-02", users({"kiwi"})));
    put(conv("b", "Beta", "2026-03-01", users({"mango"})));
    EXPECT_THAT(listed(), ElementsAre("a:Alpha:1", "b:Beta:1"));
    EXPECT_THAT(hit_ids(find("kiwi")), ElementsAre("a"));

    // Saved through the store (a new file in its place).
    ASSERT_TRUE(chat::rename(root(), ws, "a", "Gamma").ok());
    EXPECT_THAT(listed(), ElementsAre("a:Gamma:1", "b:Beta:1"));
    EXPECT_THAT(hit_ids(find("gamma")), ElementsAre("a"));

    // Rewritten in place at the same size, its modification time put back: its change time tells.
    const fs::path b = file("b");
    const auto mtime = fs::last_write_time(b);
    std::string text = read_text(b);
    text.replace(text.find("mango"), 5, "melon");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
        std::fstream f(b, std::ios::in | std::ios::out | std::ios::binary);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    fs::last_write_time(b, mtime);
    EXPECT_THAT(hit_ids(find("melon")), ElementsAre("b"));
    EXPECT_THAT(hit_ids(find("mango")), IsEmpty());

    // The list answered while nothing changes is the one kept, not a copy; a file rewritten the
    // same way with a later updatedAt moves to the front.
    auto kept = chat::list_shared(root(), ws);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->get(), chat::list_shared(root(), ws)->get());
    text = read_text(b);
    const std::string updated = "\"updatedAt\": \"2026-03-01\"";
    ASSERT_NE(text.find(updated), std::string::npos);
    text.replace(text.find(updated), updated.size(), "\"updatedAt\": \"2026-03-09\"");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
        std::fstream f(b, std::ios::in | std::ios::out | std::ios::binary);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    fs::last_write_time(b, mtime);
    EXPECT_THAT(listed(), ElementsAre("b:Beta:1", "a:Gamma:1"));

    // Broken, then mended; a new file; a removed one.
    put_raw("a.json", "{broken");
    EXPECT_THAT(listed(), ElementsAre("b:Beta:1"));
    EXPECT_THAT(hit_ids(find("kiwi")), IsEmpty());
    put(conv("a", "Alpha", "2026-03-02", users({"kiwi", "papaya"})));
    put(conv("c", "Gamma", "2026-03-03"));
    ASSERT_TRUE(fs::remove(b));
    EXPECT_THAT(listed(), ElementsAre("c:Gamma:0", "a:Alpha:2"));
    EXPECT_THAT(hit_ids(find("papaya")), ElementsAre("a"));
    EXPECT_THAT(hit_ids(find("melon")), IsEmpty());
}

// Whether a change watch can be armed on the folder here (a local file system with inotify):
// the tests of what a watch vouches for need one.
bool watchable(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    quor_lib::platform::DirWatches w;
    const bool ok = fd >= 0 && w.arm(fd) >= 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// While a watch vouches for the kept listing, what another program does to the files shows at
// the next list and search all the same.
TEST_F(ChatSearch, ChangesByAnotherProgramShowWhileWatched) {
    const fs::path outside = home.home() / "outside";
    fs::create_directories(outside);
    put(conv("a", "Alpha", "2026-03-02", users({"kiwi"})));
    put(conv("b", "Beta", "2026-03-01", users({"mango"})));
    if (!watchable(chats())) GTEST_SKIP() << "no change watch on this file system";
    write_text(outside / "c.json", chat::to_file_text(conv("c", "Gamma", "2026-03-03", users({"papaya", "fig"}))));
    write_text(outside / "a.json", chat::to_file_text(conv("a", "Alpha", "2026-03-02", users({"lime", "pear"}))));
    const auto mango_at = std::to_string(read_text(file("b")).find("mango"));
    const std::string a = file("a").native(), b = file("b").native(), ref = (outside / "ref").native();

    struct Case {
        std::string what, command;
        std::vector<std::string> listed;
        std::string query;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"rewritten in place",
         "cat " + (outside / "a.json").native() + " > " + a,
         {"a:Alpha:2", "b:Beta:1"},
         "pear",
         {"a"}},
        {"same size, its times put back",
         "touch -r " + b + " " + ref + " && printf melon | dd of=" + b + " bs=1 seek=" + mango_at +
             " conv=notrunc status=none && touch -r " + ref + " " + b,
         {"a:Alpha:2", "b:Beta:1"},
         "melon",
         {"b"}},
        {"renamed in",
         "mv " + (outside / "c.json").native() + " " + chats().native(),
         {"c:Gamma:2", "a:Alpha:2", "b:Beta:1"},
         "fig",
         {"c"}},
        {"deleted", "rm " + a, {"c:Gamma:2", "b:Beta:1"}, "pear", {}},
    };
    EXPECT_THAT(listed(), ElementsAre("a:Alpha:1", "b:Beta:1"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(chat::vouched(chats()));
        ASSERT_EQ(std::system(c.command.c_str()), 0) << c.command;
        EXPECT_EQ(listed(), c.listed);
        EXPECT_EQ(hit_ids(find(c.query)), c.found);
    }
}

// When the watches' queue overflows, events of any directory may be lost: every kept listing is
// looked at again.
TEST_F(ChatSearch, AnOverflowOfTheWatchesLooksAtEveryFileAgain) {
    const long limit = std::stol(read_text("/proc/sys/fs/inotify/max_queued_events"));
    if (limit > 200000) GTEST_SKIP() << "queue of " << limit << " events";
    put(conv("a", "Alpha", "2026-03-02", users({"kiwi"})));
    if (!watchable(chats())) GTEST_SKIP() << "no change watch on this file system";
    const fs::path busy = root() / "workspaces" / "ws-2" / "chats";
    fs::create_directories(busy);
    write_text(busy / "x", "");
    write_text(busy / "y", "");
    ASSERT_TRUE(chat::list(root(), "ws-2").ok());
    EXPECT_THAT(listed(), ElementsAre("a:Alpha:1"));
    ASSERT_TRUE(chat::vouched(chats()));

    // The busy directory fills the queue; the event of the rewrite after it is dropped.
    for (long k = 0; k <= limit; ++k) fs::last_write_time(busy / (k % 2 ? "x" : "y"), fs::file_time_type::clock::now());
    write_text(file("a"), chat::to_file_text(conv("a", "Apricot", "2026-03-02", users({"kiwi", "lime"}))));
    EXPECT_THAT(listed(), ElementsAre("a:Apricot:2"));
    EXPECT_THAT(hit_ids(find("lime")), ElementsAre("a"));
}

// Many new files are read on several threads: the list, its warnings and the search keep the
// listing's order all the same.
TEST_F(ChatSearch, ManyNewFilesKeepTheListingOrder) {
    for (int k = 0; k < 300; ++k) {
        if (k % 100 == 50) {
            put_raw("broken-" + std::to_string(k) + ".json", "{broken");
        } else {
            put(conv("n-" + std::to_string(k), "Same", "2026-03-01", users({"kiwi"})));
        }
    }
    std::vector<std::string> warned;
    for (const auto& e : fs::directory_iterator(chats())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("broken-", 0) == 0) warned.push_back(name);
    }
    const std::vector<std::string> order = listed_ids("n-");
    auto l = chat::list(root(), ws);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(ids(*l), order);
    const auto logged = logs.messages("chat");
    ASSERT_EQ(logged.size(), warned.size());
    for (std::size_t k = 0; k < warned.size(); ++k)
        EXPECT_NE(logged[k].find(warned[k]), std::string::npos) << logged[k];
    EXPECT_EQ(hit_ids(find("kiwi")), order);
}
