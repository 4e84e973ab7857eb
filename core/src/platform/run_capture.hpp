// Running a short helper program to completion with its standard output captured, under a
// time limit: the program is named by absolute path (never searched on PATH), reads end-of-file
// on standard input, writes its standard error to the null device (or into the captured output), inherits no other
// descriptor, and is killed with its whole process group when the limit passes or its output
// grows too large. A thin reading of run_bounded (platform/child.hpp) for probe programs.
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
    bool stderr_to_output = false;      // standard error captured with standard output
};

struct Captured {
    std::string out;  // standard output as bytes
    int status = 0;   // the wait status (see describe_status)
};

// Runs `program` (an absolute path) with `args` and waits for it, at most `limits.timeout`.
// Errors (kind Io): a relative program path, a program that cannot be started (with the
// system's reason), "timed out after {} ms", "output exceeds {} bytes". The child is always
// reaped before this returns. Safe from any thread.
Result<Captured> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const CaptureLimits& limits = {});

}  // namespace quor_lib::platform
