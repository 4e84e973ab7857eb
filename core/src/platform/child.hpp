// Bounded helper runs: a program fed bytes on its standard input, its standard output
// captured, under a time limit and an output cap, with nothing of the parent's open but the
// three standard descriptors. Used for work on untrusted input that must not be able to take
// the application down with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quor_lib::platform {

namespace fs = std::filesystem;

struct BoundedLimits {
    std::chrono::milliseconds time_limit{60'000};  // from the start until the child has been reaped
    std::size_t max_output = 64u << 20;            // bytes of standard output kept
    std::uint64_t address_space = 0;               // RLIMIT_AS of the child in bytes; 0 keeps the parent's
    bool stderr_to_output = false;                 // standard error joins the captured output (else null)
    std::vector<std::string> env;                  // "NAME=value" added to the inherited environment
};

enum class BoundedEnd {
    Exited,          // the child ended by itself; `wait_status` tells how
    TimedOut,        // the time limit passed; the child's process group was killed
    OutputTooLarge,  // it wrote more than max_output bytes; its process group was killed
};

struct BoundedRun {
    BoundedEnd end = BoundedEnd::Exited;
    int wait_status = 0;  // as waitpid reports it (a SIGKILL status after TimedOut / OutputTooLarge)
    std::string out;      // standard output as far as it was read (at most max_output bytes)
};

// Runs argv[0] (a path; no PATH search) with the arguments. The child gets `input` on its
// standard input (a stream socket, closed after the last byte, so an early exit of the child
// never raises SIGPIPE here), its standard output on a pipe, its standard error on the null
// device (or on the same pipe with `stderr_to_output`), every other descriptor closed, its own process group, SIGKILL
// when the calling thread ends, and the address-space limit. The child is always reaped before this returns. Errors:
// the program could not be started (Io, with the reason exec gave), or a pipe, fork or poll failure.
Result<BoundedRun> run_bounded(const std::vector<std::string>& argv, std::string_view input,
                               const BoundedLimits& limits);

// The directory of the running executable (/proc/self/exe resolved).
Result<fs::path> current_exe_dir();

}  // namespace quor_lib::platform
