// The commands over the local settings and libraries: the data root, preferences, walkthrough
// state, the prompt libraries and the workspace templates.
#include "coach/coach.hpp"
#include "common/text.hpp"
#include "lib/routes.hpp"
#include "models/templates/templates.hpp"
#include "platform/process.hpp"
#include "preferences/preferences.hpp"
#include "prompts/curated.hpp"
#include "prompts/user_prompts.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib {

namespace {

using commands::answer_record;

Result<json::Json> get_data_root(const AppHandle& app) {
    QUOR_TRY(auto root, workspaces::data_root(app));
    return json::Json(text::sanitize_utf8(root.string()));
}

Result<json::Json> reveal_data_root(const AppHandle& app) {
    QUOR_TRY(auto root, workspaces::data_root(app));
    // Reaped in the background when it ends; a failure to start it is ignored.
    (void)platform::spawn_detached({"xdg-open", root.string()});
    return json::Json(nullptr);
}

Result<json::Json> get_preferences(const AppHandle& app) { return answer_record(preferences::load(app)); }

Result<json::Json> set_accent(const AppHandle& app, const std::string& accent) {
    return answer_record(preferences::set_accent(app, accent));
}

Result<json::Json> set_preferences(const AppHandle& app, const preferences::Preferences& prefs) {
    return answer_record(preferences::set(app, prefs));
}

Result<json::Json> get_coach_state(const AppHandle& app) { return answer_record(coach::load(app)); }

Result<json::Json> coach_mark_seen(const AppHandle& app, const std::string& id) {
    return answer_record(coach::mark_seen(app, id));
}

Result<json::Json> coach_reset(const AppHandle& app) {
    coach::CoachState empty;
    QUOR_TRY_STATUS(coach::save(app, empty));
    return coach::to_json(empty);
}

Result<json::Json> get_curated_prompts() {
    QUOR_TRY(const prompts::CuratedSet* set, prompts::curated_prompts());
    return prompts::to_json(*set);
}

Result<json::Json> list_user_prompts(const AppHandle& app) { return answer_record(prompts::load_user_prompts(app)); }

Result<json::Json> save_user_prompt(const AppHandle& app, const std::optional<std::string>& id,
                                    const std::string& title, const std::string& category, const std::string& body) {
    return answer_record(prompts::upsert_user_prompt(app, id, title, category, body));
}

Result<json::Json> delete_user_prompt(const AppHandle& app, const std::string& id) {
    return answer_record(prompts::remove_user_prompt(app, id));
}

Result<json::Json> get_templates() {
    QUOR_TRY(const models::templates::TemplateSet* set, models::templates::templates());
    return models::templates::to_json(*set);
}

using commands::ArgReader;
using commands::short_route;
constexpr auto kWs = error::ErrorKind::Workspace;

const commands::Route kRoutes[] = {
    short_route("get_data_root", kWs, [](const AppHandle& app, const ArgReader&) { return get_data_root(app); }),
    short_route("reveal_data_root", kWs, [](const AppHandle& app, const ArgReader&) { return reveal_data_root(app); }),
    short_route("get_preferences", kWs, [](const AppHandle& app, const ArgReader&) { return get_preferences(app); }),
    short_route("set_accent", kWs,
                [](const AppHandle& app, const ArgReader& a) { return set_accent(app, a.text("accent")); }),
    short_route("set_preferences", kWs,
                [](const AppHandle& app, const ArgReader& a) {
                    auto prefs = a.record("prefs", preferences::read);
                    return set_preferences(app, prefs);
                }),
    short_route("get_coach_state", kWs, [](const AppHandle& app, const ArgReader&) { return get_coach_state(app); }),
    short_route("coach_mark_seen", kWs,
                [](const AppHandle& app, const ArgReader& a) { return coach_mark_seen(app, a.text("id")); }),
    short_route("coach_reset", kWs, [](const AppHandle& app, const ArgReader&) { return coach_reset(app); }),
    short_route("get_curated_prompts", kWs, [](const AppHandle&, const ArgReader&) { return get_curated_prompts(); }),
    short_route("list_user_prompts", kWs,
                [](const AppHandle& app, const ArgReader&) { return list_user_prompts(app); }),
    short_route("save_user_prompt", kWs,
                [](const AppHandle& app, const ArgReader& a) {
                    auto id = a.opt_text("id");
                    auto title = a.text("title");
                    auto category = a.text("category");
                    auto body = a.text("body");
                    return save_user_prompt(app, id, title, category, body);
                }),
    short_route("delete_user_prompt", kWs,
                [](const AppHandle& app, const ArgReader& a) { return delete_user_prompt(app, a.text("id")); }),
    short_route("get_templates", kWs, [](const AppHandle&, const ArgReader&) { return get_templates(); }),
};

}  // namespace

std::span<const commands::Route> commands::settings_routes() { return kRoutes; }

}  // namespace quor_lib
