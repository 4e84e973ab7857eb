// The conversation commands through the dispatcher: the replies the page receives and the
// error answers. The rules behind them are tested on the conversation module itself.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/chat_fixture.hpp"
#include "support/dispatch_harness.hpp"

using namespace quor_test;
using quor_lib::json::Json;

namespace {

// The golden record's ids (tests/data/chat/conversation.json).
const std::string kWs = "9b2e4f10-7c3a-4d8b-a1e6-5f0c2d9e8a74";
// Serves as both the file name and the expected id in replies, so it has to equal the id inside
// the golden record.
const std::string kConv = "6f1c2a9e-0b7d-4c4e-9a51-3d2f8e7b1c05";

struct ConversationCommands : ::testing::Test {
    TempHome home;
    Harness h;

    fs::path chats() const { return home.data_root() / "workspaces" / kWs / "chats"; }

    // Every test starts with one workspace directory holding one conversation of three messages;
    // the counts expected below rest on that.
    void SetUp() override {
        fs::create_directories(chats());
        write_text(chats() / (kConv + ".json"), chat_golden("conversation.json"));
    }

    // Sets workspaceId over whatever args holds, so tests that need another workspace go through
    // h.call directly.
    Answer call(const std::string& name, Json args) {
        args["workspaceId"] = kWs;
        return h.call(name, std::move(args));
    }
};

}  // namespace

// Replies are compared as dumped text, so key order and the escaping of quotes and non-ASCII
// characters count as well as the values.
TEST_F(ConversationCommands, RepliesAreTheRecordsInCompactForm) {
    Answer got = call("get_conversation", {{"conversationId", kConv}});
    ASSERT_TRUE(got.ok) << got.value.dump();
    EXPECT_EQ(quor_lib::json::dump_compact(got.value), chat_golden("conversation.compact.json"));

    // The list carries a summary of each conversation, with messageCount in place of the messages
    // themselves.
    const std::string meta = R"({"id":")" + kConv + R"(","title":"Überblick: Ærø — \"Fähren\" 🚲",)" +
                             R"("updatedAt":"2026-03-01T09:16:02.125+00:00","messageCount":3})";
    Answer listed = call("list_conversations", Json::object());
    EXPECT_EQ(quor_lib::json::dump_compact(listed.value), "[" + meta + "]");

    // The upper-case query matches "Fähre" in the message, so case is ignored for "Ä" too, not
    // just for ASCII letters.
    Answer found = call("search_conversations", {{"query", "FÄHRE"}});
    ASSERT_TRUE(found.ok) << found.value.dump();
    ASSERT_EQ(found.value.size(), 1u);
    EXPECT_EQ(found.value[0]["id"], kConv);
    EXPECT_EQ(found.value[0]["matches"][0], J(R"({"messageIndex":0,"role":"user",)"
                                              R"("snippet":"Wann fährt die Fähre nach Ærø? Bitte kurz."})"));
}

