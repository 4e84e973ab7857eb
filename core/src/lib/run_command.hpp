// The one place where a command's end becomes its answer. Whatever the command does (returns
// a value, returns an error, refuses an argument, throws anything), the call is answered
// exactly once: the value, the error object, the refusal text, or the route's fault error.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "error/error.hpp"
#include "lib/routes.hpp"
#include "ops/ops.hpp"
#include "shell/ipc.hpp"

namespace quor_lib::commands {

using shell::CommandCall;
using shell::Responder;
using Body = std::function<Result<json::Json>()>;

// Runs `body` on the calling thread and answers through `respond` once.
void answer_body(const Route& route, const Body& body, const Responder& respond);

// Runs a short route for one call on the calling thread; it has answered when this returns.
void run_short(const Route& route, const AppHandle& app, const CommandCall& call, const Responder& respond);

// Queues `body` on the blocking pool and returns at once; the answer comes from the pool
// thread. When the pool cannot take the job, answers the route's fault ("task ... was
// cancelled"; "command ..." for a pooled short route).
// `route` must outlive the job: the routed entries live for the whole process.
void run_long(const Route& route, Body body, Responder respond);
// The same for the route of `command`, which must be a routed name.
void run_long_task(std::string_view command, Body body, Responder respond);

// The description of a fault: "task {name} failed: {message}" for a long command, "command
// {name} failed: {message}" for a short one ("... failed" when the fault has no message).
std::string fault_description(const Route& route, std::exception_ptr fault);
// The route's fault error with the description in place.
QuorError fault_error(const Route& route, const std::string& description);
// The fault error of the route of `command` (a routed name) for a thrown fault.
QuorError fault_error(std::string_view command, std::exception_ptr fault);

// Runs the work of an operation the command itself began under `id`, and ends it: done on
// success, failed with the error's display text on error (cancelled instead when `cancel` is
// set by then), and failed with the command's fault text when the work throws (then rethrown,
// so the command answers that fault too). Without this, a fault would leave the operation
// running and refuse every later begin.
template <class F>
auto run_own_operation(const AppHandle& app, ops::Ops& ops, const std::string& id, std::string_view command, F&& work,
                       const ops::CancelToken& cancel = {}) -> decltype(work()) {
    auto result = [&]() -> decltype(work()) {
        try {
            return work();
        } catch (...) {
            ops.failed(app, id, fault_error(command, std::current_exception()).to_string());
            throw;
        }
    }();
    if (result.ok()) {
        ops.done(app, id);
    } else if (ops::is_cancelled(cancel)) {
        ops.cancelled(app, id);
    } else {
        ops.failed(app, id, result.error().to_string());
    }
    return result;
}

}  // namespace quor_lib::commands
