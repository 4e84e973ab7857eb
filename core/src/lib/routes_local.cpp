// The commands over the local stores: workspaces (under WsLock), preferences, walkthrough
// state, prompt libraries and templates; and the two long bodies that read them, start_engine
// and file_add.
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "coach/coach.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "lib/commands.hpp"
#include "lib/long_task.hpp"
#include "lib/routes.hpp"
#include "models/templates/templates.hpp"
#include "preferences/preferences.hpp"
#include "prompts/curated.hpp"
#include "prompts/user_prompts.hpp"
#include "workspaces/data_root.hpp"
#include "workspaces/store.hpp"

namespace quor_lib {

namespace {

// Turns a store's typed result into a command's answer: an error is passed on as it is, and a
// value is written as JSON by the to_json that argument-dependent lookup finds for T. A new store
// type therefore needs its to_json in its own namespace to work here.
template <class T>
Result<json::Json> as_json(Result<T> r) {
    if (!r.ok()) return std::move(r).error();
    return json::Json(to_json(r.value()));
}

}  // namespace

// ---- workspaces: each holds WsLock for its whole store call ----

Result<json::Json> list_workspaces(const AppHandle& /*app*/, workspaces::WsLock& lock) {
    // The guard lives until the function returns, so it covers finding the root, the store call
    // and the conversion to JSON. The mutex is a plain std::mutex, which one thread must not lock
    // twice: a caller that already holds it must not call this or the other workspace commands.
    std::lock_guard<std::mutex> g(lock.mu);
    QUOR_TRY(auto root, workspaces::data_root());
    return as_json(workspaces::list(root));
}

Result<json::Json> create_workspace(const AppHandle& /*app*/, workspaces::WsLock& lock, const std::string& name,
                                    const std::string& purpose, std::uint16_t accent_hue, const std::string& glyph,
                                    const std::optional<std::string>& template_id) {
    std::lock_guard<std::mutex> g(lock.mu);
    QUOR_TRY(auto root, workspaces::data_root());
    // Name, purpose, hue, glyph and template id go to the store as they came; nothing is checked
    // at this level.
    return as_json(workspaces::create(root, name, purpose, accent_hue, glyph, template_id));
}

Result<json::Json> activate_workspace(const AppHandle& /*app*/, workspaces::WsLock& lock, const std::string& id) {
    std::lock_guard<std::mutex> g(lock.mu);
    QUOR_TRY(auto root, workspaces::data_root());
    return as_json(workspaces::activate(root, id));
}

Result<json::Json> delete_workspace(const AppHandle& /*app*/, workspaces::WsLock& lock, const std::string& id) {
    std::lock_guard<std::mutex> g(lock.mu);
    QUOR_TRY(auto root, workspaces::data_root());
    // The trailing underscore is needed because delete is a C++ keyword.
    return as_json(workspaces::delete_(root, id));
}

// The model is given by its hash, which is not looked up in the library here. start_engine does
// that later, when it needs a display name.
Result<json::Json> set_workspace_model(const AppHandle& /*app*/, workspaces::WsLock& lock, const std::string& id,
                                       const std::optional<std::string>& sha256) {
    std::lock_guard<std::mutex> g(lock.mu);
    QUOR_TRY(auto root, workspaces::data_root());
    return as_json(workspaces::set_model(root, id, sha256));
}

Result<json::Json> set_workspace_system_prompt(const AppHandle& /*app*/, workspaces::WsLock& lock,
                                               const std::string& id, const std::optional<std::string>& prompt) {
    std::lock_guard<std::mutex> g(lock.mu);
    QUOR_TRY(auto root, workspaces::data_root());
    // An absent prompt is handed on as an absent value, which stays distinct from an empty string.
    return as_json(workspaces::set_system_prompt(root, id, prompt));
}

Result<json::Json> set_workspace_rag(const AppHandle& /*app*/, workspaces::WsLock& lock,
                                     const std::string& workspace_id, bool on) {
    std::lock_guard<std::mutex> g(lock.mu);
    QUOR_TRY(auto root, workspaces::data_root());
    return as_json(workspaces::set_rag(root, workspace_id, on));
}

Result<json::Json> workspace_attach_file(const AppHandle& /*app*/, workspaces::WsLock& lock,
                                         const std::string& workspace_id, const std::string& sha256) {
    std::lock_guard<std::mutex> g(lock.mu);
    QUOR_TRY(auto root, workspaces::data_root());
    return as_json(workspaces::attach_file(root, workspace_id, sha256));
}

Result<json::Json> workspace_detach_file(const AppHandle& /*app*/, workspaces::WsLock& lock,
                                         const std::string& workspace_id, const std::string& sha256) {
    std::lock_guard<std::mutex> g(lock.mu);
    QUOR_TRY(auto root, workspaces::data_root());
    return as_json(workspaces::detach_file(root, workspace_id, sha256));
}

// ---- settings and libraries ----

Result<json::Json> get_preferences(const AppHandle& /*app*/) {
    QUOR_TRY(auto root, workspaces::data_root());
    // load gives a plain value and not a Result, so a data root that cannot be resolved is the one
    // error this command returns. WsLock is not taken for preferences, neither here nor in the two
    // setters below.
    return preferences::to_json(preferences::load(root));
}

Result<json::Json> set_accent(const AppHandle& /*app*/, const std::string& accent) {
    QUOR_TRY(auto root, workspaces::data_root());
    return as_json(preferences::set_accent(root, accent));
}

Result<json::Json> set_preferences(const AppHandle& /*app*/, const preferences::Preferences& prefs) {
    QUOR_TRY(auto root, workspaces::data_root());
    return as_json(preferences::set(root, prefs));
}

Result<json::Json> get_coach_state(const AppHandle& /*app*/) {
    QUOR_TRY(auto root, workspaces::data_root());
    return coach::to_json(coach::load(root));
}

Result<json::Json> coach_mark_seen(const AppHandle& /*app*/, const std::string& id) {
    QUOR_TRY(auto root, workspaces::data_root());
    return as_json(coach::mark_seen(root, id));
}

// Resets by saving a default-constructed state over the stored one. The answer is that same object
// and not a fresh read, and it is given only once the save has succeeded.
Result<json::Json> coach_reset(const AppHandle& /*app*/) {
    QUOR_TRY(auto root, workspaces::data_root());
    coach::CoachState empty;
    QUOR_TRY_STATUS(coach::save(root, empty));
    return coach::to_json(empty);
}

Result<json::Json> get_curated_prompts() {
    // The set is reached through a pointer and only read here; this function does not own it and
    // must not free it.
    QUOR_TRY(const prompts::CuratedSet* set, prompts::curated_prompts());
    return prompts::to_json(*set);
}

Result<json::Json> list_user_prompts(const AppHandle& /*app*/) {
    QUOR_TRY(auto root, workspaces::data_root());
    return prompts::to_json(prompts::load_user_prompts(root));
}

Result<json::Json> save_user_prompt(const AppHandle& /*app*/, const std::optional<std::string>& id,
                                    const std::string& title, const std::string& category, const std::string& body) {
    QUOR_TRY(auto root, workspaces::data_root());
    // The id goes to the upsert unchanged, absent or present, so a single command serves both
    // cases.
    return as_json(prompts::upsert_user_prompt(root, id, title, category, body));
}

Result<json::Json> delete_user_prompt(const AppHandle& /*app*/, const std::string& id) {
    QUOR_TRY(auto root, workspaces::data_root());
    return as_json(prompts::remove_user_prompt(root, id));
}

Result<json::Json> get_templates() {
    QUOR_TRY(const models::templates::TemplateSet* set, models::templates::templates());
    return models::templates::to_json(*set);
}

// ---- long bodies that read the local stores ----

Result<json::Json> start_engine(const AppHandle& app, runtime::Llm& llm, const std::string& workspace_id) {
    // Read without WsLock, as the other readers of the list do.
    QUOR_TRY(auto root, workspaces::data_root());
    QUOR_TRY(auto listed, workspaces::list(root));
    // Points into listed.workspaces, so listed must stay alive and unchanged for as long as ws is
    // used.
    const workspaces::Workspace* ws = nullptr;
    for (const auto& w : listed.workspaces) {
        if (w.id == workspace_id) {
            ws = &w;
            break;
        }
    }
    // Both refusals come before the library is read and before the runtime is touched. They differ
    // in kind: an unknown workspace is a workspace error, a workspace without a model is a chat
    // error.
    if (ws == nullptr) return QuorError::workspace("workspace not found");
    if (!ws->active_model) return QuorError::chat("no model selected for this workspace");
    const std::string sha = *ws->active_model;
    QUOR_TRY(auto library, downloads::list_library(app));
    // The hash stands in as the name until a library entry with the same hash supplies a better
    // one. A model with no entry is not refused here; ensure is still called, with the hash as
    // both arguments.
    std::string name = sha;
    for (const auto& m : library) {
        if (m.sha256 == sha) {
            name = m.display_name;
            break;
        }
    }
    QUOR_TRY_STATUS(runtime::ensure(app, llm, sha, name));
    // Success has no value to report, so the answer is JSON null.
    return json::Json(nullptr);
}

namespace commands {

// The last component of the path when it is a plain name, else the whole path. Trailing
// separators and "." components do not count: "/docs/a.pdf/" names "a.pdf"; a path that ends
// in ".." or is only the root names nothing.
std::string import_label_name(const std::string& path) {
    std::string_view rest = path;
    // Repeats because removing one kind of ending can uncover the other. "/docs/a.pdf/./" loses
    // its last slash, then "/.", which leaves "/docs/a.pdf" with nothing more to strip.
    for (;;) {
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        // The slash is part of the test, so a name that merely ends in a dot, such as "a.", is
        // kept. A path ending in ".." does not match either and is left for the check below.
        if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "/.") {
            rest.remove_suffix(2);
            continue;
        }
        break;
    }
    auto slash = rest.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // "/" has been stripped to nothing by now, and "/docs/.." still has ".." as its last part. In
    // both cases the caller gets the original argument back, not the trimmed view.
    if (last.empty() || last == "." || last == "..") return path;
    // File names on Linux are arbitrary bytes, while the label is shown as text, so the name is
    // passed through the UTF-8 clean-up first.
    return text::sanitize_utf8(last);
}

}  // namespace commands

