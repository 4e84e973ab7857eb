// The operations commands: list, cancel, dismiss and retry the long-running operations.
#include "downloads/download.hpp"
#include "lib/routes.hpp"
#include "ops/ops.hpp"
#include "runtime/llm.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib {

namespace {

// Lets the page see the operations held in the shared ops::Ops and act on one of them by its id.
// Cancelling splits by kind, because the engine is stopped through the runtime and not through
// ops. Retrying takes the download's details from the old operation, dismisses it and starts a new
// download.
Result<json::Json> list_operations(ops::Ops& ops) { return ops::to_json(ops.snapshot()); }

Result<json::Json> cancel_operation(const AppHandle& app, ops::Ops& ops, runtime::Llm& llm, const std::string& id) {
    // An id of any other kind goes to ops.cancel, and both paths answer null.
    if (ops.kind_of(id) == ops::OpKind::Engine) {
        runtime::stop_and_announce(app, llm);
    } else {
        ops.cancel(id);
    }
    return json::Json(nullptr);
}

Result<json::Json> dismiss_operation(const AppHandle& app, ops::Ops& ops, const std::string& id) {
    ops.dismiss(app, id);
    return json::Json(nullptr);
}

Result<json::Json> retry_operation(const AppHandle& app, ops::Ops& ops, const std::string& id) {
    // Must come before the dismissal, while the operation is still listed. One without retry
    // details is refused here and stays in the list.
    auto retry = ops.retry_of(id);
    if (!retry) return QuorError::chat("this operation has no retry");
    ops.dismiss(app, id);
    QUOR_TRY(auto root, workspaces::data_root());
    // Retry details are a catalog entry id and a quant, so downloads are what this command can
    // repeat.
    return commands::answer_null(downloads::start(app, root, retry->entry_id, retry->quant));
}

using commands::ArgReader;
using commands::llm_of;
using commands::ops_of;
using commands::short_route;
constexpr auto kChat = error::ErrorKind::Chat;

const commands::Route kRoutes[] = {
    short_route("list_operations", kChat,
                [](const AppHandle& app, const ArgReader&) { return list_operations(ops_of(app)); }),
    short_route("cancel_operation", kChat,
                [](const AppHandle& app, const ArgReader& a) {
                    return cancel_operation(app, ops_of(app), llm_of(app), a.text("id"));
                }),
    short_route(
        "dismiss_operation", kChat,
        [](const AppHandle& app, const ArgReader& a) { return dismiss_operation(app, ops_of(app), a.text("id")); }),
    short_route(
        "retry_operation", kChat,
        [](const AppHandle& app, const ArgReader& a) { return retry_operation(app, ops_of(app), a.text("id")); }),
};

}  // namespace

std::span<const commands::Route> commands::operation_routes() { return kRoutes; }

}  // namespace quor_lib
