/*
 * Runs the workspace, settings, file-import and engine-start commands against a temporary home,
 * checking both the JSON answer and what the data root holds afterwards. Most tests create a
 * workspace first, because its id is an argument of later commands and part of the manifest's
 * path, then compare an answer with a later read command or with the stored file. The table from
 * saves() is shared by the planted-link and failing-write tests, which turn each row into a real
 * path with file_of. The import tests swap the document store for a small function, so the life of
 * the operation can be checked without a real document. The last test sends requests to the
 * headless program in a separate process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "common/text.hpp"
#include "lib/commands.hpp"
#include "lib/run_command.hpp"
#include "ops/ops.hpp"
#include "platform/fault.hpp"
#include "support/dispatch_harness.hpp"
#include "workspaces/store.hpp"

using namespace quor_test;
using quor_lib::json::Json;
using quor_lib::ops::Ops;

namespace {

// The same 64 hex digits follow in upper case. Tests send the upper-case text and expect this
// lower-case one back, so the two must differ in letter case only.
const std::string kLower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kUpper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// Uses EXPECT because ASSERT macros return without a value and cannot stand in a function that
// returns Json. After a failed create the caller therefore receives the error value and goes on.
Json create(Harness& h, const char* name = "Notes") {
    Answer a = h.call("create_workspace", {{"name", name}, {"purpose", "Study"}, {"accentHue", 200}, {"glyph", "N"}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
}

// Reads the manifest straight from disk instead of asking the store, so a test can tell that an
// answer matches what was really written.
Json stored_manifest(const TempHome& home, const std::string& id) {
    return Json::parse(read_text(home.data_root() / "workspaces" / id / "workspace.json"));
}

}  // namespace

// The first case lacks both name and purpose, yet only name is reported: reading stops at the
// first bad argument in declared order. The hue must be an integer that fits in 16 bits, so -1,
// 70000 and 12.5 each fail with their own wording.
TEST(WorkspaceCommands, ArgumentsAreReadInDeclaredOrderWithTheirKinds) {
    TempHome home;
    Harness h;
    struct Case {
        const char* args;
        const char* refusal;  // nullptr: accepted
    };
    // The two accepted rows mark the limits of the reader's work: hue 400 is a valid u16 even
    // though the store will reduce it, and a null templateId counts the same as one left out.
    const Case cases[] = {
        {R"({"accentHue": 1, "glyph": "g"})",
         "invalid args `name` for command `create_workspace`: command create_workspace missing required key name"},
        {R"({"name": "a", "purpose": "p", "accentHue": -1, "glyph": "g"})",
         "invalid args `accentHue` for command `create_workspace`: invalid value: integer `-1`, expected u16"},
        {R"({"name": "a", "purpose": "p", "accentHue": 70000, "glyph": "g"})",
         "invalid args `accentHue` for command `create_workspace`: invalid value: integer `70000`, expected u16"},
        {R"({"name": "a", "purpose": "p", "accentHue": 12.5, "glyph": "g"})",
         "invalid args `accentHue` for command `create_workspace`: invalid type: floating point `12.5`, expected u16"},
        {R"({"name": "a", "purpose": "p", "accentHue": 1, "glyph": "g", "templateId": 5})",
         "invalid args `templateId` for command `create_workspace`: invalid type: integer `5`, expected a string"},
        {R"({"name": "a", "purpose": "p", "accentHue": 400, "glyph": "g"})", nullptr},
        {R"({"name": "b", "purpose": "p", "accentHue": 1, "glyph": "g", "templateId": null})", nullptr},
    };
    for (const auto& c : cases) {
        Answer a = h.call("create_workspace", J(c.args));
        if (c.refusal) {
            EXPECT_EQ(a.value, Json(c.refusal)) << c.args;
        } else {
            EXPECT_TRUE(a.ok) << c.args << a.value.dump();
            EXPECT_TRUE(a.value["templateId"].is_null());
        }
    }
    // The store reduces the hue the reader accepted.
    auto listed = h.call("list_workspaces").value["workspaces"];
    // Seven calls were made and five refused. Two workspaces show that a refused call stored
    // nothing.
    ASSERT_EQ(listed.size(), 2u);
    // The workspace created first stands second in the list here. Its hue of 400 was reduced by a
    // full turn of 360, which leaves 40.
    EXPECT_EQ(listed[1]["accentHue"], 40);
    EXPECT_EQ(
        h.call("set_workspace_rag", J(R"({"workspaceId": "x", "on": "true"})")).value,
        Json("invalid args `on` for command `set_workspace_rag`: invalid type: string \"true\", expected a boolean"));
}

// Follows one workspace through its edits. Each command answers the workspace after the change,
// and the comparisons with the manifest show that this answer is also what was saved.
TEST(WorkspaceCommands, EditTheStoreAndAnswerWhatItWrote) {
    TempHome home;
    Harness h;
    Json ws = create(h);
    std::string id = ws["id"];
    EXPECT_EQ(ws, stored_manifest(home, id));
    // No activate call has been made, so creating the workspace is what made it the active one.
    EXPECT_EQ(h.call("list_workspaces").value,
              Json({{"workspaces", Json::array({ws})}, {"activeId", id}, {"damaged", Json::array()}}));

    // SHA-256 texts from the page are lower-cased before use.
    Json model = h.call("set_workspace_model", {{"id", id}, {"sha256", kUpper}}).value;
    EXPECT_EQ(model["activeModel"], kLower);
    Json attached = h.call("workspace_attach_file", {{"workspaceId", id}, {"sha256", kUpper}}).value;
    EXPECT_EQ(attached["fileRefs"], Json::array({kLower}));
    EXPECT_EQ(attached, stored_manifest(home, id));
    // The stored reference is lower-case, so an upper-case request removes it only because it is
    // lower-cased before the search.
    Json detached = h.call("workspace_detach_file", {{"workspaceId", id}, {"sha256", kUpper}}).value;
    EXPECT_EQ(detached["fileRefs"], Json::array());

    Json prompt = h.call("set_workspace_system_prompt", {{"id", id}, {"prompt", "  Be brief.  "}}).value;
    // Spaces around the prompt are trimmed before it is stored.
    EXPECT_EQ(prompt["systemPrompt"], "Be brief.");
    // Leaving the prompt out clears it to null. It is neither an error nor a request to keep the
    // old text.
    EXPECT_TRUE(h.call("set_workspace_system_prompt", {{"id", id}}).value["systemPrompt"].is_null());
    EXPECT_EQ(h.call("set_workspace_rag", {{"workspaceId", id}, {"on", false}}).value["ragOn"], false);
    // For the model an explicit null does the clearing.
    EXPECT_TRUE(h.call("set_workspace_model", {{"id", id}, {"sha256", nullptr}}).value["activeModel"].is_null());

    Json second = create(h, "Second");
    // The first workspace is made active again before the second is deleted, so the deletion must
    // leave activeId alone.
    EXPECT_EQ(h.call("activate_workspace", {{"id", id}}).value["id"], id);
    Json after = h.call("delete_workspace", {{"id", second["id"]}}).value;
    EXPECT_EQ(after["workspaces"].size(), 1u);
    EXPECT_EQ(after["activeId"], id);

    // The id is used as a folder name below "workspaces", so a text with a parent step must be
    // refused before it can lead out of that folder.
    EXPECT_EQ(h.call("activate_workspace", {{"id", "../etc"}}).value["code"], "WORKSPACE");
    EXPECT_EQ(h.call("create_workspace", {{"name", ""}, {"purpose", ""}, {"accentHue", 1}, {"glyph", ""}}).value,
              J(R"({"code":"WORKSPACE","message":"workspace error: workspace name cannot be empty"})"));
    // Every save above has finished, so a temporary file still in the data root would mean that a
    // write did not tidy up after itself.
    EXPECT_TRUE(temp_leftovers(home.data_root()).empty());
}

// Covers the two sides of letter case: matching and storing use the lower-case digest, while error
// messages and log records repeat the caller's own text.
TEST(WorkspaceCommands, DigestsAreEchoedAsPassedAndMatchedInAnyCase) {
    TempHome home;
    Harness h;
    LogCapture logs;
    std::string id = create(h)["id"];
    // Refusals name the text exactly as the page sent it.
    struct Case {
        const char* command;
        Json args;
        Json answer;
    };
    // "ABC-Def" and "XyZ" are not digests at all, and the other text is a digest with one digit
    // too many, 65 instead of 64. If the text were lower-cased before the check, the messages
    // would show the changed letters.
    const Case cases[] = {
        {"workspace_attach_file",
         {{"workspaceId", id}, {"sha256", "ABC-Def"}},
         J(R"({"code":"WORKSPACE","message":"workspace error: invalid file sha: ABC-Def"})")},
        {"workspace_attach_file",
         {{"workspaceId", id}, {"sha256", kUpper + "0"}},
         {{"code", "WORKSPACE"}, {"message", "workspace error: invalid file sha: " + kUpper + "0"}}},
        {"delete_model",
         {{"sha256", "XyZ"}},
         J(R"({"code":"DOWNLOAD","message":"download error: invalid sha256: XyZ"})")},
    };
    for (const auto& c : cases) EXPECT_EQ(h.call(c.command, c.args).value, c.answer) << c.args.dump();

    // Only a digest is lower-cased; any other model text is kept as given.
    EXPECT_EQ(h.call("set_workspace_model", {{"id", id}, {"sha256", "Local-Model"}}).value["activeModel"],
              "Local-Model");
    // The same argument takes the other branch here: 64 hex digits count as a digest and are
    // stored in lower case.
    EXPECT_EQ(h.call("set_workspace_model", {{"id", id}, {"sha256", kUpper}}).value["activeModel"], kLower);
    // Stored lower-case, detached in any letter case, logged as passed.
    ASSERT_EQ(h.call("workspace_attach_file", {{"workspaceId", id}, {"sha256", kLower}}).value["fileRefs"],
              Json::array({kLower}));
    EXPECT_EQ(h.call("workspace_detach_file", {{"workspaceId", id}, {"sha256", kUpper}}).value["fileRefs"],
              Json::array());
    // The reference that was removed is kLower, but the record shows kUpper, the text the caller
    // sent.
    EXPECT_EQ(logs.messages("ws").back(), "workspace " + id + " detached file " + kUpper);
}

// Holds the lock that the workspace commands take and shows that a command waits for it. Without
// that wait, two commands could read and rewrite the same files at once.
TEST(WorkspaceCommands, AreSerialisedByTheWorkspaceLock) {
    TempHome home;
    Harness h;
    auto& lock = h.state<quor_lib::workspaces::WsLock>();
    // The lock is taken before the thread starts. Otherwise the command could answer first and the
    // timeout check below would fail at random.
    std::unique_lock<std::mutex> held(lock.mu);
    std::promise<Answer> answered;
    // The call needs a thread of its own, because this one holds the mutex and would wait for
    // itself.
    std::thread caller([&] { answered.set_value(h.call("list_workspaces")); });
    auto f = answered.get_future();
    // The command cannot have answered while the lock is held.
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    held.unlock();
    // The limit is generous so that a slow machine still passes, and it keeps a command that never
    // wakes from hanging the whole run.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(f.get().ok);
    caller.join();
}

// Walks through preferences, coach marks and prompts in one home. The steps build on each other,
// since each answer depends on what the commands before it saved.
TEST(SettingsCommands, PreferencesWalkthroughAndPrompts) {
    TempHome home;
    Harness h;
    EXPECT_EQ(
        quor_lib::json::dump_compact(h.call("get_preferences").value),
        R"({"schema":1,"accent":"violet","ragAutoIndex":true,"ragK":8,"ragCtxBudget":0.25,"ragTierDefault":"auto",)"
        R"("forceCpuRuntime":false})");
    EXPECT_EQ(h.call("set_accent", {{"accent", "rose"}}).value["accent"], "rose");
    // The object names two of the seven keys and is still accepted, so a caller need not send a
    // complete set.
    Answer set = h.call("set_preferences", J(R"({"prefs": {"accent": "indigo", "ragAutoIndex": false}})"));
    EXPECT_EQ(set.value["ragAutoIndex"], false);
    // Reading again must give the same value the save answered, which shows that the answer is the
    // stored state.
    EXPECT_EQ(set.value, h.call("get_preferences").value);
    EXPECT_EQ(
        h.call("set_preferences", J(R"({"prefs": null})")).value,
        Json("invalid args `prefs` for command `set_preferences`: invalid type: null, expected struct Preferences"));

    EXPECT_EQ(h.call("get_coach_state").value, J(R"({"schema":1,"seen":[]})"));
    EXPECT_EQ(h.call("coach_mark_seen", {{"id", "models"}}).value, J(R"({"schema":1,"seen":["models"]})"));
    EXPECT_EQ(h.call("coach_reset").value, J(R"({"schema":1,"seen":[]})"));
    // Resetting twice gives the same answer, so an already empty list is not an error.
    EXPECT_EQ(h.call("coach_reset").value, J(R"({"schema":1,"seen":[]})"));
    // Compared byte for byte: two spaces of indentation, an empty list on one line and no newline
    // at the end.
    EXPECT_EQ(read_text(home.data_root() / "coach.json"), "{\n  \"schema\": 1,\n  \"seen\": []\n}");

    EXPECT_EQ(h.call("list_user_prompts").value, Json::array());
    // No id is given, so this adds a prompt. The answer is the whole list, and the id needed to
    // delete the prompt is taken from it.
    Json saved = h.call("save_user_prompt", J(R"({"title": "T", "category": "C", "body": "B"})")).value;
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved, h.call("list_user_prompts").value);
    EXPECT_EQ(h.call("delete_user_prompt", {{"id", saved[0]["id"]}}).value, Json::array());
    // The id may be left out but must be a string when present. A number is refused, not treated
    // as missing.
    EXPECT_EQ(h.call("save_user_prompt", J(R"({"id": 3, "title": "T", "category": "C", "body": "B"})")).value,
              Json("invalid args `id` for command `save_user_prompt`: invalid type: integer `3`, expected a string"));

    Json curated = h.call("get_curated_prompts").value;
    EXPECT_EQ(curated["prompts"].size(), 14u);
    // An empty array is accepted in place of an argument object.
    Json templates = h.call("get_templates", J("[]")).value;
    EXPECT_EQ(templates["templates"].size(), 5u);
}

namespace {

// A command that rewrites one file of the data root, with arguments for two different saves.
struct Save {
    const char* command;
    const char* file;  // below the data root
    // The first set creates or changes the file without a fault. The second is sent while a fault
    // is armed, and where it differs from the first, a write that slipped through would show in
    // the file.
    Json first, second;
};

// The store files and a command that rewrites each; workspace ones fill in the id.
std::vector<Save> saves(const std::string& id) {
    return {
        {"set_workspace_rag",
         "workspaces/{id}/workspace.json",
         {{"workspaceId", id}, {"on", false}},
         {{"workspaceId", id}, {"on", true}}},
        {"activate_workspace", "state.json", {{"id", id}}, {{"id", id}}},
        {"set_accent", "preferences.json", {{"accent", "rose"}}, {{"accent", "indigo"}}},
        {"save_user_prompt", "prompts.json", J(R"({"title": "A", "category": "", "body": "a"})"),
         J(R"({"title": "B", "category": "", "body": "b"})")},
        {"coach_mark_seen", "coach.json", {{"id", "models"}}, {{"id", "prompts"}}},
        {"set_metrics_share", "metrics/settings.json", {{"share", true}}, {{"share", false}}},
    };
}

// Replaces the four characters "{id}" with the workspace id, so "workspaces/{id}/workspace.json"
// becomes that workspace's manifest. Rows without the marker are used as they stand.
fs::path file_of(const TempHome& home, const Save& s, const std::string& id) {
    std::string rel = s.file;
    if (auto at = rel.find("{id}"); at != std::string::npos) rel.replace(at, 4, id);
    return home.data_root() / rel;
}

}  // namespace

// Puts a symbolic link at one fixed temporary name beside each store file, then saves. A save that
// opened that name for writing would follow the link and overwrite the file behind it.
TEST(LocalFiles, LinksPlantedAtTheOldTemporaryNamesAreNeverFollowed) {
    TempHome home;
    Harness h;
    std::string id = create(h)["id"];
    ASSERT_TRUE(h.call("set_metrics_share", {{"share", false}}).ok);  // makes "metrics"
    std::vector<fs::path> victims;
    for (const auto& s : saves(id)) {
        const fs::path file = file_of(home, s, id);
        // The number of victims so far serves as the suffix, victim-0, victim-1 and so on, which
        // gives each store file its own target.
        fs::path victim = home.home() / ("victim-" + std::to_string(victims.size()));
        write_text(victim, "precious");
        // The link's name is the stem plus ".tmp~", so preferences.json gets "preferences.tmp~".
        // The folder must already exist, because creating a link does not create its parents.
        fs::create_symlink(victim, file.parent_path() / (file.stem().string() + ".tmp~"));
        victims.push_back(victim);
    }
    for (const auto& s : saves(id)) {
        Answer a = h.call(s.command, s.first);
        EXPECT_TRUE(a.ok) << s.command << a.value.dump();
        const fs::path file = file_of(home, s, id);
        // is_symlink looks at the entry itself. Had a save renamed the planted link over the store
        // file, this would find a link there.
        EXPECT_FALSE(fs::is_symlink(file)) << s.file;
        EXPECT_TRUE(Json::accept(read_text(file))) << s.file;
    }
    for (const auto& v : victims) EXPECT_EQ(read_text(v), "precious") << v;
}

// Each store file meets each fault in turn. A save must report the error and leave the previous
// file intact, whether writing, syncing or the final rename is what fails.
TEST(LocalFiles, AFailingWriteAnswersTheIoErrorAndKeepsTheOldFile) {
    namespace fault = quor_lib::platform::fault;
    struct Case {
        fault::Fault fault;
        const char* message;
    };
    // The faults with an errno answer the system's text and number. A write that accepts zero
    // bytes sets no errno, so it has a message of its own.
    const Case faults[] = {
        {fault::failing(fault::Call::Sync, EIO), "filesystem error: Input/output error (os error 5)"},
        {fault::failing(fault::Call::Write, ENOSPC), "filesystem error: No space left on device (os error 28)"},
        {fault::short_write(0), "filesystem error: failed to write whole buffer"},
        {fault::failing(fault::Call::Rename, EIO), "filesystem error: Input/output error (os error 5)"},
    };
    TempHome home;
    Harness h;
    std::string id = create(h)["id"];
    // One good save per row comes first, so every file exists and has old contents that can be
    // compared.
    for (const auto& s : saves(id)) ASSERT_TRUE(h.call(s.command, s.first).ok) << s.command;
    for (const auto& s : saves(id)) {
        const fs::path file = file_of(home, s, id);
        const std::string before = read_text(file);
        for (const auto& c : faults) {
            fault::Fault f = c.fault;
            // Ties the fault to the file under test. For preferences.json the part is
            // "/preferences.", which leaves out the extension so that a temporary name built on
            // the same stem can match too.
            f.path_part = "/" + file.stem().string() + ".";
            // The fault stays armed until the end of this pass, so the file is read back under it.
            // That works because the faults concern writing, syncing and renaming, not reading.
            fault::Scoped armed(f);
            Answer a = h.call(s.command, s.second);
            EXPECT_EQ(a.value, Json({{"code", "IO"}, {"message", c.message}})) << s.command;
            EXPECT_EQ(read_text(file), before) << s.command << " " << c.message;
        }
    }
    // Checked once after all the failures: a save that fails must also remove its temporary file,
    // even when only the rename went wrong.
    EXPECT_TRUE(temp_leftovers(home.data_root()).empty());
}

// A damaged file must survive as evidence when a save writes a new one. Each case pairs a command
// that only reads with one that saves, and names the file, its set-aside copy and the log target
// that reports it.
TEST(LocalFiles, AnUnreadableFileIsSetAsideBeforeASaveReplacesIt) {
    struct Case {
        const char* read_command;
        const char* save_command;
        Json save_args;
        const char* file;
        const char* aside;  // beside the file
        const char* log_target;
    };
    const Case cases[] = {
        {"get_preferences", "set_accent", {{"accent", "rose"}}, "preferences.json", "preferences.corrupt", "quor_lib"},
        {"get_coach_state", "coach_mark_seen", {{"id", "models"}}, "coach.json", "coach.corrupt", "quor_lib"},
        {"get_metrics_settings",
         "set_metrics_share",
         {{"share", true}},
         "metrics/settings.json",
         "settings.corrupt",
         "metrics"},
        {"list_user_prompts", "save_user_prompt", J(R"({"title": "T", "category": "", "body": "b"})"), "prompts.json",
         "prompts.corrupt", "prompts"},
    };
    // Every case has its own home and log capture, so records and set-aside files cannot mix
    // between cases.
    for (const auto& c : cases) {
        TempHome home;
        Harness h;
        LogCapture logs;
        const fs::path file = home.data_root() / c.file;
        const fs::path aside = file.parent_path() / c.aside;
        // The text breaks off after the colon, so it cannot be parsed as JSON.
        write_text(file, "{\"damaged\": ");
        // Reading alone answers the defaults and leaves the file where it is, silently.
        EXPECT_TRUE(h.call(c.read_command).ok) << c.read_command;
        EXPECT_EQ(read_text(file), "{\"damaged\": ");
        EXPECT_TRUE(logs.messages(c.log_target).empty()) << c.read_command;

        ASSERT_TRUE(h.call(c.save_command, c.save_args).ok) << c.save_command;
        // The set-aside copy holds the damaged bytes unchanged, while the original name now holds
        // valid JSON.
        EXPECT_EQ(read_text(aside), "{\"damaged\": ") << c.file;
        EXPECT_TRUE(Json::accept(read_text(file))) << c.file;
        auto lines = logs.messages(c.log_target);
        ASSERT_FALSE(lines.empty()) << c.file;
        // rfind with position 0 tries the start of the text only, so a result of 0 means "begins
        // with". The parser's own reason follows and is not compared.
        EXPECT_EQ(lines.front().rfind(file.filename().string() + " unreadable (serialization error: ", 0), 0u)
            << lines.front();
        EXPECT_NE(lines.front().find(quor_lib::text::debug_quote(aside.string())), std::string::npos);

        // A second damaged file never replaces the first one set aside.
        write_text(file, "[");
        ASSERT_TRUE(h.call(c.save_command, c.save_args).ok) << c.save_command;
        EXPECT_EQ(read_text(aside), "{\"damaged\": ") << c.file;
        // The name is taken, so the second damaged file gets a number: preferences.corrupt stays
        // and preferences.corrupt.1 is added.
        EXPECT_EQ(read_text(aside.string() + ".1"), "[") << c.file;
    }
}

// The checks run in a fixed order, and each step here gets past one more: first an unknown
// workspace, then a workspace without a model, then a failure from the engine itself.
TEST(StartEngine, FindsTheWorkspaceAndItsModel) {
    TempHome home;
    Harness h;
    Json ws = create(h);
    EXPECT_EQ(h.call("start_engine", {{"workspaceId", "nope"}}).value,
              J(R"({"code":"WORKSPACE","message":"workspace error: workspace not found"})"));
    EXPECT_EQ(h.call("start_engine", {{"workspaceId", ws["id"]}}).value,
              J(R"({"code":"CHAT","message":"chat error: no model selected for this workspace"})"));
    // The digest is well formed but no such model was added, so the command passes the model check
    // and fails later on.
    h.call("set_workspace_model", {{"id", ws["id"]}, {"sha256", kLower}});
    // The (empty) library is read, and the engine's own answer passed on unchanged.
    EXPECT_EQ(h.call("start_engine", {{"workspaceId", ws["id"]}}).value["code"], "RUNTIME");
}

TEST(FileAdd, LabelsTheImportWithTheFileName) {
    struct Case {
        const char* path;
        const char* name;
    };
    // A trailing slash or "/." is dropped, so "/docs/dir/" gives "dir". A path that ends in ".."
    // or is only the root has no last name to show, and the whole text is used.
    const Case cases[] = {{"/docs/report.pdf", "report.pdf"},
                          {"report.pdf", "report.pdf"},
                          {"/docs/dir/", "dir"},
                          {"/docs/a.txt/.", "a.txt"},
                          {"/docs/..", "/docs/.."},
                          {"/", "/"},
                          {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(quor_lib::commands::import_label_name(c.path), c.name) << c.path;
}

namespace {
// Runs the import with the given function in place of the document store. The lambda holds path
// and add by reference, which works because both outlive the call that returns the Answer.
Answer run_file_add(Harness& h, const std::string& path, quor_lib::FileAddFn add) {
    return h.run_long("file_add", [&]() { return quor_lib::file_add_with(h.t.handle, h.state<Ops>(), path, add); });
}
}  // namespace

// Whatever the outcome, the operation must not be left running: success removes it from the list,
// while an error or an exception leaves it there as failed, with the message the caller also
// received.
TEST(FileAdd, EndsItsOperationOnEveryOutcome) {
    TempHome home;
    Harness h;
    // Stands in for the document store: it touches no file and answers a fixed digest, so only
    // what happens around the import is tested.
    auto stored = [](const quor_lib::AppHandle&, const std::filesystem::path&, const std::string&,
                     const std::atomic<bool>*) -> quor_lib::Result<std::string> { return kLower; };

    // Auto-indexing off: answered as soon as the document is stored; the operation is done.
    h.call("set_preferences", J(R"({"prefs": {"ragAutoIndex": false}})"));
    Answer a = run_file_add(h, "/docs/report.pdf", stored);
    EXPECT_EQ(a.value, Json(kLower));
    EXPECT_TRUE(h.state<Ops>().snapshot().empty());
    auto events = h.t.sink->named("ops://changed");
    // One event announces the start and one the end. Each carries the list of operations, so the
    // first still holds the import that the snapshot no longer shows.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload[0]["label"], "Importing · report.pdf");
    EXPECT_EQ(events[0].payload[0]["kind"], "import");
    EXPECT_EQ(events[0].payload[0]["cancellable"], true);
    std::string op_id = events[0].payload[0]["id"];
    EXPECT_EQ(op_id.rfind("add:", 0), 0u);
    EXPECT_EQ(op_id.size(), 4u + 36u);

    // Auto-indexing on: the index run's error fails the operation, the document stays stored.
    h.call("set_preferences", J(R"({"prefs": {"ragAutoIndex": true}})"));
    Answer indexed = run_file_add(h, "/docs/report.pdf", stored);
    EXPECT_EQ(indexed.value["code"], "WORKSPACE");
    auto ops = h.state<Ops>().snapshot();
    // Unlike a finished operation, a failed one stays in the list until it is dismissed.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].state, quor_lib::ops::OpState::Failed);
    EXPECT_EQ(ops[0].error, indexed.value["message"].get<std::string>());
    // Dismissed here so that the next snapshot holds only the crashed import and its size of 1 is
    // meaningful.
    h.call("dismiss_operation", {{"id", ops[0].id}});

    // A fault in the import ends the operation with the join-failure text.
    Answer crashed = run_file_add(
        h, "/docs/x.md",
        [](const quor_lib::AppHandle&, const std::filesystem::path&, const std::string&,
           const std::atomic<bool>*) -> quor_lib::Result<std::string> { throw std::runtime_error("disk vanished"); });
    // The text grows from the inside out: the exception's "disk vanished", then the name of the
    // failed task, then the import prefix and the error kind.
    const std::string msg = "workspace error: import task failed: task file_add failed: disk vanished";
    EXPECT_EQ(crashed.value, Json({{"code", "WORKSPACE"}, {"message", msg}}));
    ops = h.state<Ops>().snapshot();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].state, quor_lib::ops::OpState::Failed);
    EXPECT_EQ(ops[0].error, msg);

    // Through the dispatcher: the document store's error fails the operation.
    Answer real = h.call("file_add", {{"path", "/docs/y.txt"}});
    // Only the beginning is compared, because the reason for the failed read follows it.
    EXPECT_EQ(real.value["message"].get<std::string>().rfind("workspace error: cannot read /docs/y.txt: ", 0), 0u)
        << real.value.dump();
}

// Sends four requests, one JSON object per line, and reads the answers from a file. The second
// request depends on the first, so the answers also show that requests are handled in order.
TEST(Headless, DrivesTheWorkspaceStoreEndToEnd) {
    TempHome home;
    fs::path in = home.home() / "in";
    write_text(
        in, R"({"id":1,"cmd":"create_workspace","args":{"name":"Notes","purpose":"Study","accentHue":400,"glyph":"N"}})"
            "\n"
            R"({"id":2,"cmd":"list_workspaces"})"
            "\n"
            R"({"id":3,"cmd":"create_workspace","args":{"name":"   ","purpose":"","accentHue":1,"glyph":""}})"
            "\n"
            R"({"id":4,"cmd":"coach_reset","args":[]})"
            "\n");
    // A program that hangs is ended after 60 seconds with a non-zero status, which fails the check
    // below. The paths stand in single quotes, so they must not contain one themselves.
    std::string cmd = std::string("timeout 60 '") + QUOR_HEADLESS_PATH + "' < '" + in.string() + "' > '" +
                      (home.home() / "out").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::istringstream out(read_text(home.home() / "out"));
    std::vector<Json> lines;
    // Every output line must be JSON on its own. Any stray text would make the parse throw and
    // fail the test.
    for (std::string l; std::getline(out, l);) lines.push_back(Json::parse(l));
    ASSERT_EQ(lines.size(), 5u);  // the four answers, then the exit's stopped-engine event
    EXPECT_EQ(lines[4]["event"], "runtime://server");
    Json ws = lines[0]["ok"];
    std::string id = ws["id"];
    // The manifest is read by this process, so a match shows that the child used the same data
    // root.
    EXPECT_EQ(ws, stored_manifest(home, id));
    EXPECT_EQ(ws["accentHue"], 40);
    EXPECT_EQ(
        lines[1],
        Json({{"id", 2}, {"ok", {{"workspaces", Json::array({ws})}, {"activeId", id}, {"damaged", Json::array()}}}}));
    EXPECT_EQ(quor_lib::json::dump_compact(lines[2]),
              R"({"id":3,"err":{"code":"WORKSPACE","message":"workspace error: workspace name cannot be empty"}})");
    // The refused third request did not end the run, and an empty array serves as arguments here
    // as well.
    EXPECT_EQ(quor_lib::json::dump_compact(lines[3]), R"({"id":4,"ok":{"schema":1,"seen":[]}})");
}