// Supplies the real import step. file_add_with takes that step as a parameter, so the operation
// handling around it can run with another one.
Result<json::Json> file_add(const AppHandle& app, ops::Ops& ops, const std::string& path) {
    return file_add_with(app, ops, path, ragstore::files::add);
}

// Begins an import operation, stores the file, indexes it if the preferences ask for that, and
// answers with the string that add returned. Once begin has succeeded, run_own_operation ends the
// operation on every path out of the work, thrown faults included.
Result<json::Json> file_add_with(const AppHandle& app, ops::Ops& ops, const std::string& path, const FileAddFn& add) {
    auto uuid = ids::uuid_v4();
    // Without randomness the task cannot go on: it ends as a task that failed.
    if (!uuid.ok()) throw std::runtime_error("random source failed: " + uuid.error().to_string());
    // The id is new on each call, so adding the same path twice gives two separate operations.
    const std::string id = "add:" + *uuid;
    // The "add:" operation is listed as cancellable; the import does not stop on its token.
    if (!ops.begin(app, id, ops::OpKind::Import, "Importing · " + commands::import_label_name(path), true,
                   std::nullopt)) {
        // Returns without going through run_own_operation, since a call whose begin was refused
        // has no operation of its own to end.
        return QuorError::workspace("import already running");
    }
    // The return type is spelled out because the body returns both errors and a plain string, from
    // which a lambda could not deduce one type. Indexing happens inside the work, so the operation
    // is not reported done until the index run has finished too.
    auto sha = commands::run_own_operation(app, ops, id, "file_add", [&]() -> Result<std::string> {
        QUOR_TRY(std::string stored, add(app, path));
        QUOR_TRY(auto root, workspaces::data_root());
        // The preference is read after the import, so a change made while the file was being added
        // still counts. An indexing error fails the operation and becomes the command's answer,
        // even though add has already succeeded.
        if (preferences::load(root).rag_auto_index) QUOR_TRY_STATUS(ragstore::index::run_index(app, stored));
        return stored;
    });
    // The operation has already been ended by this point; only the command's own answer is left to
    // give.
    if (!sha.ok()) return std::move(sha).error();
    return json::Json(sha.value());
}

}  // namespace quor_lib

