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

// True only for a process that is provably a server of this data root: a process of this real
// user, named "llama-server" by the kernel and by its executable's file name, whose executable
// lies inside the data root's "runtimes" folder and one of whose arguments (the model file) lies
// inside the data root. Folders count as given and as resolved through symbolic links (the
// runtimes folder may be a link of its own), compared component by component. A process whose
// command line was too long to read whole is never one.
bool is_leftover_server(const platform::ProcessEntry& process, const fs::path& data_root);

// Kills (SIGKILL) every such process and returns their pids; logs a warning for each. Call it
// only while this process holds the data root's lock, before any server of its own has started.
std::vector<pid_t> end_leftover_servers(const fs::path& data_root);

}  // namespace quor_lib::runtime
