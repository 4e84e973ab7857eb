// Running a long command's body on the blocking pool and turning its end into the answer,
// including the command's join-failure error when the body does not end normally.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "common/json.hpp"
#include "error/error.hpp"
#include "lib/dispatcher.hpp"
#include "ops/ops.hpp"

namespace quor_lib::commands {

// The description of a body that did not end normally: names the task and the fault.
std::string fault_description(const std::string& command, std::exception_ptr fault);
// The command's join-failure error ("import task failed: {}" of kind Download, ...) with the
// description in place. Only the twelve long commands have one.
QuorError join_failure(const std::string& command, const std::string& description);
QuorError join_failure(const std::string& command, std::exception_ptr fault);

// The name an import is labelled with: the path's last component when it is a plain name,
// else the whole path.
std::string import_label_name(const std::string& path);

// Runs the work of an operation the command itself began under `id`, and ends it: done on
// success, failed with the error's display text on error, and failed with the command's
// join-failure text when the work throws (then rethrown, so the command answers that failure
// too). Without this, a fault would leave the operation running and refuse every later begin.
template <class F>
auto run_own_operation(const AppHandle& app, ops::Ops& ops, const std::string& id, const std::string& command, F&& work)
    -> decltype(work()) {
    auto result = [&]() -> decltype(work()) {
        try {
            return work();
        } catch (...) {
            ops.failed(app, id, join_failure(command, std::current_exception()).to_string());
            throw;
        }
    }();
    if (result.ok()) {
        ops.done(app, id);
    } else {
        ops.failed(app, id, result.error().to_string());
    }
    return result;
}

// Runs `task` on the blocking pool and answers through `respond` once: its value, its error
// object, its argument refusal, or the join failure when it throws or never runs.
void run_long_task(const std::string& command, std::function<Result<json::Json>()> task, Responder respond);

}  // namespace quor_lib::commands
