#include "lib/dispatcher.hpp"

#include <memory>

#include "lib/routes.hpp"
#include "lib/run_command.hpp"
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
    if (route->kind == commands::Kind::Short && !route->pooled) {
        commands::run_short(*route, app, call, respond);
        return true;
    }
    // The job reads its own arguments, so even a refusal answers after this returns. A pooled
    // short command answers as it would inline (its route's fault text).
    auto shared_call = std::make_shared<const CommandCall>(std::move(call));
    commands::run_long(
        *route,
        [app, shared_call, handler = route->handler] { return handler(app, commands::ArgReader(*shared_call)); },
        std::move(respond));
    return true;
}

}  // namespace quor_lib
