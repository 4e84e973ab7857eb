// Running a long command's body on the blocking pool and turning its end into the answer,
// including the command's join-failure error when the body does not end normally.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "common/json.hpp"
#include "error/error.hpp"
#include "lib/dispatcher.hpp"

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

// Runs `task` on the blocking pool and answers through `respond` once: its value, its error
// object, its argument refusal, or the join failure when it throws or never runs.
void run_long_task(const std::string& command, std::function<Result<json::Json>()> task, Responder respond);

}  // namespace quor_lib::commands
