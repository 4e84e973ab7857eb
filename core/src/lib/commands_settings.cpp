// The commands over the local settings and libraries: the data root, preferences, walkthrough
// state, the prompt libraries and the workspace templates.
#include "coach/coach.hpp"
#include "common/text.hpp"
#include "lib/routes.hpp"
#include "models/templates/templates.hpp"
#include "platform/desktop.hpp"
#include "preferences/preferences.hpp"
#include "prompts/curated.hpp"
#include "prompts/user_prompts.hpp"
#include "shell/log.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib {

namespace {

using commands::answer_record;

// Answers the page from small stores kept under the data root. Most handlers resolve the root anew
// on each call, hand it to one function of the module that owns the data, and turn the outcome
// into JSON; nothing is cached here between calls. Loaded values are serialized directly, while
// most changes pass through answer_record and so answer with what the store returned. The curated
// prompts and the templates are the exception: they need no data root.
Result<json::Json> get_data_root() {
    QUOR_TRY(auto root, workspaces::data_root());
    // A file system path may hold bytes that are not valid UTF-8, which JSON text cannot carry.
    // The answer is therefore text to show, and may differ from the real path where bytes were
    // replaced.
    return json::Json(text::sanitize_utf8(root.string()));
}

Result<json::Json> reveal_data_root() {
    QUOR_TRY(auto root, workspaces::data_root());
    // When nothing can open it, the page hears why, with the folder's path (an Io error).
    QUOR_TRY(auto opened, platform::open_folder(root));
    // Still running is no failure: it is only logged, and the page gets the same null as for an
    // opener that has finished.
    if (opened == platform::FolderOpened::StillRunning) {
        log::info("quor_lib", "xdg-open still running for {}: taken as showing the folder",
                  text::debug_quote(root.string()));
    }
    return json::Json(nullptr);
}

Result<json::Json> get_preferences() {
    QUOR_TRY(auto root, workspaces::data_root());
    // The loaded value goes straight to to_json with no error check between, so the error this
    // handler itself passes on is that of a missing data root.
    return preferences::to_json(preferences::load(root));
}

Result<json::Json> set_accent(const std::string& accent) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_record(preferences::set_accent(root, accent));
}

Result<json::Json> set_preferences(const preferences::Preferences& prefs) {
    QUOR_TRY(auto root, workspaces::data_root());
    // Passes a whole preferences record to the store, whereas set_accent passes a single value.
    return answer_record(preferences::set(root, prefs));
}

Result<json::Json> get_coach_state() {
    QUOR_TRY(auto root, workspaces::data_root());
    return coach::to_json(coach::load(root));
}

Result<json::Json> coach_mark_seen(const std::string& id) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_record(coach::mark_seen(root, id));
}

Result<json::Json> coach_reset() {
    QUOR_TRY(auto root, workspaces::data_root());
    // A default-constructed state stands for nothing seen yet. It is answered only after the save
    // succeeded, so the page is not told of a reset that was not stored.
    coach::CoachState empty;
    QUOR_TRY_STATUS(coach::save(root, empty));
    return coach::to_json(empty);
}

Result<json::Json> get_curated_prompts() {
    // The set is borrowed through a pointer: this handler only reads it and must not free it.
    QUOR_TRY(const prompts::CuratedSet* set, prompts::curated_prompts());
    return prompts::to_json(*set);
}

Result<json::Json> list_user_prompts() {
    QUOR_TRY(auto root, workspaces::data_root());
    return prompts::to_json(prompts::load_user_prompts(root));
}

Result<json::Json> save_user_prompt(const std::optional<std::string>& id, const std::string& title,
                                    const std::string& category, const std::string& body) {
    QUOR_TRY(auto root, workspaces::data_root());
    // The id may be absent and is passed on as it is, so whether a prompt is added or replaced is
    // settled in upsert_user_prompt, not here.
    return answer_record(prompts::upsert_user_prompt(root, id, title, category, body));
}

Result<json::Json> delete_user_prompt(const std::string& id) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_record(prompts::remove_user_prompt(root, id));
}

Result<json::Json> get_templates() {
    // Borrowed and read-only, like the curated prompts.
    QUOR_TRY(const models::templates::TemplateSet* set, models::templates::templates());
    return models::templates::to_json(*set);
}

using commands::ArgReader;
using commands::pooled_short_route;
using commands::short_route;
constexpr auto kWs = error::ErrorKind::Workspace;

// The lambdas capture nothing: what a handler needs comes from the app handle or the argument
// reader at the time of the call.
const commands::Route kRoutes[] = {
    short_route("get_data_root", kWs, [](const AppHandle&, const ArgReader&) { return get_data_root(); }),
    // The reveals wait for the opener's outcome (seconds, on some desktops): on the pool.
    pooled_short_route("reveal_data_root", kWs, [](const AppHandle&, const ArgReader&) { return reveal_data_root(); }),
    short_route("get_preferences", kWs, [](const AppHandle&, const ArgReader&) { return get_preferences(); }),
    short_route("set_accent", kWs, [](const AppHandle&, const ArgReader& a) { return set_accent(a.text("accent")); }),
    short_route("set_preferences", kWs,
                [](const AppHandle&, const ArgReader& a) {
                    auto prefs = a.record("prefs", preferences::read);
                    return set_preferences(prefs);
                }),
    short_route("get_coach_state", kWs, [](const AppHandle&, const ArgReader&) { return get_coach_state(); }),
    short_route("coach_mark_seen", kWs,
                [](const AppHandle&, const ArgReader& a) { return coach_mark_seen(a.text("id")); }),
    short_route("coach_reset", kWs, [](const AppHandle&, const ArgReader&) { return coach_reset(); }),
    short_route("get_curated_prompts", kWs, [](const AppHandle&, const ArgReader&) { return get_curated_prompts(); }),
    short_route("list_user_prompts", kWs, [](const AppHandle&, const ArgReader&) { return list_user_prompts(); }),
    short_route("save_user_prompt", kWs,
                [](const AppHandle&, const ArgReader& a) {
                    // Reading each argument in its own statement fixes the order in which they are
                    // read. Inside a single call C++ leaves that order open, so which of two bad
                    // arguments is met first could vary. Only the id may be missing.
                    auto id = a.opt_text("id");
                    auto title = a.text("title");
                    auto category = a.text("category");
                    auto body = a.text("body");
                    return save_user_prompt(id, title, category, body);
                }),
    short_route("delete_user_prompt", kWs,
                [](const AppHandle&, const ArgReader& a) { return delete_user_prompt(a.text("id")); }),
    short_route("get_templates", kWs, [](const AppHandle&, const ArgReader&) { return get_templates(); }),
};

}  // namespace

// The span refers to the static array and copies nothing, so it stays valid for the whole run of
// the program.
std::span<const commands::Route> commands::settings_routes() { return kRoutes; }

}  // namespace quor_lib
