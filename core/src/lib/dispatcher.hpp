// The command dispatcher: the one entry through which the page's commands reach the core.
#pragma once

#include "shell/app.hpp"
#include "shell/ipc.hpp"

namespace quor_lib {

using shell::CommandCall;
using shell::Responder;

// Registers the four shared states, in order: WsLock, Llm, Ops, Embedder.
void register_states(shell::App& app);

// Returns false, without answering, when the name is none of the 64 commands; the caller
// then answers "Command {} not found" (shell::answer_not_found). Short commands have answered
// when it returns; long ones answer later from the blocking pool. Every failure of a command,
// thrown or returned, is answered; nothing escapes to the caller.
bool dispatch(const AppHandle& app, CommandCall call, Responder respond);

}  // namespace quor_lib