// The steps build on each other: the fork takes its title from the renamed conversation, and the
// final delete removes that fork.
TEST_F(ConversationCommands, RenameForkExportAndDeleteAnswerAsThePageExpects) {
    Answer renamed = call("rename_conversation", {{"conversationId", kConv}, {"title", "  Fähren  "}});
    // The title comes back trimmed while updatedAt keeps its stored value, and the reply is the
    // whole list, not just the renamed entry.
    EXPECT_EQ(
        quor_lib::json::dump_compact(renamed.value),
        R"([{"id":")" + kConv + R"(","title":"Fähren","updatedAt":"2026-03-01T09:16:02.125+00:00","messageCount":3}])");

    // upto is an inclusive message index, so 0 keeps the first message and the fork has one. The
    // reply is the new id as a bare string.
    Answer forked = call("fork_conversation", {{"conversationId", kConv}, {"upto", 0}});
    ASSERT_TRUE(forked.ok && forked.value.is_string()) << forked.value.dump();
    const std::string fork_id = forked.value.get<std::string>();
    Answer fork = call("get_conversation", {{"conversationId", fork_id}});
    EXPECT_EQ(fork.value["title"], "\u21B3 Fähren");
    EXPECT_EQ(fork.value["messages"].size(), 1u);

    fs::path dest = home.home() / "out.md";
    Answer exported =
        call("export_conversation", {{"conversationId", kConv}, {"format", "md"}, {"dest", dest.string()}});
    EXPECT_TRUE(exported.ok);
    EXPECT_EQ(exported.value, Json(nullptr));
    // rfind with position 0 can match only at the start, so this tests a prefix: the new title,
    // then the count of the unforked conversation.
    EXPECT_EQ(read_text(dest).rfind("# Fähren\n\n> 3 messages", 0), 0u);

    Answer deleted = call("delete_conversation", {{"conversationId", fork_id}});
    ASSERT_TRUE(deleted.ok);
    ASSERT_EQ(deleted.value.size(), 1u);
    EXPECT_EQ(deleted.value[0]["id"], kConv);
    // Deleting an id that is already gone is no error and answers the same remaining list.
    EXPECT_EQ(call("delete_conversation", {{"conversationId", fork_id}}).value, deleted.value);
}

TEST_F(ConversationCommands, ErrorsAnswerTheirCodeAndDisplayText) {
    struct Case {
        const char* command;
        const char* args;
        const char* answer;
    };
    // A malformed id and an absent workspace are told apart: "w/x" is refused as an id, while
    // "nobody" is well formed but not found. In the delete case workspace "w" does not exist
    // either, yet the answer names the conversation id, so that check is reported first.
    const Case cases[] = {
        {"get_conversation", R"({"workspaceId":"nobody","conversationId":"c"})",
         R"({"code":"CHAT","message":"chat error: workspace nobody not found"})"},
        {"rename_conversation", R"({"workspaceId":"w/x","conversationId":"c","title":"t"})",
         R"({"code":"WORKSPACE","message":"workspace error: invalid workspace id: w/x"})"},
        {"delete_conversation", R"({"workspaceId":"w","conversationId":"../c"})",
         R"({"code":"CHAT","message":"chat error: invalid conversation id: ../c"})"},
        {"search_conversations", R"({"workspaceId":"nobody","query":"x"})",
         R"({"code":"CHAT","message":"chat error: workspace nobody not found"})"},
    };
    for (const auto& c : cases) {
        Answer a = h.call(c.command, J(c.args));
        EXPECT_FALSE(a.ok) << c.command;
        EXPECT_EQ(a.value, J(c.answer)) << c.command;
    }
    // Here the workspace exists and "gone" is a well-formed id, so the failure comes from the
    // absent record and carries the IO code.
    Answer fork = call("fork_conversation", {{"conversationId", "gone"}, {"upto", 0}});
    EXPECT_EQ(fork.value["code"], "IO") << fork.value.dump();
}

TEST_F(ConversationCommands, ABlankQueryAnswersAnEmptyListWithoutTheDataRoot) {
    // A data root that cannot be resolved: XDG_DATA_HOME names a plain file (TempHome restores it).
    fs::path blocker = home.home() / "not-a-dir";
    write_text(blocker, "");
    // The harness already exists at this point; the change still takes effect because the data
    // root is resolved during the call.
    setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    // The workspace id is malformed as well, so an empty list shows that the blank query is
    // answered before the id is checked or the root resolved.
    Answer blank = h.call("search_conversations", {{"workspaceId", "no/such"}, {"query", " \t\n"}});
    // The counterpart: a real query on a valid workspace id fails with IO, which proves that the
    // data root really is unusable here.
    Answer real = h.call("search_conversations", {{"workspaceId", kWs}, {"query", "x"}});
    EXPECT_TRUE(blank.ok);
    EXPECT_EQ(blank.value, Json::array());
    EXPECT_FALSE(real.ok);
    EXPECT_EQ(real.value["code"], "IO") << real.value.dump();
}
