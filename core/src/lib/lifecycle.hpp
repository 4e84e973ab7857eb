// The two callbacks of the running application: a later launch of the program, and the
// events of the shell's event loop (of which only Exit does anything).
#pragma once

#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/runtime.hpp"

namespace quor_lib {

// Focuses the window "main", then takes it out of the minimized state. Arguments and
// working directory are not used; a hidden window stays hidden.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// At Exit: stops the inference engine, emits its stopped status as "runtime://server", and
// stops the embedding server (which logs "embedding server stopped" under "rag" when one ran).
// Runs on the main thread and blocks until both processes have ended. Every other event is
// left alone.
void on_run_event(const AppHandle& app, shell::RunEvent event);

}  // namespace quor_lib
