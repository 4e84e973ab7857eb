// The table of the 64 commands. One entry per command carries everything the dispatcher needs
// of it: its name, its kind (short, or long-running on the blocking pool; a few short ones run
// there too), the error it
// answers when it does not end normally, and its handler, which reads the page's arguments in
// declared order and calls the command's body. Adding a command is adding its entry (in the
// file of its area, beside its body) and its body; nothing else names it.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "lib/args.hpp"
#include "ops/ops.hpp"
#include "runtime/llm.hpp"
#include "shell/app.hpp"

namespace quor_lib::commands {

enum class Kind { Short, Long };

using Handler = Result<json::Json> (*)(const AppHandle& app, const ArgReader& args);

struct Route {
    std::string_view name;
    Kind kind;
    // The answer when the command does not end normally (it throws, or its job never runs):
    // an error of `fault_kind` whose text is `fault_text` with a description of the fault in
    // place of "{}". Long commands carry their join-failure text ("probe task failed: {}").
    error::ErrorKind fault_kind;
    const char* fault_text;
    Handler handler;
    // A short command whose work can take long on a user's data (it reads every conversation
    // file the first time): it answers as a short command does, but runs on the blocking pool
    // like a long one, so that the thread that delivered it (the window's) never waits for it.
    bool pooled = false;
};

// A short command whose faults are errors of `kind` holding only the description.
constexpr Route short_route(std::string_view name, error::ErrorKind kind, Handler handler) {
    return Route{name, Kind::Short, kind, "{}", handler};
}
// The same, run on the blocking pool.
constexpr Route pooled_short_route(std::string_view name, error::ErrorKind kind, Handler handler) {
    return Route{name, Kind::Short, kind, "{}", handler, true};
}
// A long-running command with its join-failure kind and text.
constexpr Route long_route(std::string_view name, error::ErrorKind kind, const char* join_text, Handler handler) {
    return Route{name, Kind::Long, kind, join_text, handler};
}

// Every command: the routes of each area in turn.
const std::vector<Route>& routes();
// The route of a name matched byte for byte, or nullptr.
const Route* find_route(std::string_view name);

// The routes of each area, defined beside the area's command bodies (lib/commands_*.cpp).
std::span<const Route> workspace_routes();
std::span<const Route> settings_routes();
std::span<const Route> library_routes();
std::span<const Route> engine_routes();
std::span<const Route> conversation_routes();
std::span<const Route> operation_routes();
std::span<const Route> document_routes();
std::span<const Route> monitoring_routes();

// The injected states a handler passes to its body.
inline ops::Ops& ops_of(const AppHandle& app) { return app.state<ops::Ops>(); }
inline runtime::Llm& llm_of(const AppHandle& app) { return app.state<runtime::Llm>(); }

// The answers of command bodies: a record (or list) through its to_json, null for a success
// without a value, a text as a JSON string; an error passes unchanged.
template <class T>
Result<json::Json> answer_record(Result<T> r) {
    if (!r.ok()) return std::move(r).error();
    return json::Json(to_json(r.value()));
}
inline Result<json::Json> answer_null(Status s) {
    if (!s.ok()) return std::move(s).error();
    return json::Json(nullptr);
}
inline Result<json::Json> answer_text(Result<std::string> r) {
    if (!r.ok()) return std::move(r).error();
    return json::Json(std::move(r).value());
}

}  // namespace quor_lib::commands
