/*
 * Narrows run_bounded to two outcomes: captured output with a wait status, or an Io error. A run
 * stopped for time or size becomes an error and its partial output is dropped.
 */
#include "platform/run_capture.hpp"

#include <string>

#include "platform/child.hpp"

namespace quor_lib::platform {

Result<Captured> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const CaptureLimits& limits) {
    // A relative path such as "bin/tool" is refused before anything is started.
    if (!program.is_absolute()) return error::IoError::custom("not an absolute program path: " + program.string());
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    BoundedLimits bounds;
    bounds.time_limit = limits.timeout;
    bounds.max_output = limits.max_output;
    bounds.stderr_to_output = limits.stderr_to_output;
    // No input: the program reads end-of-file at once, as from the null device.
    QUOR_TRY(BoundedRun run, run_bounded(argv, {}, bounds));
    switch (run.end) {
        case BoundedEnd::TimedOut:
            return error::IoError::custom("timed out after " + std::to_string(limits.timeout.count()) + " ms");
        case BoundedEnd::OutputTooLarge:
            return error::IoError::custom("output exceeds " + std::to_string(limits.max_output) + " bytes");
        // A non-zero exit status is no error here; the caller must inspect the returned status.
        case BoundedEnd::Exited: break;
    }
    return Captured{std::move(run.out), run.wait_status};
}

}  // namespace quor_lib::platform
