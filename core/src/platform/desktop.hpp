// Handing a folder to the desktop's file manager, and hearing back when nothing could open it.
#pragma once

#include <chrono>
#include <filesystem>

#include "error/error.hpp"

namespace quor_lib::platform {

// How long open_folder waits for the opener to end. xdg-open hands the folder to the file
// manager and ends, or, on a desktop it does not know, searches for a program (seconds) and
// fails; only an opener that runs the file manager in the foreground is still running after
// this. It blocks its caller that long at most: call it from a blocking-pool worker.
inline constexpr std::chrono::milliseconds kOpenFolderWait{30'000};

// How an opener that did not fail ended.
enum class FolderOpened {
    Done,          // it ended with status 0
    StillRunning,  // it was still running after the wait (a file manager in the foreground); it is
                   // reaped in the background and its outcome is not known
};

// Opens `dir` in the desktop's file manager with `xdg-open` (searched on PATH), its standard
// input and output on the null device, and waits for the program to end, at most `wait`.
// Ending with status 0 is Done; still running then is StillRunning. Otherwise fails (kind Io)
// with "could not open {dir} in the file manager: {why}", where why is the program's last line
// on standard error ("xdg-open: no method available for opening '…'"), else its exit status, or
// the reason it could not be started. Safe from any thread.
Result<FolderOpened> open_folder(const std::filesystem::path& dir, std::chrono::milliseconds wait = kOpenFolderWait);

}  // namespace quor_lib::platform
