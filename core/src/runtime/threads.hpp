// The number of threads every llama-server the application starts computes with ("--threads"):
// the chat engine's and the embedding server's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quor_lib::runtime {

// Half the physical cores (else half the logical CPUs), at least one. The server's threads wait
// for one another at every step of a token, so as soon as another program takes a core one of
// them needs, every step waits for the scheduler and decoding falls a hundredfold: with threads
// on all but two of eight cores, four busy programs beside it took a reply from 370 to 11 tokens a
// second, where half the cores kept 275 with none, two or four of them. Half the cores gives up
// some speed on an idle machine (a quarter, on a model of a few hundred megabytes) to keep it
// on the busy desktop that is the usual case.
unsigned server_threads_for(std::optional<std::uint32_t> physical_cores, std::optional<std::uint32_t> logical_cores);

// The count for this machine, probed once per process. Safe from any thread.
unsigned server_threads();

// server_threads() in decimal, for a command line.
std::string server_threads_arg();

// How long the server's threads spin while they wait for one another ("--poll", 0 to 100): not
// at all, they sleep. Spinning threads take cores from the rest of the desktop and, on a busy
// machine, from each other; sleeping ones were as fast or faster wherever it mattered.
inline constexpr const char* kServerPoll = "0";

}  // namespace quor_lib::runtime
