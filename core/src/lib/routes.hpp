// The table of the 64 commands: each name with its kind (short or long-running) and the
// handler that reads its arguments in declared order and calls its command function.
#pragma once

#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "lib/args.hpp"
#include "shell/app.hpp"

namespace quor_lib::commands {

using Handler = Result<json::Json> (*)(const AppHandle& app, const ArgReader& args);

struct Route {
    std::string_view name;
    bool long_running;
    Handler handler;
};

// Every command, in the order of the routing table.
const std::vector<Route>& routes();
// The route of a name matched byte for byte, or nullptr.
const Route* find_route(std::string_view name);

// The routes of the workspace, settings and library commands (lib/routes_local.cpp).
void add_local_routes(std::vector<Route>& out);

}  // namespace quor_lib::commands
