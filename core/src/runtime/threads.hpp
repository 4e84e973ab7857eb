// The number of threads every llama-server the application starts computes with ("--threads"):
// the chat engine's and the embedding server's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quor_lib::runtime {

// Two fewer than the physical cores (else the logical CPUs), at least one. The server's threads
// wait for one another at every step of a token, so a server that has a thread on every core
// stalls as soon as anything else wants a core (the window drawing the reply, another busy
// program) and decodes a hundred times slower; two cores left free keep it at full speed.
unsigned server_threads_for(std::optional<std::uint32_t> physical_cores, std::optional<std::uint32_t> logical_cores);

// The count for this machine, probed once per process. Safe from any thread.
unsigned server_threads();

// server_threads() in decimal, for a command line.
std::string server_threads_arg();

}  // namespace quor_lib::runtime
