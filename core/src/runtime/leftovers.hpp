// Servers left running by an earlier run that ended without stopping them. The engine and the
// embedding server end with the process that started them; this start-up sweep is the second
// line, for whatever got past that.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "platform/process.hpp"

namespace quor_lib::runtime {

namespace fs = std::filesystem;

// True only for a process that is provably a server of this data root: its executable lies
// under the data root's "runtimes" folder and one of its arguments (the model file) lies under
// the data root. Both tests accept the root as given and as resolved through symbolic links.
bool is_leftover_server(const platform::ProcessEntry& process, const fs::path& data_root);

// Kills (SIGKILL) every such process of this user and returns their pids; logs a warning for
// each. Call it only while this process holds the data root's lock, before any server of its
// own has started.
std::vector<pid_t> end_leftover_servers(const fs::path& data_root);

}  // namespace quor_lib::runtime
