// The inference-engine commands: start the engine for a workspace's model, stop it, and
// describe it.
#include "downloads/library.hpp"
#include "lib/routes.hpp"
#include "runtime/llm.hpp"
#include "workspaces/data_root.hpp"
#include "workspaces/store.hpp"

namespace quor_lib {

namespace {

// Connects page requests to the one runtime::Llm that each route fetches from the app handle with
// llm_of. Starting is a chain of lookups: workspace id, then that workspace's active model, then a
// display name from the model library, and only then runtime::ensure. A failure at any link
// returns before the engine is touched. Stopping and describing skip the chain and need neither a
// workspace nor the data root.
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
    if (ws == nullptr) return QuorError::workspace("workspace not found");
    if (!ws->active_model) return QuorError::chat("no model selected for this workspace");
    const std::string sha = *ws->active_model;
    QUOR_TRY(auto library, downloads::list_library(root));
    // The digest doubles as the name when no library record matches, so a missing record is no
    // error at this point; ensure receives the digest in either case.
    std::string name = sha;
    for (const auto& m : library) {
        if (m.sha256 == sha) {
            name = m.display_name;
            break;
        }
    }
    QUOR_TRY_STATUS(runtime::ensure(app, llm, root, sha, name));
    return json::Json(nullptr);
}

Result<json::Json> stop_engine(const AppHandle& app, runtime::Llm& llm) {
    runtime::stop_and_announce(app, llm);
    return json::Json(nullptr);
}

Result<json::Json> get_api_info(runtime::Llm& llm) { return runtime::to_json(runtime::api_info(llm)); }

using commands::ArgReader;
using commands::llm_of;
using commands::long_route;
using commands::short_route;
constexpr auto kRuntime = error::ErrorKind::Runtime;

const commands::Route kRoutes[] = {
    long_route("start_engine", kRuntime, "engine task failed: {}",
               [](const AppHandle& app, const ArgReader& a) {
                   auto workspace_id = a.text("workspaceId");
                   return start_engine(app, llm_of(app), workspace_id);
               }),
    short_route("stop_engine", kRuntime,
                [](const AppHandle& app, const ArgReader&) { return stop_engine(app, llm_of(app)); }),
    short_route("get_api_info", kRuntime,
                [](const AppHandle& app, const ArgReader&) { return get_api_info(llm_of(app)); }),
};

}  // namespace

std::span<const commands::Route> commands::engine_routes() { return kRoutes; }

}  // namespace quor_lib
