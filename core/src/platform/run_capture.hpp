// Running a short helper program to completion with its standard output captured, under a
// time limit: the program is named by absolute path (never searched on PATH), gets the null
// device as standard input and error, inherits no other descriptor, and is killed with its
// whole process group when the limit passes or its output grows too large.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace quor_lib::platform {

struct CaptureLimits {
    std::chrono::milliseconds timeout{5000};
    std::size_t max_output = 4u << 20;  // bytes of standard output kept before giving up
};

struct Captured {
    std::string out;  // standard output as bytes
    int status = 0;   // the wait status (see describe_status)
};

// Runs `program` (an absolute path) with `args` and waits for it, at most `limits.timeout`.
// Errors (kind Io): a relative program path, a program that cannot be started (with the
// system's reason), "timed out after {} ms", "output exceeds {} bytes". A child that does not
// end at once after SIGKILL (stuck in the kernel) is left to a background reaper, so the call
// itself never waits past the limit by more than a short grace period. Safe from any thread.
Result<Captured> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const CaptureLimits& limits = {});

}  // namespace quor_lib::platform
