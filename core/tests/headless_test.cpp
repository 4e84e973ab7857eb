/*
 * Runs the headless driver as a child process on a file of JSON command lines and checks its exit
 * status, its output and what it leaves on disk. Each test sets up a temporary home first, because
 * the driver finds its data root through the environment it inherits; a changed variable such as
 * PATH must be set before the run and put back after it. run_headless waits for the child to end
 * and sorts its output into a Session, with answers grouped by id and events in the order written.
 * Answers of background commands may overtake each other, so order is compared only where a test
 * depends on it.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "chat/records.hpp"
#include "chat/store.hpp"
#include "ragstore/index/db.hpp"
#include "ragstore/index/documents.hpp"
#include "ragstore/pipeline/pipeline.hpp"
#include "shell/ipc.hpp"
#include "shell/single_instance.hpp"
#include "support/desktop.hpp"
#include "support/dispatch_harness.hpp"

using namespace quor_test;
using quor_lib::json::Json;

namespace {

// The status is what std::system returns, a wait status and not the bare exit code: on Linux an
// exit with 1 appears as 256. The tests therefore only tell zero from non-zero. Answers and events
// are two views of the same lines, whose full order only `lines` keeps.
struct Session {
    int status = -1;
    std::string err;                            // standard error
    std::vector<std::string> lines;             // every line written on standard output
    // A list per id makes a doubled answer visible. Looking up an id that never came creates an
    // empty list, so the size has to be checked before the first element is used.
    std::map<long, std::vector<Json>> answers;  // by id
    std::vector<Json> events;
};

// Runs the driver over the given input lines with the current environment (a temporary
// HOME), bounded by `timeout`.
Session run_headless(const TempHome& home, const std::vector<std::string>& input) {
    // A second run in the same home reuses these three names and replaces the earlier contents, so
    // a Session keeps its own copies of what was read.
    fs::path in = home.home() / "headless.in";
    fs::path out = home.home() / "headless.out";
    fs::path err = home.home() / "headless.err";
    std::string text;
    // The driver reads by line, so every entry needs its newline; an empty entry becomes a blank
    // line, which the driver skips without an answer.
    for (const auto& l : input) text += l + "\n";
    write_text(in, text);
    // The single quotes keep a path with spaces in one piece. When the 60 seconds run out, timeout
    // ends the driver and exits with 124, so a hang shows up as a non-zero status and does not
    // block the tests.
    std::string cmd = std::string("timeout 60 '") + QUOR_HEADLESS_PATH + "' < '" + in.string() + "' > '" +
                      out.string() + "' 2> '" + err.string() + "'";
    Session s;
    // Returns only after the driver has ended, so both output files are complete when they are
    // read below.
    s.status = std::system(cmd.c_str());
    s.err = read_text(err);
    std::istringstream lines(read_text(out));
    std::string line;
    while (std::getline(lines, line)) {
        s.lines.push_back(line);
        // Every line on standard output has to be JSON, which holds because the driver sends its
        // log to the file only.
        Json j = Json::parse(line);
        if (j.contains("event")) {
            s.events.push_back(j);
        } else {
            // Answers whose id is a string or null share the key -1, so no test may use -1 as an
            // id of its own.
            s.answers[j["id"].is_number() ? j["id"].get<long>() : -1].push_back(j);
        }
    }
    return s;
}

}  // namespace

TEST(Headless, AnswersEachLineAsOneJsonLine) {
    TempHome home;
    // The lines differ in form on purpose: id 2 has no args, the name in id 3 ends in a space, id
    // 6 claims a bytes payload, id 7 passes an array, and one line is blank. Eight commands give
    // eight answers, and the two engine events make ten lines.
    Session s = run_headless(home, {
                                       R"({"id":1,"cmd":"list_operations","args":{}})",
                                       R"({"id":2,"cmd":"stop_engine"})",
                                       R"({"id":3,"cmd":"list_operations ","args":{}})",
                                       R"({"id":4,"cmd":"get_metrics_history","args":{"limit":-1}})",
                                       R"({"id":5,"cmd":"set_metrics_share","args":{"share":true}})",
                                       R"({"id":6,"cmd":"get_metrics_history","raw":true})",
                                       R"({"id":7,"cmd":"get_ollama_status","args":[]})",
                                       "",
                                       R"({"id":8,"cmd":"get_data_root"})",
                                   });
    EXPECT_EQ(s.status, 0);
    // The stopped event stands before the answer to id 2 because the command emits it before it
    // answers. In the answer to id 3 the two spaces before "not found" are right: the trailing one
    // belongs to the name.
    std::vector<std::string> want = {
        R"({"id":1,"ok":[]})",
        R"({"event":"runtime://server","payload":{"phase":"stopped","modelSha":null,"modelName":null,"port":null,"backend":null,"gpuActive":false,"vramAtLoadBytes":null,"detail":"no model loaded"}})",
        R"({"id":2,"ok":null})",
        R"({"id":3,"err":"Command list_operations  not found"})",
        R"({"id":4,"err":"invalid args `limit` for command `get_metrics_history`: invalid value: integer `-1`, expected u64"})",
        R"({"id":5,"ok":{"schema":1,"share":true}})",
        R"({"id":6,"err":"invalid args `limit` for command `get_metrics_history`: command get_metrics_history expected a value for key limit but the IPC call used a bytes payload"})",
        R"({"id":7,"ok":{"available":false,"root":null,"modelCount":0,"service":null}})",
        R"({"id":8,"ok":")" + home.data_root().string() + R"("})",
        // At the end of the input the driver stops the engine as the application does at exit.
        R"({"event":"runtime://server","payload":{"phase":"stopped","modelSha":null,"modelName":null,"port":null,"backend":null,"gpuActive":false,"vramAtLoadBytes":null,"detail":"no model loaded"}})",
    };
    // Commands run on the blocking pool (the journal's reads, the Ollama status) answer in their
    // own time; everything else in order, and the end of the input last.
    EXPECT_THAT(s.lines, ::testing::UnorderedElementsAreArray(want));
    // Fatal, because the comparison above does not stop the test and the lines below take the last
    // element and the first three.
    ASSERT_EQ(s.lines.size(), want.size());
    // The driver waits for all pending answers before it runs the exit step, so that step's event
    // cannot come before any of them.
    EXPECT_EQ(s.lines.back(), want.back());
    // These are the list answer, the engine event and the stop answer, all written before the
    // first background command is even read.
    EXPECT_EQ(std::vector<std::string>(s.lines.begin(), s.lines.begin() + 3),
              std::vector<std::string>(want.begin(), want.begin() + 3));
    // The answer to id 5 could come from memory alone; the file shows that the setting reached the
    // disk.
    EXPECT_TRUE(fs::exists(home.data_root() / "metrics" / "settings.json"));
}

TEST(Headless, WaitsForLongRunningAnswersBeforeItExits) {
    TempHome home;
    // The edit between the two imports has a fractional index, so it is refused while its
    // arguments are decoded and never reaches a conversation.
    Session s = run_headless(
        home,
        {
            R"({"id":1,"cmd":"import_ollama","args":{}})",
            R"({"id":2,"cmd":"edit_and_resend","args":{"workspaceId":"w","conversationId":"c","messageIndex":1.5,"content":"x"}})",
            R"({"id":3,"cmd":"import_ollama"})",
        });
    EXPECT_EQ(s.status, 0);
    ASSERT_EQ(s.answers[2].size(), 1u);
    EXPECT_EQ(
        s.answers[2][0]["err"],
        "invalid args `messageIndex` for command `edit_and_resend`: invalid type: floating point `1.5`, expected u64");
    // Two imports (no Ollama store here): each answers once, and each run ended its operation
    // (the second was either refused while the first ran, or ran after the first had finished).
    for (long id : {1L, 3L}) {
        // Checked for each import, since a lost answer would leave nothing to index on the next
        // line.
        ASSERT_EQ(s.answers[id].size(), 1u);
        const Json& a = s.answers[id][0];
        if (a.contains("ok")) {
            // With no store to read, an import still succeeds and reports zeros, not an error.
            EXPECT_EQ(a["ok"], Json::parse(R"({"found":0,"imported":0,"alreadyInLibrary":0,"skipped":[]})"));
        } else {
            EXPECT_EQ(a["err"]["message"], "download error: import already running") << a.dump();
        }
    }
    // The last operations event (before the exit's engine event) lists nothing running.
    ASSERT_GE(s.events.size(), 2u);
    // Counts back from the end: the last event is the engine's from the exit step, the one before
    // it the final list of operations. The size check above keeps the unsigned subtraction from
    // wrapping.
    const Json& ops = s.events[s.events.size() - 2];
    EXPECT_EQ(ops["event"], "ops://changed");
    EXPECT_EQ(ops["payload"], Json::array());
    EXPECT_EQ(s.events.back()["event"], "runtime://server");
}

TEST(Headless, AnswersAllSixtyFourCommands) {
    TempHome home;
    // Has the 64 hex digits of a SHA-256 digest, so it passes as an argument, but nothing in the
    // fresh data root carries it.
    const std::string sha(64, 'a');
    // Valid arguments for every command.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"list_workspaces", "{}"},
        {"create_workspace", R"({"name":"Notes","purpose":"p","accentHue":400,"glyph":"N","templateId":null})"},
        {"activate_workspace", R"({"id":"x"})"},
        {"delete_workspace", R"({"id":"x"})"},
        {"set_workspace_model", R"({"id":"x","sha256":null})"},
        {"set_workspace_system_prompt", R"({"id":"x","prompt":"be brief"})"},
        {"set_workspace_rag", R"({"workspaceId":"x","on":false})"},
        {"workspace_attach_file", R"({"workspaceId":"x","sha256":")" + sha + R"("})"},
        {"workspace_detach_file", R"({"workspaceId":"x","sha256":")" + sha + R"("})"},
        {"get_data_root", "{}"},
        {"reveal_data_root", "{}"},
        {"get_preferences", "{}"},
        {"set_accent", R"({"accent":"teal"})"},
        {"set_preferences", R"({"prefs":{"accent":"teal"}})"},
        {"get_coach_state", "{}"},
        {"coach_mark_seen", R"({"id":"intro"})"},
        {"coach_reset", "{}"},
        {"get_curated_prompts", "{}"},
        {"list_user_prompts", "{}"},
        {"save_user_prompt", R"({"id":null,"title":"t","category":"c","body":"b"})"},
        {"delete_user_prompt", R"({"id":"p"})"},
        {"get_templates", "{}"},
        {"detect_hardware", "{}"},
        {"get_model_catalog", "{}"},
        {"get_recommendations", std::string(R"({"report":)") + kSampleReport + "}"},
        {"list_library", "{}"},
        {"start_download", R"({"entryId":"e","quant":"Q4_K_M"})"},
        {"cancel_download", R"({"sha256":")" + sha + R"("})"},
        {"delete_model", R"({"sha256":")" + sha + R"("})"},
        {"get_ollama_status", "{}"},
        {"import_ollama", "{}"},
        {"start_engine", R"({"workspaceId":"x"})"},
        {"stop_engine", "{}"},
        {"get_api_info", "{}"},
        {"chat_send", R"({"workspaceId":"x","conversationId":null,"message":"hi"})"},
        {"regenerate_reply", R"({"workspaceId":"x","conversationId":"c"})"},
        {"edit_and_resend", R"({"workspaceId":"x","conversationId":"c","messageIndex":0,"content":"hi"})"},
        {"search_conversations", R"({"workspaceId":"x","query":"q"})"},
        {"list_conversations", R"({"workspaceId":"x"})"},
        {"get_conversation", R"({"workspaceId":"x","conversationId":"c"})"},
        {"delete_conversation", R"({"workspaceId":"x","conversationId":"c"})"},
        {"rename_conversation", R"({"workspaceId":"x","conversationId":"c","title":"t"})"},
        {"export_conversation", R"({"workspaceId":"x","conversationId":"c","format":"json","dest":"/tmp/x"})"},
        {"fork_conversation", R"({"workspaceId":"x","conversationId":"c","upto":0})"},
        {"cancel_generation", R"({"conversationId":"c"})"},
        {"list_operations", "{}"},
        {"cancel_operation", R"({"id":"dl:x"})"},
        {"dismiss_operation", R"({"id":"dl:x"})"},
        {"retry_operation", R"({"id":"dl:x"})"},
        {"file_add", R"({"path":"/tmp/none.txt"})"},
        {"index_file", R"({"sha256":")" + sha + R"("})"},
        {"reindex_file", R"({"sha256":")" + sha + R"("})"},
        {"upgrade_file_to_graph", R"({"sha256":")" + sha + R"("})"},
        {"file_list", "{}"},
        {"file_remove", R"({"sha256":")" + sha + R"("})"},
        {"file_reveal", R"({"sha256":")" + sha + R"("})"},
        {"file_index_report", R"({"sha256":")" + sha + R"("})"},
        {"file_set_tier", R"({"sha256":")" + sha + R"(","tier":"graph"})"},
        {"run_benchmark", R"({"modelSha":")" + sha + R"(","modelName":"m"})"},
        {"list_benchmarks", "{}"},
        {"get_metrics_settings", "{}"},
        {"set_metrics_share", R"({"share":false})"},
        {"get_metrics_history", R"({"limit":10})"},
        {"get_metrics_sample", "{}"},
    };
    // The number is tied to the table and to the test's name; a new command needs a row above and
    // a new count here.
    ASSERT_EQ(calls.size(), 64u);
    // reveal_data_root must not open a real file manager.
    fs::create_directories(home.home() / "bin");
    write_text(home.home() / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(home.home() / "bin" / "xdg-open", fs::perms::owner_all);
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    std::string old_path = std::getenv("PATH");
    setenv("PATH", ((home.home() / "bin").string() + ":" + old_path).c_str(), 1);

    std::vector<std::string> input;
    for (size_t i = 0; i < calls.size(); ++i) {
        // The row number serves as the id, so answer 9 belongs to row 9, get_data_root. The
        // arguments are pasted in as they are and must already be JSON.
        input.push_back(R"({"id":)" + std::to_string(i) + R"(,"cmd":")" + calls[i].first + R"(","args":)" +
                        calls[i].second + "}");
    }
    Session s = run_headless(home, input);
    // Put back before the first check, since a fatal one would leave the function early with the
    // changed PATH in place for later tests.
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(s.status, 0);
    for (size_t i = 0; i < calls.size(); ++i) {
        const auto& got = s.answers[static_cast<long>(i)];
        // Exactly one answer per command: none lost at exit, none given twice.
        ASSERT_EQ(got.size(), 1u) << calls[i].first;
        const Json& a = got[0];
        // A success passes whatever its value; this test is about reaching each command with
        // arguments it can decode.
        if (a.contains("ok")) continue;
        // Failures are error objects, never refusals: every argument above is valid.
        ASSERT_TRUE(a["err"].is_object()) << calls[i].first << ": " << a.dump();
        std::string message = a["err"]["message"];
        // Errors the built commands answer for these arguments.
        bool expected_error =
            message == "chat error: this operation has no retry" || message == "download error: unknown model: e" ||
            message == "chat error: workspace x not found" || message == "chat error: workspace not found" ||
            message == "chat error: no model selected for this workspace" ||
            message == "chat error: model not in library" || message.rfind("workspace error: ", 0) == 0;
        // All messages but one kind are compared whole. For workspace errors the prefix is enough:
        // rfind with position 0 matches only at the start of the text.
        EXPECT_TRUE(expected_error) << calls[i].first << ": " << message;
    }
}

// The position of the answer to `id` among the driver's output lines, or -1.
static long answer_position(const Session& s, long id) {
    // Goes back to the raw lines because the grouping by id has lost how answers stood to each
    // other. Each call parses the lines again up to the match.
    for (std::size_t k = 0; k < s.lines.size(); ++k) {
        Json j = Json::parse(s.lines[k]);
        // Events have no id, so the key is tested before it is read.
        if (j.contains("id") && j["id"] == id) return static_cast<long>(k);
    }
    // Smaller than any real position, so an order comparison alone does not prove that an answer
    // arrived.
    return -1;
}

// Opening a conversation parses a file of up to 64 MiB: off the thread that delivered the
// command, which meanwhile answers the command sent right behind it.
TEST(Headless, ACommandBehindOpeningALargeConversationIsAnsweredFirst) {
    TempHome home;
    const std::string ws = "ws-big";
    fs::create_directories(home.data_root() / "workspaces" / ws);
    quor_lib::chat::Conversation c;
    c.id = "big";
    c.workspace_id = ws;
    c.title = "Big";
    c.created_at = c.updated_at = "2026-03-01T09:00:00+00:00";
    // 1,000 messages of 20,000 characters make about 20,000,000 bytes, well under the 64 MiB
    // (67,108,864 bytes) that a conversation may have, yet enough parsing for the next command to
    // overtake.
    const std::string text(20'000, 'x');
    for (int k = 0; k < 1'000; ++k) {  // about 20 MB
        quor_lib::chat::ChatMessage m;
        m.role = quor_lib::chat::read_role(k % 2 == 0 ? "user" : "assistant");
        m.content = text;
        c.messages.push_back(std::move(m));
    }
    // Saved through the library, so the file has the place and form that the driver reads, and
    // before the driver starts.
    ASSERT_TRUE(quor_lib::chat::save(home.data_root(), c).ok());
    Session s = run_headless(
        home, {
                  R"({"id":1,"cmd":"get_conversation","args":{"workspaceId":"ws-big","conversationId":"big"}})",
                  R"({"id":2,"cmd":"get_data_root"})",
              });
    EXPECT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(s.answers[1].size(), 1u);
    // All messages must be there: a quick failure or a shortened conversation would not test the
    // order.
    EXPECT_EQ(s.answers[1][0]["ok"]["messages"].size(), 1'000u);
    EXPECT_EQ(s.answers[2][0]["ok"], Json(home.data_root().string()));
    // Id 1 was sent first, so the reversed order shows that its work did not hold up the reading
    // of the next line.
    EXPECT_LT(answer_position(s, 2), answer_position(s, 1));
}

// A reveal waits for the opener's outcome on the pool: one that searches for a while and then
// fails (1.7 s) is reported with its reason, one that succeeds as a success; the command sent
// behind it is answered first either way.
TEST(Headless, ARevealReportsTheOpenersOutcomeWhenItComes) {
    // The script is the body only; the shell line is put in front when the file is written.
    struct Case {
        const char* name;
        const char* script;
        bool ok;
    };
    // The failing script writes its first argument, the folder to open, to standard error and
    // exits with 3. The check below looks for that text in the answer, so the reason has to travel
    // from the opener to the page.
    const Case cases[] = {
        {"fails late", "sleep 1.7\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n", false},
        {"succeeds late", "sleep 1.7\nexit 0\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so neither the script nor the data root carries over.
        TempHome home;
        const fs::path bin = home.home() / "bin";
        fs::create_directories(bin);
        write_text(bin / "xdg-open", std::string("#!/bin/sh\n") + c.script);
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        const std::string old_path = std::getenv("PATH");
        setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
        Session s = run_headless(home, {R"({"id":1,"cmd":"reveal_data_root"})", R"({"id":2,"cmd":"get_data_root"})"});
        setenv("PATH", old_path.c_str(), 1);
        EXPECT_EQ(s.status, 0) << s.err;
        ASSERT_EQ(s.answers[1].size(), 1u);
        const Json& a = s.answers[1][0];
        if (c.ok) {
            // Compares the whole line: success is an `ok` key that is present and null, not a
            // missing one.
            EXPECT_EQ(a, Json({{"id", 1}, {"ok", nullptr}}));
        } else {
            const std::string dir = home.data_root().string();
            // The folder appears twice: once from the application's own sentence and once from the
            // script's `$1`, which also proves that the right path was passed.
            EXPECT_EQ(a["err"], Json({{"code", "IO"},
                                      {"message", "filesystem error: could not open " + dir +
                                                      " in the file manager: xdg-open: no method available for "
                                                      "opening '" +
                                                      dir + "'"}}));
        }
        // The opener sleeps 1.7 seconds, so this order fails if the reading thread waits for it.
        EXPECT_LT(answer_position(s, 2), answer_position(s, 1));
    }
}

TEST(Headless, ALineOverTheLimitIsRefusedAndTheNextOneStillAnswered) {
    TempHome home;
    // The body alone is as long as the limit, 16777216 bytes, so the JSON around it takes the line
    // over. The driver keeps one byte more than the limit and drops the rest up to the newline,
    // which lets the next line start clean.
    std::string huge = R"({"id":1,"cmd":"save_user_prompt","args":{"id":null,"title":"t","category":"c","body":")" +
                       std::string(quor_lib::shell::kMaxMessageBytes, 'x') + R"("}})";
    Session s = run_headless(home, {huge, R"({"id":2,"cmd":"list_user_prompts"})"});
    EXPECT_EQ(s.status, 0);
    // The kept part is cut off in the middle of a string and is not complete JSON, yet the refusal
    // still carries id 1 from its beginning.
    ASSERT_EQ(s.answers[1].size(), 1u);
    EXPECT_EQ(s.answers[1][0]["err"], "invalid IPC message: more than 16777216 bytes (16 MiB)");
    ASSERT_EQ(s.answers[2].size(), 1u);
    EXPECT_EQ(s.answers[2][0]["ok"], Json::array());  // nothing of the refused line was stored
}

TEST(Headless, ALineNestedPastTheLimitIsRefusedUnderItsId) {
    TempHome home;
    // The brackets balance, so the text is well-formed and only its depth is a reason to refuse
    // it.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // The id stands before the deep value, then after it as a string, then inside args where it
    // does not count. The fourth line is ordinary and shows that the driver goes on.
    Session s = run_headless(home, {
                                       R"({"id":1,"cmd":"get_metrics_history","args":{"limit":)" + deep + "}}",
                                       R"({"cmd":"list_user_prompts","args":)" + deep + R"(,"id":"second"})",
                                       R"({"args":{"id":3,"x":)" + deep + R"(},"cmd":"list_user_prompts"})",
                                       R"({"id":4,"cmd":"list_user_prompts"})",
                                   });
    EXPECT_EQ(s.status, 0);
    ASSERT_EQ(s.answers[1].size(), 1u);
    // Only the start of the message is compared; what follows it is left open.
    EXPECT_EQ(s.answers[1][0]["err"].get<std::string>().rfind("invalid IPC message: recursion limit exceeded", 0), 0u)
        << s.answers[1][0].dump();
    // The id is read wherever it stands at the top level, and only there.
    bool second = false;
    // Two refusals share the key -1, and the search does not rely on which of them came first.
    for (const auto& line : s.answers[-1]) {
        if (line["id"] == "second") second = true;
    }
    EXPECT_TRUE(second);
    // The 3 inside args is an argument, not the line's id, so no answer may carry it.
    EXPECT_TRUE(s.answers[3].empty());
    EXPECT_EQ(s.answers[-1].size(), 2u);  // "second", and the one whose id is out of reach (null)
    ASSERT_EQ(s.answers[4].size(), 1u);
    EXPECT_EQ(s.answers[4][0]["ok"], Json::array());
}

TEST(Headless, ADataRootInUseStopsTheDriverAtOnce) {
    TempHome home;
    // Both folders are made before anyone takes a lock, since no driver has run here that could
    // have created them.
    fs::create_directories(home.data_root());
    fs::create_directories(home.home() / "run");
    // This command writes a settings file, so a missing file later proves that the refused driver
    // did not carry it out.
    const std::vector<std::string> input = {R"({"id":1,"cmd":"set_metrics_share","args":{"share":true}})"};
    struct Holder {
        const char* who;
        std::function<std::function<void()>()> hold;  // takes the lock; returns its release
    };
    // The lock is held in two ways: by the application's instance guard inside this test process,
    // and by a real second driver.
    const Holder holders[] = {
        {"the application",
         [&] {
             auto paths = quor_lib::shell::guard_paths("com.quor.app", home.data_root(), home.home() / "run");
             // Kept in a shared_ptr because std::function needs a copyable callable: the release
             // captures the pointer, and the guard lives until it is called.
             auto app = std::make_shared<quor_lib::shell::InstanceGuard::Acquired>(
                 quor_lib::shell::InstanceGuard::acquire(paths, {}, "/", nullptr, std::chrono::seconds(1)));
             EXPECT_EQ(app->outcome, quor_lib::shell::InstanceGuard::Outcome::Primary);
             return std::function<void()>([app] { app->guard.reset(); });
         }},
        {"another driver",
         [&] {
             // A driver that waits on its input until the test lets it go.
             std::string fifo = (home.home() / "hold.fifo").string();
             // A pipe lets the test decide when the other driver's input ends; a plain file would
             // be at its end at once and the driver would leave.
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             // The trailing & puts the driver in the background so that std::system returns. Its
             // output is discarded because only its lock matters.
             std::string cmd = std::string("'") + QUOR_HEADLESS_PATH + "' < '" + fifo + "' > /dev/null 2>&1 &";
             EXPECT_EQ(std::system(cmd.c_str()), 0);
             // Nothing is ever written to the pipe. As long as this end stays open, the driver
             // waits in its read and keeps the lock.
             int fd = ::open(fifo.c_str(), O_WRONLY);  // returns once the driver has opened its end
             EXPECT_GE(fd, 0);
             // The driver takes the lock before it reads; wait until it shows.
             EXPECT_TRUE(quor_test::eventually(std::chrono::seconds(10), [&] {
                 // A successful attempt is a temporary that is gone at the end of the expression,
                 // so the probe does not keep the lock between tries.
                 return quor_lib::shell::DataRootLock::try_acquire(home.data_root()).outcome ==
                        quor_lib::shell::DataRootLock::Outcome::Busy;
             }));
             // Captured by value because the release runs after this function has returned and its
             // locals are gone.
             return std::function<void()>([fd, fifo] {
                 ::close(fd);  // end of input: the driver exits
                 ::unlink(fifo.c_str());
             });
         }},
    };
    for (const auto& h : holders) {
        // The holder must have the lock before the driver starts and must give it up before the
        // next holder tries, so the release closes each round.
        auto release = h.hold();
        Session s = run_headless(home, input);
        EXPECT_NE(s.status, 0) << h.who;
        // No output at all: the driver stops before it starts the application part or reads a
        // line.
        EXPECT_TRUE(s.lines.empty()) << h.who;
        // The reason goes to standard error, together with the path, which tells the user which
        // data root is taken.
        EXPECT_NE(s.err.find("is in use by another quor process"), std::string::npos) << h.who << ": " << s.err;
        EXPECT_NE(s.err.find(home.data_root().string()), std::string::npos) << h.who << ": " << s.err;
        EXPECT_FALSE(fs::exists(home.data_root() / "metrics" / "settings.json")) << h.who;
        release();
    }
    // Once the lock is free a driver runs as usual.
    EXPECT_TRUE(quor_test::eventually(std::chrono::seconds(10), [&] {
        // The background driver needs a moment to end after its input closes, so the lock is
        // polled. The one won here is dropped with the temporary and is free again for the run
        // below.
        return quor_lib::shell::DataRootLock::try_acquire(home.data_root()).outcome ==
               quor_lib::shell::DataRootLock::Outcome::Held;
    }));
    // The same input now succeeds, so the refusals above came from the lock and not from the
    // command.
    Session s = run_headless(home, input);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(fs::exists(home.data_root() / "metrics" / "settings.json"));
}

// A driver killed while it indexed leaves its documents in a working state in the index file.
// The next driver starts as the application does: its very first answers show them settled
// (offered for indexing again), with the run's graph pass over an indexed document kept as
// indexed, and a document that was never being indexed untouched.
TEST(Headless, StartsLikeTheApplicationSettlingRunsAnEarlierRunLeftUnfinished) {
    namespace rix = quor_lib::ragstore::index;
    TempHome home;
    // Holds both sides of the check: the state written into the index before the run, and the
    // states and note expected from the listing after it.
    struct Row {
        std::string sha;
        const char* status;
        int chunks;
        const char* want_status;
        const char* want_graph;
        bool noted;
    };
    // The chunk count fits the outcome: the two documents stopped at 0 chunks become failed, while
    // the one stopped in `enriching` with 7 chunks stays usable as `vector` and only its graph is
    // pending. `imported` is no working state, so that row keeps its status and gets no note.
    std::vector<Row> rows = {
        {std::string(64, 'a'), "embedding", 0, "index_failed", "none", true},
        {std::string(64, 'b'), "extracted", 0, "index_failed", "none", true},
        {std::string(64, 'c'), "enriching", 7, "vector", "pending", true},
        {std::string(64, 'd'), "imported", 0, "imported", "none", false},
    };
    {
        // The inner block closes this connection before the driver opens the same index file.
        auto c = rix::connect_index(home.data_root());
        ASSERT_TRUE(c.ok()) << c.error().to_string();
        for (const auto& r : rows) {
            ASSERT_TRUE(
                rix::upsert_file(*c, r.sha, r.sha.substr(0, 1) + ".txt", "text/plain", 5, "2026-01-01T00:00:00+00:00")
                    .ok());
            // The working states are forced with SQL, as if a run had died in the middle; adding a
            // file alone would not leave it in one.
            ASSERT_TRUE(c->exec("UPDATE files SET index_status='" + std::string(r.status) +
                                "', total_chunks=" + std::to_string(r.chunks) + " WHERE sha256='" + r.sha + "'")
                            .ok());
        }
    }
    // The listing is the very first command, so the settling has to be finished before the driver
    // reads its input.
    Session s = run_headless(home, {R"({"id":1,"cmd":"file_list"})"});
    EXPECT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(s.answers[1].size(), 1u);
    const Json& listed = s.answers[1][0]["ok"];
    ASSERT_EQ(listed.size(), rows.size()) << listed.dump();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.status);
        // Rows are found by digest, so the order of the listing does not matter. The pointer
        // refers into the Session's answer, which outlives the loop.
        const Json* found = nullptr;
        for (const auto& f : listed) {
            if (f["sha256"] == r.sha) found = &f;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ((*found)["indexStatus"], r.want_status);
        EXPECT_EQ((*found)["graphStatus"], r.want_graph);
        // The untouched document must have a null error, which shows that the note goes only to
        // interrupted ones.
        EXPECT_EQ((*found)["error"], r.noted ? Json(rix::kInterruptedNote) : Json(nullptr));
    }
    // Three of the four rows were in a working state, and the log counts just those.
    EXPECT_NE(read_text(home.log_folder() / "quor.log").find("settled 3 documents whose indexing was interrupted"),
              std::string::npos);
}

// Documents added with automatic indexing on while no embedding model can be had (no Ollama
// answers, the library holds none): each import is done and answers its digest, and each
// document has one failed operation, its index run's, saying what is missing, as its row does.
TEST(Headless, AnImportIsDoneWhenOnlyItsIndexRunFailedForWantOfAnEmbedder) {
    TempHome home;
    // Null means that the variable was not set. The value is copied before setenv, and afterwards
    // the pointer is used only to tell set from unset.
    const char* saved = std::getenv("QUOR_OLLAMA_BASE");
    const std::string old = saved ? saved : "";
    // Points to a local port where no Ollama is expected to answer, so a server running on the
    // developer's machine cannot supply a model.
    setenv("QUOR_OLLAMA_BASE", "http://127.0.0.1:9", 1);
    std::vector<std::string> input;
    for (int i = 0; i < 3; ++i) {
        const fs::path doc = home.home() / ("doc" + std::to_string(i) + ".md");
        // The number in the text makes the contents differ. Files are known by their digest, so
        // equal texts would give one document and not three.
        write_text(doc, "# Notes " + std::to_string(i) + "\n\nSome text to index.\n");
        input.push_back(R"({"id":)" + std::to_string(i + 1) + R"(,"cmd":"file_add","args":{"path":")" + doc.string() +
                        R"("}})");
    }
    // The control case: here the import itself must fail, which shows that failed imports do
    // appear in the events searched below.
    input.push_back(R"({"id":9,"cmd":"file_add","args":{"path":"/nowhere/gone.md"}})");
    Session s = run_headless(home, input);
    // Unset and empty are different states, so a variable that was absent is removed again and not
    // set to an empty text.
    if (saved) {
        setenv("QUOR_OLLAMA_BASE", old.c_str(), 1);
    } else {
        unsetenv("QUOR_OLLAMA_BASE");
    }
    EXPECT_EQ(s.status, 0) << s.err;
    // Compared byte for byte, including the dash and the curly quotes, which are written as
    // escapes here.
    const std::string missing =
        "workspace error: embedding model not downloaded \u2014 use \u201cDownload embedding model\u201d in Files";
    std::vector<std::string> shas;
    for (int id = 1; id <= 3; ++id) {
        ASSERT_EQ(s.answers[id].size(), 1u);
        ASSERT_TRUE(s.answers[id][0].contains("ok")) << s.answers[id][0].dump();
        // The answer to file_add is the digest, which is the key to the document's row and to its
        // index operation.
        shas.push_back(s.answers[id][0]["ok"]);
    }
    // A file that cannot be read is still a failed import.
    ASSERT_EQ(s.answers[9].size(), 1u);
    EXPECT_TRUE(s.answers[9][0].contains("err")) << s.answers[9][0].dump();

    // Events of concurrent commands may be written out of order: every list the page was sent
    // is looked at, not only the last one.
    std::set<std::string> failed_imports;
    std::set<std::string> failed_runs;
    std::set<std::string> noted;
    for (const auto& e : s.events) {
        if (e["event"] == "ops://changed") {
            for (const auto& op : e["payload"]) {
                if (op["state"] != "failed") continue;
                // Failed imports are gathered whatever their error, so an unexpected one cannot
                // hide. Index runs are gathered only with the exact message, so a run that failed
                // for another reason would be missing from the set.
                if (op["kind"] == "import") failed_imports.insert(op["label"].get<std::string>());
                if (op["kind"] == "index" && op["error"] == missing) failed_runs.insert(op["id"].get<std::string>());
            }
        } else if (e["event"] == "rag://files") {
            for (const auto& f : e["payload"]) {
                if (f["indexStatus"] == "index_failed" && f["error"] == missing)
                    noted.insert(f["sha256"].get<std::string>());
            }
        }
    }
    // Only the unreadable file is here, so none of the three documents was ever shown as a failed
    // import.
    EXPECT_EQ(failed_imports, std::set<std::string>{"Importing \u00b7 gone.md"});
    std::set<std::string> want_runs;
    // An index operation's id is `idx:` followed by the digest, so each document can have only one
    // entry in this set.
    for (const auto& sha : shas) want_runs.insert("idx:" + sha);
    EXPECT_EQ(failed_runs, want_runs);
    // The rows must tell the same story as the operations: the same three documents with the same
    // reason.
    EXPECT_EQ(noted, std::set<std::string>(shas.begin(), shas.end()));
}