namespace quor_lib::commands {

// Appends the routes of the local stores to the shared table. Each handler captures nothing: it
// reads its arguments, fetches the state it needs from the app handle and calls the function
// above. start_engine and file_add have no entry here.
void add_local_routes(std::vector<Route>& out) {
    const bool S = false;
    std::vector<Route> table = {
        {"list_workspaces", S,
         [](const AppHandle& app, const ArgReader&) { return list_workspaces(app, app.state<workspaces::WsLock>()); }},
        {"create_workspace", S,
         [](const AppHandle& app, const ArgReader& a) {
             // Arguments are read into locals one by one because C++ does not fix the order in
             // which call arguments are evaluated. This way, if both name and glyph are unusable,
             // the refusal is about name. It also comes before the workspace lock is taken, as
             // create_workspace locks only once it is called.
             auto name = a.text("name");
             auto purpose = a.text("purpose");
             auto accent_hue = a.u16("accentHue");
             auto glyph = a.text("glyph");
             auto template_id = a.opt_text("templateId");
             return create_workspace(app, app.state<workspaces::WsLock>(), name, purpose, accent_hue, glyph,
                                     template_id);
         }},
        {"activate_workspace", S,
         [](const AppHandle& app, const ArgReader& a) {
             return activate_workspace(app, app.state<workspaces::WsLock>(), a.text("id"));
         }},
        {"delete_workspace", S,
         [](const AppHandle& app, const ArgReader& a) {
             return delete_workspace(app, app.state<workspaces::WsLock>(), a.text("id"));
         }},
        {"set_workspace_model", S,
         [](const AppHandle& app, const ArgReader& a) {
             auto id = a.text("id");
             // The hash may be absent here, whereas attaching and detaching a file below require
             // one.
             auto sha = a.opt_sha256("sha256");
             return set_workspace_model(app, app.state<workspaces::WsLock>(), id, sha);
         }},
        {"set_workspace_system_prompt", S,
         [](const AppHandle& app, const ArgReader& a) {
             auto id = a.text("id");
             auto prompt = a.opt_text("prompt");
             return set_workspace_system_prompt(app, app.state<workspaces::WsLock>(), id, prompt);
         }},
        {"set_workspace_rag", S,
         [](const AppHandle& app, const ArgReader& a) {
             auto workspace_id = a.text("workspaceId");
             auto on = a.boolean("on");
             return set_workspace_rag(app, app.state<workspaces::WsLock>(), workspace_id, on);
         }},
        {"workspace_attach_file", S,
         [](const AppHandle& app, const ArgReader& a) {
             auto workspace_id = a.text("workspaceId");
             auto sha = a.sha256("sha256");
             return workspace_attach_file(app, app.state<workspaces::WsLock>(), workspace_id, sha);
         }},
        {"workspace_detach_file", S,
         [](const AppHandle& app, const ArgReader& a) {
             auto workspace_id = a.text("workspaceId");
             auto sha = a.sha256("sha256");
             return workspace_detach_file(app, app.state<workspaces::WsLock>(), workspace_id, sha);
         }},
        {"get_preferences", S, [](const AppHandle& app, const ArgReader&) { return get_preferences(app); }},
        {"set_accent", S, [](const AppHandle& app, const ArgReader& a) { return set_accent(app, a.text("accent")); }},
        {"set_preferences", S,
         [](const AppHandle& app, const ArgReader& a) {
             // The preferences arrive as one object under "prefs", which preferences::read turns
             // into the record.
             auto prefs = a.record("prefs", preferences::read);
             return set_preferences(app, prefs);
         }},
        {"get_coach_state", S, [](const AppHandle& app, const ArgReader&) { return get_coach_state(app); }},
        {"coach_mark_seen", S,
         [](const AppHandle& app, const ArgReader& a) { return coach_mark_seen(app, a.text("id")); }},
        {"coach_reset", S, [](const AppHandle& app, const ArgReader&) { return coach_reset(app); }},
        {"get_curated_prompts", S, [](const AppHandle&, const ArgReader&) { return get_curated_prompts(); }},
        {"list_user_prompts", S, [](const AppHandle& app, const ArgReader&) { return list_user_prompts(app); }},
        {"save_user_prompt", S,
         [](const AppHandle& app, const ArgReader& a) {
             // Only the id is optional; title, category and body are read as required text.
             auto id = a.opt_text("id");
             auto title = a.text("title");
             auto category = a.text("category");
             auto body = a.text("body");
             return save_user_prompt(app, id, title, category, body);
         }},
        {"delete_user_prompt", S,
         [](const AppHandle& app, const ArgReader& a) { return delete_user_prompt(app, a.text("id")); }},
        {"get_templates", S, [](const AppHandle&, const ArgReader&) { return get_templates(); }},
    };
    // Entries already in out stay in front, and the new ones keep the order of the table. Names
    // are not checked for duplicates here.
    out.insert(out.end(), table.begin(), table.end());
}

}  // namespace quor_lib::commands
