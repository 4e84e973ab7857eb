/*
 * Gathers the per-area route lists into one table and indexes it by name, each built once on first
 * use and unchanged afterwards.
 */
#include "lib/routes.hpp"

#include <cassert>
#include <unordered_map>

namespace quor_lib::commands {

const std::vector<Route>& routes() {
    static const std::vector<Route> all = [] {
        std::vector<Route> out;
        for (auto area : {workspace_routes(), settings_routes(), library_routes(), engine_routes(),
                          conversation_routes(), operation_routes(), document_routes(), monitoring_routes()}) {
            out.insert(out.end(), area.begin(), area.end());
        }
        return out;
    }();
    return all;
}

const Route* find_route(std::string_view name) {
    // The map points into the static table, so that vector must never be resized once built.
    static const std::unordered_map<std::string_view, const Route*> by_name = [] {
        std::unordered_map<std::string_view, const Route*> m;
        for (const auto& r : routes()) {
            bool added = m.emplace(r.name, &r).second;
            // With assertions disabled, emplace keeps the first route of a repeated name.
            assert(added && "a command name is routed twice");
            (void)added;
        }
        return m;
    }();
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
}

}  // namespace quor_lib::commands
