// The nine workspace commands. Each holds WsLock for its whole store call.
#include <mutex>

#include "downloads/library.hpp"
#include "lib/routes.hpp"
#include "workspaces/data_root.hpp"
#include "workspaces/store.hpp"

namespace quor_lib {

namespace {

using commands::answer_record;
using workspaces::WsLock;

// Funnels the workspace commands through one helper, holding, so that they run one at a time. A
// route reads its arguments first, fetches the WsLock shared through the app's state, and passes
// both to a handler. The handler wraps its store call in a lambda, and holding takes the mutex,
// resolves the data root, runs the lambda and turns its result into the answer. A new command that
// changes workspaces should take the same path, or it could interleave with these.
WsLock& ws_lock(const AppHandle& app) { return app.state<WsLock>(); }

// Runs one store call under the workspace lock and answers its record.
template <class F>
Result<json::Json> holding(WsLock& lock, F&& store_call) {
    // Taken before the root is resolved and released only after the answer has been built, on
    // error returns too. The mutex is not recursive, so a store call must not lock it again or
    // call holding itself.
    std::lock_guard<std::mutex> g(lock.mu);
    // Without a data root the command ends here and the store call never runs.
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_record(store_call(root));
}

Result<json::Json> list_workspaces(WsLock& lock) {
    return holding(lock, [&](const std::filesystem::path& root) { return workspaces::list(root); });
}

Result<json::Json> create_workspace(WsLock& lock, const std::string& name, const std::string& purpose,
                                    std::uint16_t accent_hue, const std::string& glyph,
                                    const std::optional<std::string>& template_id) {
    // Capturing by reference works because holding runs the lambda before it returns, while the
    // caller's arguments still exist. A lambda kept for later would need copies.
    return holding(lock, [&](const std::filesystem::path& root) {
        return workspaces::create(root, name, purpose, accent_hue, glyph, template_id);
    });
}

Result<json::Json> activate_workspace(WsLock& lock, const std::string& id) {
    return holding(lock, [&](const std::filesystem::path& root) { return workspaces::activate(root, id); });
}

Result<json::Json> delete_workspace(WsLock& lock, const std::string& id) {
    return holding(lock, [&](const std::filesystem::path& root) { return workspaces::delete_(root, id); });
}

// An installed embedding model is refused: it answers no chat. Any other text is stored as given.
Result<json::Json> set_workspace_model(WsLock& lock, const std::string& id, const std::optional<ids::Digest>& sha256) {
    // The return type is spelled out because the body returns both a QuorError and the store's
    // result, from which C++ could not deduce one type.
    return holding(lock, [&](const std::filesystem::path& root) -> Result<workspaces::Workspace> {
        // No digest, or text that is not a valid one, skips the library check and goes directly to
        // set_model.
        if (sha256 && sha256->valid()) {
            // A library that cannot be read refuses nothing here; the chat turn looks again.
            auto found = downloads::find_model(root, sha256->key());
            // The order of the tests matters: first that the lookup succeeded, then that it found
            // a model, and only then is the model itself read. A valid digest that is not in the
            // library therefore passes.
            if (found.ok() && *found && downloads::embedding_only(**found)) {
                // Returns before set_model is called, so the workspace keeps the model it had.
                return QuorError::workspace(downloads::embedding_only_text(**found));
            }
        }
        // Hands over the digest object itself, not the key used for the lookup, so the store still
        // has the text as it was sent.
        return workspaces::set_model(root, id, sha256);
    });
}

Result<json::Json> set_workspace_system_prompt(WsLock& lock, const std::string& id,
                                               const std::optional<std::string>& prompt) {
    // An absent prompt reaches the store as an empty optional, which keeps it distinct from a
    // prompt that is an empty string.
    return holding(lock,
                   [&](const std::filesystem::path& root) { return workspaces::set_system_prompt(root, id, prompt); });
}

Result<json::Json> set_workspace_rag(WsLock& lock, const std::string& workspace_id, bool on) {
    return holding(lock,
                   [&](const std::filesystem::path& root) { return workspaces::set_rag(root, workspace_id, on); });
}

// Only the workspace store is called: no check is made here that the digest belongs to an imported
// document.
Result<json::Json> workspace_attach_file(WsLock& lock, const std::string& workspace_id, const ids::Digest& sha256) {
    return holding(
        lock, [&](const std::filesystem::path& root) { return workspaces::attach_file(root, workspace_id, sha256); });
}

Result<json::Json> workspace_detach_file(WsLock& lock, const std::string& workspace_id, const ids::Digest& sha256) {
    return holding(
        lock, [&](const std::filesystem::path& root) { return workspaces::detach_file(root, workspace_id, sha256); });
}

using commands::ArgReader;
using commands::short_route;
constexpr auto kWs = error::ErrorKind::Workspace;

const commands::Route kRoutes[] = {
    short_route("list_workspaces", kWs,
                [](const AppHandle& app, const ArgReader&) { return list_workspaces(ws_lock(app)); }),
    short_route("create_workspace", kWs,
                [](const AppHandle& app, const ArgReader& a) {
                    // The arguments are read into locals before the handler is called, so a bad
                    // one is met before the lock is taken, and the reading order is fixed.
                    auto name = a.text("name");
                    auto purpose = a.text("purpose");
                    auto accent_hue = a.u16("accentHue");
                    auto glyph = a.text("glyph");
                    auto template_id = a.opt_text("templateId");
                    return create_workspace(ws_lock(app), name, purpose, accent_hue, glyph, template_id);
                }),
    short_route(
        "activate_workspace", kWs,
        [](const AppHandle& app, const ArgReader& a) { return activate_workspace(ws_lock(app), a.text("id")); }),
    short_route("delete_workspace", kWs,
                [](const AppHandle& app, const ArgReader& a) { return delete_workspace(ws_lock(app), a.text("id")); }),
    short_route("set_workspace_model", kWs,
                [](const AppHandle& app, const ArgReader& a) {
                    auto id = a.text("id");
                    // The digest is optional here, unlike in the attach and detach routes, which
                    // require one.
                    auto sha = a.opt_sha256("sha256");
                    return set_workspace_model(ws_lock(app), id, sha);
                }),
    short_route("set_workspace_system_prompt", kWs,
                [](const AppHandle& app, const ArgReader& a) {
                    auto id = a.text("id");
                    auto prompt = a.opt_text("prompt");
                    return set_workspace_system_prompt(ws_lock(app), id, prompt);
                }),
    short_route("set_workspace_rag", kWs,
                [](const AppHandle& app, const ArgReader& a) {
                    auto workspace_id = a.text("workspaceId");
                    auto on = a.boolean("on");
                    return set_workspace_rag(ws_lock(app), workspace_id, on);
                }),
    short_route("workspace_attach_file", kWs,
                [](const AppHandle& app, const ArgReader& a) {
                    auto workspace_id = a.text("workspaceId");
                    auto sha = a.sha256("sha256");
                    return workspace_attach_file(ws_lock(app), workspace_id, sha);
                }),
    short_route("workspace_detach_file", kWs,
                [](const AppHandle& app, const ArgReader& a) {
                    auto workspace_id = a.text("workspaceId");
                    auto sha = a.sha256("sha256");
                    return workspace_detach_file(ws_lock(app), workspace_id, sha);
                }),
};

}  // namespace

// Gives a view of the static table, not a copy; a command missing from the table is not offered
// through this function.
std::span<const commands::Route> commands::workspace_routes() { return kRoutes; }

}  // namespace quor_lib
