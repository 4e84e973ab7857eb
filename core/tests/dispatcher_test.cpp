/*
 * Sends commands through the dispatcher the way a page does and pins the exact answers, down to
 * error codes and message text. A call passes from the name lookup to argument reading to the
 * handler, and its result reaches a responder, on the delivering thread for an inline command and
 * from another thread for a pooled or long one. Tests of operations and of the engine put entries
 * straight into the harness's shared state, issue a command, then compare the answer, that state
 * and the emitted events. Where events are counted after such a set-up, the sink is cleared in
 * between, because beginning an operation emits events too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include "chat/store.hpp"
#include "lib/commands.hpp"
#include "lib/routes.hpp"
#include "lib/run_command.hpp"
#include "ops/ops.hpp"
#include "runtime/llm.hpp"
#include "support/dispatch_harness.hpp"

using namespace quor_test;
using quor_lib::json::Json;
using quor_lib::ops::OpKind;
using quor_lib::ops::Ops;

namespace {

// A command added to the route table has to be added here as well. The test below compares both
// sizes with 64 and looks up each name, so a command present on one side only fails it.
const std::vector<std::string> kAllCommands = {"list_workspaces",
                                               "create_workspace",
                                               "activate_workspace",
                                               "delete_workspace",
                                               "set_workspace_model",
                                               "set_workspace_system_prompt",
                                               "set_workspace_rag",
                                               "workspace_attach_file",
                                               "workspace_detach_file",
                                               "get_data_root",
                                               "reveal_data_root",
                                               "get_preferences",
                                               "set_accent",
                                               "set_preferences",
                                               "get_coach_state",
                                               "coach_mark_seen",
                                               "coach_reset",
                                               "get_curated_prompts",
                                               "list_user_prompts",
                                               "save_user_prompt",
                                               "delete_user_prompt",
                                               "get_templates",
                                               "detect_hardware",
                                               "get_model_catalog",
                                               "get_recommendations",
                                               "list_library",
                                               "start_download",
                                               "cancel_download",
                                               "delete_model",
                                               "get_ollama_status",
                                               "import_ollama",
                                               "start_engine",
                                               "stop_engine",
                                               "get_api_info",
                                               "chat_send",
                                               "regenerate_reply",
                                               "edit_and_resend",
                                               "search_conversations",
                                               "list_conversations",
                                               "get_conversation",
                                               "delete_conversation",
                                               "rename_conversation",
                                               "export_conversation",
                                               "fork_conversation",
                                               "cancel_generation",
                                               "list_operations",
                                               "cancel_operation",
                                               "dismiss_operation",
                                               "retry_operation",
                                               "file_add",
                                               "index_file",
                                               "reindex_file",
                                               "upgrade_file_to_graph",
                                               "file_list",
                                               "file_remove",
                                               "file_reveal",
                                               "file_index_report",
                                               "file_set_tier",
                                               "run_benchmark",
                                               "list_benchmarks",
                                               "get_metrics_settings",
                                               "set_metrics_share",
                                               "get_metrics_history",
                                               "get_metrics_sample"};

// Holds the commands whose route kind is Long. Short commands that run on the pool, such as
// list_conversations, do not belong here: where a command runs and which kind it has are separate
// matters.
const std::set<std::string> kLongRunning = {
    "detect_hardware", "start_engine",     "run_benchmark",   "import_ollama",
    "chat_send",       "regenerate_reply", "edit_and_resend", "search_conversations",
    "file_add",        "index_file",       "reindex_file",    "upgrade_file_to_graph"};

// 64 hexadecimal digits, the length of a SHA-256 in text form. It contains letters, which the test
// of upper-case keys needs.
const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace

TEST(DispatcherRoutes, KnowsExactlyTheSixtyFourCommandsAndTheirKinds) {
    ASSERT_EQ(kAllCommands.size(), 64u);
    EXPECT_EQ(quor_lib::commands::routes().size(), 64u);
    for (const auto& name : kAllCommands) {
        const auto* route = quor_lib::commands::find_route(name);
        ASSERT_NE(route, nullptr) << name;
        // Comparing two booleans checks both directions: a short command marked Long fails just as
        // a long one marked short does.
        EXPECT_EQ(route->kind == quor_lib::commands::Kind::Long, kLongRunning.count(name) == 1) << name;
    }
}

TEST(Dispatcher, NamesMatchByteForByte) {
    Harness h;
    // The variants differ from a real name by case, surrounding blanks, a line break, a missing
    // letter or a hyphen, so trimming or case folding in the lookup would show up here.
    for (std::string name : {"List_operations", "list_operations ", " list_operations", "", "list_operation",
                             "LIST_OPERATIONS", "list_operations\n", "list-operations"}) {
        bool answered = false;
        // For an unknown name dispatch returns false and leaves the responder alone, so answering
        // is left to the caller. Through h.call the same name comes back as the "not found" text,
        // quoted unchanged, blanks and line break included.
        bool taken =
            quor_lib::dispatch(h.t.handle, {name, Json::object(), false}, [&](bool, Json) { answered = true; });
        EXPECT_FALSE(taken) << name;
        EXPECT_FALSE(answered) << name;
        EXPECT_EQ(h.call(name).value, Json("Command " + name + " not found"));
    }
    // The exact spelling succeeds on the same harness, so the refusals above were about the names
    // alone.
    EXPECT_TRUE(h.call("list_operations").ok);
}

TEST(Dispatcher, RefusesTheFirstBadArgumentWithItsReason) {
    struct Case {
        const char* command;
        const char* args;
        const char* want;
    };
    // The order of the command's parameters decides which fault is reported, not the order of
    // keys: with workspaceId 5 and conversationId 7 only workspaceId is named. An array counts as
    // having no keys, and workspace_id does not stand in for workspaceId. A present null is a type
    // error, while an absent key is a missing one.
    const Case cases[] = {
        {"get_metrics_history", "{}",
         "invalid args `limit` for command `get_metrics_history`: command get_metrics_history missing required key "
         "limit"},
        {"get_metrics_history", "[]",
         "invalid args `limit` for command `get_metrics_history`: command get_metrics_history missing required key "
         "limit"},
        {"get_metrics_history", R"({"limit": -1})",
         "invalid args `limit` for command `get_metrics_history`: invalid value: integer `-1`, expected u64"},
        {"get_metrics_history", R"({"limit": 1.5})",
         "invalid args `limit` for command `get_metrics_history`: invalid type: floating point `1.5`, expected u64"},
        {"get_metrics_history", R"({"limit": "3"})",
         "invalid args `limit` for command `get_metrics_history`: invalid type: string \"3\", expected u64"},
        {"get_metrics_history", R"({"limit": null})",
         "invalid args `limit` for command `get_metrics_history`: invalid type: null, expected u64"},
        {"set_metrics_share", R"({"share": "true"})",
         "invalid args `share` for command `set_metrics_share`: invalid type: string \"true\", expected a boolean"},
        {"fork_conversation", R"({"upto": 0})",
         "invalid args `workspaceId` for command `fork_conversation`: command fork_conversation missing required key "
         "workspaceId"},
        {"fork_conversation", R"({"workspace_id": "w", "conversationId": "c", "upto": 0})",
         "invalid args `workspaceId` for command `fork_conversation`: command fork_conversation missing required key "
         "workspaceId"},
        {"fork_conversation", R"({"workspaceId": 5, "conversationId": 7})",
         "invalid args `workspaceId` for command `fork_conversation`: invalid type: integer `5`, expected a string"},
        {"fork_conversation", R"({"workspaceId": "w", "conversationId": "c", "upto": -1})",
         "invalid args `upto` for command `fork_conversation`: invalid value: integer `-1`, expected u64"},
        {"rename_conversation", R"({"workspaceId": "w", "conversationId": "c", "title": null})",
         "invalid args `title` for command `rename_conversation`: invalid type: null, expected a string"},
        {"start_download", R"({"entryId": "e", "quant": ["Q4"]})",
         "invalid args `quant` for command `start_download`: invalid type: sequence, expected a string"},
        // Long-running commands refuse from their task, after dispatch returned.
        {"chat_send", R"({"workspaceId": "w", "conversationId": 5, "message": "hi"})",
         "invalid args `conversationId` for command `chat_send`: invalid type: integer `5`, expected a string"},
        {"edit_and_resend", R"({"workspaceId": "w", "conversationId": "c", "messageIndex": -1, "content": "x"})",
         "invalid args `messageIndex` for command `edit_and_resend`: invalid value: integer `-1`, expected u64"},
        {"edit_and_resend", R"({"workspaceId": "w", "conversationId": "c", "messageIndex": 1.5, "content": "x"})",
         "invalid args `messageIndex` for command `edit_and_resend`: invalid type: floating point `1.5`, expected u64"},
        {"run_benchmark", "[1]",
         "invalid args `modelSha` for command `run_benchmark`: command run_benchmark missing required key modelSha"},
    };
    // One harness serves all rows, so the event check after the loop covers every refusal at once.
    Harness h;
    for (const auto& c : cases) {
        Answer a = h.call(c.command, J(c.args));
        EXPECT_FALSE(a.ok) << c.command << " " << c.args;
        EXPECT_EQ(a.value, Json(c.want)) << c.command << " " << c.args;
    }
    // Arguments are read before any work begins, so even a refused long command has announced no
    // operation.
    EXPECT_TRUE(h.t.sink->events().empty());
}

TEST(Dispatcher, ABytesPayloadIsRefusedForEveryPageArgument) {
    Harness h;
    // The last argument marks the payload as bytes. What the JSON holds no longer matters then:
    // the chat_send call below does carry workspaceId and is refused for that very key.
    EXPECT_EQ(h.call("get_metrics_history", Json::object(), true).value,
              Json("invalid args `limit` for command `get_metrics_history`: command get_metrics_history expected a "
                   "value for key limit but the IPC call used a bytes payload"));
    // Optional text too.
    EXPECT_EQ(h.call("chat_send", J(R"({"workspaceId":"w"})"), true).value,
              Json("invalid args `workspaceId` for command `chat_send`: command chat_send expected a value for key "
                   "workspaceId but the IPC call used a bytes payload"));
    // Commands without page arguments run.
    EXPECT_EQ(h.call("list_operations", Json::object(), true).value, Json::array());
}

TEST(Dispatcher, CommandsWithoutRequiredArgumentsRunWhateverTheArguments) {
    // The home comes before the harness, so the environment already points to the temporary
    // directory when the harness is built, and it is destroyed after the harness.
    TempHome home;
    Harness h;
    // None of these is an object with useful keys, and two are not containers at all. A command
    // that reads no argument must not look at their shape.
    for (const char* args : {"[]", "[1,2]", "null", "\"x\"", R"({"unexpected": true})"}) {
        EXPECT_EQ(h.call("list_operations", J(args)).value, Json::array()) << args;
        // Nothing has been saved in this home, so the answer consists of the defaults.
        EXPECT_EQ(h.call("get_metrics_settings", J(args)).value, J(R"({"schema":1,"share":false})")) << args;
    }
}

TEST(Dispatcher, CountsTakeTheirWholeRangeAndExtraKeysAreIgnored) {
    TempHome home;
    Harness h;
    // The ends of the u64 range: 18446744073709551615 is 2^64 - 1 and would be lost if the number
    // passed through a signed integer or a double.
    for (const char* upto : {"0", "18446744073709551615"}) {
        // The number is spliced in as text, so the JSON parser sees its digits exactly as a page
        // would send them.
        Answer a = h.call("fork_conversation",
                          J((std::string(R"({"workspaceId":"w","conversationId":"c","upto":)") + upto + "}").c_str()));
        // Reaches the conversation store, so the arguments were accepted.
        EXPECT_EQ(a.value["message"], "chat error: workspace w not found") << upto;
    }
    // Keys are case-sensitive: "Share": false is just another unknown key and does not override
    // "share": true.
    Answer share = h.call("set_metrics_share", J(R"({"share": true, "Share": false, "extra": 1})"));
    EXPECT_EQ(share.value, J(R"({"schema":1,"share":true})"));
}

namespace {
// A command that ends as its "mode" argument says.
quor_lib::Result<Json> behave(const quor_lib::AppHandle&, const quor_lib::commands::ArgReader& a) {
    // A missing mode leaves the handler right here. The "{}" case below expects the invalid-args
    // text, not the answer of the final throw.
    auto mode = a.text("mode");
    if (mode == "value") return Json(1);
    if (mode == "error") return quor_lib::QuorError::chat("no");
    if (mode == "exception") throw std::runtime_error("boom");
    throw 42;  // a fault that is no std::exception
}
// The error kind given to a route is used for faults the handler did not report itself: a thrown
// "boom" is answered with code WORKSPACE, while a returned chat error keeps its code CHAT.
const quor_lib::commands::Route kProbeShort =
    quor_lib::commands::short_route("probe_short", quor_lib::error::ErrorKind::Workspace, behave);
// The "{}" in the template receives the text of the failed task, so "boom" becomes "probe failed:
// task probe_long failed: boom", with the prefix of the Runtime kind in front.
const quor_lib::commands::Route kProbeLong =
    quor_lib::commands::long_route("probe_long", quor_lib::error::ErrorKind::Runtime, "probe failed: {}", behave);
// A short command run on the pool answers exactly as it does inline.
const quor_lib::commands::Route kProbePooled =
    quor_lib::commands::pooled_short_route("probe_short", quor_lib::error::ErrorKind::Workspace, behave);
}  // namespace

TEST(CommandWrapper, EveryEndOfEveryCommandBecomesItsOneAnswer) {
    struct Case {
        const char* args;
        bool ok;
        const char* short_answer;
        const char* long_answer;
    };
    // The rows are the five ways a handler can end: a value, a returned error, refused arguments,
    // a std::exception and a throw of something else. The answers are JSON text. Refused arguments
    // give a plain JSON string, hence the quotes inside the raw literal, whereas the other
    // failures give an object with code and message.
    const Case cases[] = {
        {R"({"mode":"value"})", true, "1", "1"},
        {R"({"mode":"error"})", false, R"({"code":"CHAT","message":"chat error: no"})",
         R"({"code":"CHAT","message":"chat error: no"})"},
        {"{}", false,
         R"("invalid args `mode` for command `probe_short`: command probe_short missing required key mode")",
         R"("invalid args `mode` for command `probe_long`: command probe_long missing required key mode")"},
        {R"({"mode":"exception"})", false,
         R"({"code":"WORKSPACE","message":"workspace error: command probe_short failed: boom"})",
         R"({"code":"RUNTIME","message":"runtime error: probe failed: task probe_long failed: boom"})"},
        {R"({"mode":"other"})", false,
         R"({"code":"WORKSPACE","message":"workspace error: command probe_short failed"})",
         R"({"code":"RUNTIME","message":"runtime error: probe failed: task probe_long failed"})"},
    };
    quor_test::TestApp t;
    for (const auto& c : cases) {
        // Counted because a wrapper that answers and then fails could easily answer a second time
        // from its catch path.
        int answers = 0;
        Json got;
        // Starts as the opposite of the expected outcome, so an answer that never arrives cannot
        // pass by luck.
        bool ok = !c.ok;
        // run_short calls the responder before it returns, which is why plain locals captured by
        // reference can be checked on the next lines.
        quor_lib::commands::run_short(kProbeShort, t.handle, {"probe_short", J(c.args), false}, [&](bool o, Json v) {
            ++answers;
            ok = o;
            got = std::move(v);
        });
        EXPECT_EQ(answers, 1) << c.args;
        EXPECT_EQ(ok, c.ok) << c.args;
        EXPECT_EQ(got, J(c.short_answer)) << c.args;

        // The work runs on another thread and reads its arguments there, so the closure shares
        // ownership of the call instead of pointing into this frame.
        auto call = std::make_shared<quor_lib::CommandCall>(quor_lib::CommandCall{"probe_long", J(c.args), false});
        // A promise accepts one value; a second set_value would throw, so this responder tolerates
        // a single answer only.
        std::promise<std::pair<bool, Json>> p;
        quor_lib::commands::run_long(
            kProbeLong, [&t, call] { return behave(t.handle, quor_lib::commands::ArgReader(*call)); },
            [&](bool o, Json v) {
                p.set_value({o, std::move(v)});
            });
        // The task may already have answered by now. That is harmless, since the promise keeps the
        // value for a future taken later.
        auto f = p.get_future();
        // The time limit turns an answer that never comes into a failed test instead of a hanging
        // one.
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto [long_ok, long_value] = f.get();
        EXPECT_EQ(long_ok, c.ok) << c.args;
        EXPECT_EQ(long_value, J(c.long_answer)) << c.args;

        // The pooled route carries the same name and error kind as the inline one, so it is held
        // to short_answer. It goes through run_long and must still not pick up the long wrapper's
        // "task ... failed" wording.
        auto pooled_call =
            std::make_shared<quor_lib::CommandCall>(quor_lib::CommandCall{"probe_short", J(c.args), false});
        std::promise<std::pair<bool, Json>> pp;
        quor_lib::commands::run_long(
            kProbePooled, [&t, pooled_call] { return behave(t.handle, quor_lib::commands::ArgReader(*pooled_call)); },
            [&](bool o, Json v) {
                pp.set_value({o, std::move(v)});
            });
        auto pf = pp.get_future();
        ASSERT_EQ(pf.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto [pooled_ok, pooled_value] = pf.get();
        EXPECT_EQ(pooled_ok, c.ok) << c.args;
        EXPECT_EQ(pooled_value, J(c.short_answer)) << c.args;
    }
}

// The commands that answer a workspace's conversation list read every conversation file while
// nothing of them is kept (the first list after start: a second or more for a user with ten
// thousand): they run on the blocking pool, so the thread that delivered them (the window's)
// answers other commands meanwhile. Each of them here is held in its answer until a short
// command delivered after it has been answered on the delivering thread; inline, it would hold
// that thread and the short command could not be answered until it gave up.
TEST(Dispatcher, ConversationListsAreReadOffTheDeliveringThread) {
    TempHome home;
    Harness h;
    const std::string ws = "ws-1";
    // Conversations are saved directly below the root that the commands will resolve for
    // themselves, so this has to be taken after the temporary home is in place.
    const fs::path root = resolved_root();
    // The workspace exists as a directory only; no command has created or listed it.
    fs::create_directories(root / "workspaces" / ws);
    constexpr int kConversations = 300;
    for (int i = 0; i < kConversations; ++i) {
        quor_lib::chat::Conversation c;
        c.id = "c-" + std::to_string(i);
        c.workspace_id = ws;
        c.title = "Conversation " + std::to_string(i);
        c.created_at = "2026-03-01T09:00:00+00:00";
        // Gives each conversation its own update time: number 75 gets 10:01:15 and the last one,
        // 299, gets 10:04:59.
        c.updated_at = fmt::format("2026-03-01T10:{:02}:{:02}+00:00", i / 60, i % 60);
        quor_lib::chat::ChatMessage m;
        m.role = quor_lib::chat::read_role("user");
        m.content = "Hello";
        c.messages.push_back(m);
        ASSERT_TRUE(quor_lib::chat::save(root, c).ok());
    }
    struct Case {
        const char* command;
        Json args;
        bool pooled;
        std::optional<std::size_t> listed;  // conversations in the answer, for the lists
    };
    const fs::path exported = home.home() / "c-10.md";
    // The rows build on each other and must stay in this order. Renaming keeps 300 conversations,
    // deleting c-8 leaves 299, and the later rows use conversations that still exist.
    // get_data_root is the counter-example, answered inline.
    const Case cases[] = {
        {"list_conversations", Json{{"workspaceId", ws}}, true, kConversations},
        {"rename_conversation", Json{{"workspaceId", ws}, {"conversationId", "c-7"}, {"title", "Renamed"}}, true,
         kConversations},
        {"delete_conversation", Json{{"workspaceId", ws}, {"conversationId", "c-8"}}, true, kConversations - 1},
        // Those that open one conversation parse a file of up to 64 MiB.
        {"get_conversation", Json{{"workspaceId", ws}, {"conversationId", "c-9"}}, true, std::nullopt},
        {"export_conversation",
         Json{{"workspaceId", ws}, {"conversationId", "c-10"}, {"format", "md"}, {"dest", exported.string()}}, true,
         std::nullopt},
        {"fork_conversation", Json{{"workspaceId", ws}, {"conversationId", "c-11"}, {"upto", 0}}, true, std::nullopt},
        {"get_data_root", Json::object(), false, std::nullopt},
    };
    // The delivering thread, with which the thread of each answer is compared.
    const auto self = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Shared ownership, because a responder on the pool can still be running when a failed
        // ASSERT has already left this function.
        auto short_answered = std::make_shared<std::promise<void>>();
        auto short_done = short_answered->get_future().share();
        struct Seen {
            std::thread::id thread;
            bool after_short = false;
            bool ok = false;
            Json value;
        };
        // Carries the observations out of the responder. They are checked on the test's own
        // thread, where a failure also gets the trace with the command name.
        auto seen = std::make_shared<std::promise<Seen>>();
        auto got = seen->get_future();
        // A pooled answer is held until the short command has been answered (or for 30 s, when
        // that never comes because the answer holds the delivering thread); an inline one only
        // looks.
        const auto hold = c.pooled ? std::chrono::seconds(30) : std::chrono::seconds(0);
        // Both the thread and the order are noted inside the responder, because the thread that
        // calls it is the one the command has kept busy. The wait comes first, so a pooled answer
        // cannot overtake the short command.
        quor_lib::Responder respond = [seen, short_done, hold](bool ok, Json v) {
            bool after = short_done.wait_for(hold) == std::future_status::ready;
            seen->set_value(Seen{std::this_thread::get_id(), after, ok, std::move(v)});
        };
        ASSERT_TRUE(quor_lib::dispatch(h.t.handle, {c.command, c.args, false}, respond));
        // Written through a reference and read right after dispatch returns, so it becomes true
        // only if the short command answered inline, on this thread.
        bool short_inline = false;
        ASSERT_TRUE(quor_lib::dispatch(h.t.handle, {"get_data_root", Json::object(), false}, [&](bool ok, Json) {
            short_inline = ok && std::this_thread::get_id() == self;
        }));
        EXPECT_TRUE(short_inline);
        // Releases the answer held above. Had a pooled command run inline, the first dispatch
        // would have sat out its 30 seconds before this line was reached, and after_short would be
        // false.
        short_answered->set_value();
        // Longer than the 30 seconds of the hold, so an answer that gave up waiting still arrives
        // and is judged by the checks below instead of ending as a timeout.
        ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        Seen s = got.get();
        EXPECT_TRUE(s.ok) << s.value.dump();
        EXPECT_EQ(s.thread != self, c.pooled);
        // The inline command looks without waiting, at a moment when the short one has not even
        // been dispatched, so false is the certain result for it.
        EXPECT_EQ(s.after_short, c.pooled);
        // Renaming and deleting answer with the new list, so their sizes are checked like that of
        // the listing itself.
        if (c.listed) {
            EXPECT_EQ(s.value.size(), *c.listed);
        }
    }
    // What was renamed, deleted, exported and forked on the pool shows afterwards.
    EXPECT_TRUE(fs::exists(exported));
    Answer listed = h.call("list_conversations", Json{{"workspaceId", ws}});
    // 300 saved, one deleted and one added by the fork make 300 again.
    ASSERT_EQ(listed.value.size(), static_cast<std::size_t>(kConversations));
    bool renamed = false;
    for (const auto& m : listed.value) {
        EXPECT_NE(m["id"], "c-8");
        // The flag stays false when c-7 is missing from the list as well as when it still has its
        // old title.
        if (m["id"] == "c-7") renamed = m["title"] == "Renamed";
    }
    EXPECT_TRUE(renamed);
}

TEST(JoinFailure, EachLongCommandHasItsKindAndText) {
    struct Case {
        const char* command;
        const char* code;
        const char* message;
    };
    // Covers the same twelve commands as kLongRunning. Code and wording differ from command to
    // command and do not follow from the name, so a new long command needs its own row.
    const Case cases[] = {
        {"detect_hardware", "HARDWARE", "hardware probe failed: probe task failed: "},
        {"start_engine", "RUNTIME", "runtime error: engine task failed: "},
        {"run_benchmark", "CHAT", "chat error: benchmark task failed: "},
        {"import_ollama", "DOWNLOAD", "download error: import task failed: "},
        {"chat_send", "CHAT", "chat error: chat task failed: "},
        {"regenerate_reply", "CHAT", "chat error: regenerate task failed: "},
        {"edit_and_resend", "CHAT", "chat error: edit task failed: "},
        {"search_conversations", "CHAT", "chat error: search task failed: "},
        {"file_add", "WORKSPACE", "workspace error: import task failed: "},
        {"index_file", "WORKSPACE", "workspace error: index task failed: "},
        {"reindex_file", "WORKSPACE", "workspace error: reindex task failed: "},
        {"upgrade_file_to_graph", "WORKSPACE", "workspace error: graph upgrade failed: "},
    };
    for (const auto& c : cases) {
        std::promise<std::pair<bool, Json>> p;
        // Only the name of the command is real here. The work is replaced by a throw, so the
        // route's error text is tested without hardware, engine or files.
        quor_lib::commands::run_long_task(
            c.command, []() -> quor_lib::Result<Json> { throw std::runtime_error("boom"); },
            [&](bool ok, Json v) {
                p.set_value({ok, std::move(v)});
            });
        auto f = p.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto [ok, v] = f.get();
        EXPECT_FALSE(ok);
        EXPECT_EQ(v["code"], c.code);
        // For detect_hardware the whole message reads "hardware probe failed: probe task failed:
        // task detect_hardware failed: boom".
        EXPECT_EQ(v["message"], std::string(c.message) + "task " + c.command + " failed: boom");
    }
}

namespace {
// In field order: two found, one imported, one already in the library, and one skip reason. The
// test below compares these with the serialized answer.
quor_lib::downloads::ollama::ImportSummary sample_summary() { return {2, 1, 1, {"llama3:8b: blob missing"}}; }
// Replaces the import step alone, while the bookkeeping of the operation and the wrapper of long
// commands stay real. A throw from the given function therefore takes the same way as a fault in a
// real import.
Answer run_import(Harness& h, quor_lib::OllamaImportFn import) {
    return h.run_long("import_ollama",
                      [&]() { return quor_lib::import_ollama_with(h.t.handle, h.state<Ops>(), import); });
}
}  // namespace

TEST(ImportOllama, AnUnexpectedFaultEndsTheOperationSoTheNextImportRuns) {
    Harness h;
    // The function throws instead of returning an error, so the operation has to be ended on the
    // exception path too.
    Answer crashed =
        run_import(h, [](const std::filesystem::path&) -> quor_lib::Result<quor_lib::downloads::ollama::ImportSummary> {
            throw std::runtime_error("store vanished");
        });
    // One text for both places: the answer to the caller and the error kept with the operation.
    const std::string msg = "download error: import task failed: task import_ollama failed: store vanished";
    EXPECT_EQ(crashed.value, J((R"({"code":"DOWNLOAD","message":")" + msg + "\"}").c_str()));
    auto ops = h.state<Ops>().snapshot();
    ASSERT_EQ(ops.size(), 1u);
    // An operation left in the Running state would block its id and get the next import refused as
    // already running.
    EXPECT_EQ(ops[0].state, quor_lib::ops::OpState::Failed);
    EXPECT_EQ(ops[0].error, msg);

    Answer next =
        run_import(h, [](const std::filesystem::path&) -> quor_lib::Result<quor_lib::downloads::ollama::ImportSummary> {
            return sample_summary();
        });
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(quor_lib::json::dump_compact(next.value),
              R"({"found":2,"imported":1,"alreadyInLibrary":1,"skipped":["llama3:8b: blob missing"]})");
    // Success removes the operation, and the failed entry of the first attempt, which had the same
    // id, is gone with it.
    EXPECT_TRUE(h.state<Ops>().snapshot().empty());
}

TEST(ImportOllama, ASecondImportWhileOneRunsIsRefused) {
    Harness h;
    // Occupies the id that the import command uses, which looks to the command like an import in
    // progress.
    auto token =
        h.state<Ops>().begin(h.t.handle, "import:ollama", OpKind::Import, "Import from Ollama", false, std::nullopt);
    ASSERT_TRUE(token);
    bool ran = false;
    Answer a = run_import(
        h, [&](const std::filesystem::path&) -> quor_lib::Result<quor_lib::downloads::ollama::ImportSummary> {
            ran = true;
            return sample_summary();
        });
    // The refusal comes before the import function is called, not after its work has been done.
    EXPECT_FALSE(ran);
    EXPECT_EQ(a.value, J(R"({"code":"DOWNLOAD","message":"download error: import already running"})"));
    // The refused call must not fail or finish the operation it ran into, which belongs to the
    // other import.
    EXPECT_EQ(h.state<Ops>().snapshot().at(0).state, quor_lib::ops::OpState::Running);
}

TEST(ImportOllama, AnImportErrorFailsTheOperationWithItsDisplayText) {
    Harness h;
    Answer a =
        run_import(h, [](const std::filesystem::path&) -> quor_lib::Result<quor_lib::downloads::ollama::ImportSummary> {
            // Returned, not thrown: the answer stays as it is, without the "import task failed"
            // that a thrown fault gets.
            return quor_lib::QuorError::download("invalid sha256: xyz");
        });
    EXPECT_EQ(a.value, J(R"({"code":"DOWNLOAD","message":"download error: invalid sha256: xyz"})"));
    auto ops = h.state<Ops>().snapshot();
    ASSERT_EQ(ops.size(), 1u);
    // The operation keeps the full display text including its "download error: " prefix, not just
    // the reason passed in.
    EXPECT_EQ(ops[0].error, "download error: invalid sha256: xyz");
    EXPECT_FALSE(ops[0].cancellable);
    // The events: begun running, then failed.
    auto events = h.t.sink->named("ops://changed");
    // The payload is an array of operations, of which the import is the only one, so index 0 is
    // its state at each event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload[0]["state"], "running");
    EXPECT_EQ(events[1].payload[0]["state"], "failed");
}

TEST(OperationCommands, CancelsBuildTheirIdsFromLowerCasedKeys) {
    Harness h;
    Ops& ops = h.state<Ops>();
    // Ids are a prefix plus a key: "dl:" and the hash, "gen:" and the conversation id. The value
    // from begin leads to the cancel flag, which the commands below are expected to raise.
    auto dl = ops.begin(h.t.handle, "dl:" + kSha, OpKind::Download, "Download · m.gguf", true, std::nullopt);
    auto gen = ops.begin(h.t.handle, "gen:conv-1", OpKind::Generation, "Generating · t", true, std::nullopt);
    // Drops the events of the two begins, so the empty sink further down speaks for the cancels
    // alone.
    h.t.sink->clear();
    std::string upper = kSha;
    // The cast to unsigned char is required: toupper has undefined behaviour for a negative value
    // other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The operation was stored with the lower-case hash, so the upper-case key finds it only if
    // the command folds it before building the id.
    EXPECT_EQ(h.call("cancel_download", {{"sha256", upper}}).value, Json(nullptr));
    EXPECT_TRUE((*dl)->load());
    // Cancelling one operation leaves the flag of the other down.
    EXPECT_FALSE((*gen)->load());
    EXPECT_EQ(h.call("cancel_generation", {{"conversationId", "conv-1"}}).value, Json(nullptr));
    EXPECT_TRUE((*gen)->load());
    // Unknown ids change nothing and answer null; no event for any cancel.
    EXPECT_EQ(h.call("cancel_download", {{"sha256", "ff"}}).value, Json(nullptr));
    EXPECT_EQ(h.call("cancel_operation", {{"id", "nothing"}}).value, Json(nullptr));
    EXPECT_TRUE(h.t.sink->events().empty());
    // A cancel only raises a flag. The entries stay listed until whoever runs the operation ends
    // it.
    EXPECT_EQ(ops.snapshot().size(), 2u);
}

TEST(OperationCommands, CancelOperationStopsTheEngineForEngineOperations) {
    Harness h;
    Ops& ops = h.state<Ops>();
    auto engine = ops.begin(h.t.handle, "engine", OpKind::Engine, "Engine", true, std::nullopt);
    auto dl = ops.begin(h.t.handle, "dl:a", OpKind::Download, "Download · a", true, std::nullopt);
    h.t.sink->clear();
    EXPECT_EQ(h.call("cancel_operation", {{"id", "engine"}}).value, Json(nullptr));
    EXPECT_FALSE((*engine)->load());
    auto events = h.t.sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "runtime://server");
    EXPECT_EQ(events[0].payload["phase"], "stopped");

    h.t.sink->clear();
    EXPECT_EQ(h.call("cancel_operation", {{"id", "dl:a"}}).value, Json(nullptr));
    // Any other kind takes the ordinary way, with the flag raised and no event, and the engine is
    // left alone.
    EXPECT_TRUE((*dl)->load());
    EXPECT_TRUE(h.t.sink->events().empty());
    EXPECT_EQ(ops.snapshot().size(), 2u);
}

TEST(OperationCommands, ListDismissAndRetry) {
    Harness h;
    Ops& ops = h.state<Ops>();
    // This operation has retry data, the catalog entry and its quantization. The benchmark below
    // has none, which makes the pair a test of both branches of retry_operation.
    ops.begin(h.t.handle, "dl:a", OpKind::Download, "Download · a.gguf", true, quor_lib::ops::OpRetry{"qwen", "Q4"});
    ops.failed(h.t.handle, "dl:a", "download error: net");
    ops.begin(h.t.handle, "benchmark", OpKind::Benchmark, "Benchmarking m", true, std::nullopt);
    ops.failed(h.t.handle, "benchmark", "chat error: x");

    Answer listed = h.call("list_operations");
    EXPECT_EQ(listed.value, quor_lib::ops::to_json(ops.snapshot()));
    ASSERT_EQ(listed.value.size(), 2u);

    // An unknown id and a known operation without retry data are answered alike, so the caller
    // cannot tell them apart.
    const Json no_retry = J(R"({"code":"CHAT","message":"chat error: this operation has no retry"})");
    EXPECT_EQ(h.call("retry_operation", {{"id", "none"}}).value, no_retry);
    EXPECT_EQ(h.call("retry_operation", {{"id", "benchmark"}}).value, no_retry);
    // A refused retry dismisses nothing; both failed entries are still there.
    EXPECT_EQ(ops.snapshot().size(), 2u);

    // A failed download is dismissed and started again (the catalog has no entry "qwen", so the
    // start answers its own error).
    h.t.sink->clear();
    Answer retried = h.call("retry_operation", {{"id", "dl:a"}});
    EXPECT_EQ(retried.value, J(R"({"code":"DOWNLOAD","message":"download error: unknown model: qwen"})"));
    EXPECT_EQ(ops.kind_of("dl:a"), std::nullopt);
    // The single change is the dismissal. The start fails at the catalog lookup, before it has
    // begun a new operation.
    EXPECT_EQ(h.t.sink->named("ops://changed").size(), 1u);

    EXPECT_EQ(h.call("dismiss_operation", {{"id", "benchmark"}}).value, Json(nullptr));
    EXPECT_EQ(h.call("list_operations").value, Json::array());
}

TEST(EngineCommands, StopEngineReportsTheStoppedStateAndApiInfoDescribesTheEngine) {
    Harness h;
    h.t.sink->clear();
    // Nothing is loaded, yet stopping succeeds and still announces the stopped state.
    EXPECT_EQ(h.call("stop_engine").value, Json(nullptr));
    auto events = h.t.sink->named("runtime://server");
    ASSERT_EQ(events.size(), 1u);
    // Compared as compact text rather than as JSON values, so the order of the keys and the
    // explicit nulls are pinned too.
    EXPECT_EQ(quor_lib::json::dump_compact(events[0].payload),
              R"({"phase":"stopped","modelSha":null,"modelName":null,"port":null,"backend":null,)"
              R"("gpuActive":false,"vramAtLoadBytes":null,"detail":"no model loaded"})");
    EXPECT_EQ(quor_lib::json::dump_compact(h.call("get_api_info").value),
              R"({"expose":false,"running":false,"baseUrl":"http://localhost:11434","apiKey":"","modelName":null})");

    // hold records a server as loaded without starting a process, which lets the address rules be
    // tested alone. Each later hold replaces the record. The result is discarded, since only the
    // held record matters here.
    auto& llm = h.state<quor_lib::runtime::Llm>();
    (void)llm.hold(
        quor_lib::runtime::LlmServer{quor_lib::runtime::Backend::Metal, kSha, "Qwen 7B", std::nullopt, 5555, true});
    EXPECT_EQ(quor_lib::json::dump_compact(h.call("get_api_info").value),
              R"({"expose":false,"running":true,"baseUrl":"http://127.0.0.1:5555","apiKey":"","modelName":"Qwen 7B"})");
    (void)llm.hold(quor_lib::runtime::LlmServer{quor_lib::runtime::Backend::Metal, kSha, "Qwen 7B", std::nullopt,
                                                std::nullopt, true});
    // Without a port in the record the address falls back to 8080, still on 127.0.0.1.
    EXPECT_EQ(h.call("get_api_info").value["baseUrl"], "http://127.0.0.1:8080");
    (void)llm.hold(
        quor_lib::runtime::LlmServer{quor_lib::runtime::Backend::Ollama, kSha, "qwen", std::nullopt, 11434, true});
    EXPECT_EQ(h.call("get_api_info").value["baseUrl"], "http://localhost:11434");
    // The status is derived from the same held record: the backend in lower case, the port as a
    // number, the last field as gpuActive, and the absent memory figure as null.
    EXPECT_EQ(
        quor_lib::json::dump_compact(quor_lib::runtime::to_json(quor_lib::runtime::status(llm))),
        R"({"phase":"ready","modelSha":")" + kSha +
            R"(","modelName":"qwen","port":11434,"backend":"ollama","gpuActive":true,"vramAtLoadBytes":null,"detail":""})");
    h.call("stop_engine");
    // Stopping also drops the held record, so get_api_info has no server left to describe.
    EXPECT_FALSE(llm.held().has_value());
}

TEST(Dispatcher, BuiltLongServicesAnswerWithTheirOwnErrors) {
    // An empty home is what makes both rows fail as expected: it holds neither a workspace nor a
    // model.
    TempHome home;
    Harness h;
    struct Case {
        const char* command;
        const char* args;
        const char* message;
    };
    // The arguments of both rows are complete and well typed, so each message has to come from the
    // service behind the command and not from the argument check.
    const Case cases[] = {
        // A workspace that is not listed refuses the message before anything is saved.
        {"chat_send", R"({"workspaceId": "w", "message": "hi"})", "chat error: workspace not found"},
        // A model the library does not hold fails the benchmark's first prompt.
        {"run_benchmark", R"({"modelSha": "ab", "modelName": "m"})", "chat error: model not in library"},
    };
    for (const auto& c : cases) {
        Answer a = h.call(c.command, J(c.args));
        EXPECT_FALSE(a.ok) << c.command;
        // Refused arguments are answered with a plain string, in which code and message cannot be
        // looked up. Stopping here reports such an answer in readable form instead of failing on
        // the lookup.
        ASSERT_TRUE(a.value.is_object()) << c.command << ": " << a.value.dump();
        EXPECT_EQ(a.value["code"], "CHAT") << c.command;
        EXPECT_EQ(a.value["message"], c.message) << c.command;
    }
}
