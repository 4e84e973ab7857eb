#include "lib/dispatcher.hpp"

#include "lib/long_task.hpp"
#include "lib/routes.hpp"
#include "ops/ops.hpp"
#include "ragstore/embed/embedder.hpp"
#include "runtime/llm.hpp"
#include "workspaces/store.hpp"

namespace quor_lib {

void register_states(shell::App& app) {
    app.states().manage(std::make_unique<workspaces::WsLock>());
    app.states().manage(std::make_unique<runtime::Llm>());
    app.states().manage(std::make_unique<ops::Ops>());
    app.states().manage(std::make_unique<ragstore::embed::Embedder>());
}

bool dispatch(const AppHandle& app, CommandCall call, Responder respond) {
    const commands::Route* route = commands::find_route(call.name);
    if (route == nullptr) return false;

    if (route->long_running) {
        // The task reads its own arguments, so even a refusal answers after this returns.
        auto shared_call = std::make_shared<CommandCall>(std::move(call));
        commands::Handler handler = route->handler;
        commands::run_long_task(
            shared_call->name,
            [app, shared_call, handler]() { return handler(app, commands::ArgReader(*shared_call)); },
            std::move(respond));
        return true;
    }

    bool ok = false;
    json::Json value;
    try {
        Result<json::Json> r = route->handler(app, commands::ArgReader(call));
        ok = r.ok();
        value = ok ? std::move(r).value() : r.error().to_json();
    } catch (const commands::ArgRefusal& refusal) {
        value = json::Json(refusal.text);
    }
    respond(ok, std::move(value));
    return true;
}

}  // namespace quor_lib
