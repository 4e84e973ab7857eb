// Handing a folder to the desktop's file manager, and hearing back when nothing could open it.
#pragma once

#include <chrono>
#include <filesystem>

#include "error/error.hpp"

namespace quor_lib::platform {

// How long open_folder waits for the opener to say how it went. It runs on the thread that
// delivered the command (the window's, for a short command), so it is kept short.
inline constexpr std::chrono::milliseconds kOpenFolderWait{1500};

// Opens `dir` in the desktop's file manager with `xdg-open` (searched on PATH), its standard
// input and output on the null device. Waits for the program at most `wait`: when it ends with
// status 0, or is still running then (a file manager that stays in the foreground; it is reaped
// in the background), the folder counts as opened. Otherwise fails (kind Io) with
// "could not open {dir} in the file manager: {why}", where why is the program's last line on
// standard error ("xdg-open: no method available for opening '…'"), else its exit status, or
// the reason it could not be started. Safe from any thread.
Status open_folder(const std::filesystem::path& dir, std::chrono::milliseconds wait = kOpenFolderWait);

}  // namespace quor_lib::platform
