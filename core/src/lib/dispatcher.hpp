// The command dispatcher: the one entry through which the page's commands reach the core.
#pragma once

#include <functional>
#include <string>

#include "common/json.hpp"
#include "shell/app.hpp"

namespace quor_lib {

// One command call as the shell delivers it.
struct CommandCall {
    std::string name;
    json::Json args = json::Json::object();  // whatever JSON value the page sent
    bool raw_payload = false;                // the call carried raw bytes instead of JSON
};

// Takes exactly one answer: ok with the success value, or not ok with the failure value
// (the error object {"code","message"} or a refusal string).
using Responder = std::function<void(bool ok, json::Json value)>;

// Registers the four shared states, in order: WsLock, Llm, Ops, Embedder.
void register_states(shell::App& app);

// Returns false, without answering, when the name is none of the 64 commands; the caller
// then answers "Command {} not found". Short commands have answered when it returns; long
// ones answer later from the blocking pool.
bool dispatch(const AppHandle& app, CommandCall call, Responder respond);

}  // namespace quor_lib
