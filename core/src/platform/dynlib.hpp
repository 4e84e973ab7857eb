// Shared libraries loaded at run time, and where the running executable lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error/error.hpp"

namespace quor_lib::platform {

namespace fs = std::filesystem;

// The directory of the running executable (from /proc/self/exe); nullopt when it cannot be read.
std::optional<fs::path> executable_dir();

// Loads the shared library (symbols resolved now, kept local to it) and returns the address of
// `symbol`. The library stays loaded for the life of the process. The error (Io) carries the
// loader's own text.
Result<void*> load_symbol(const fs::path& library, const std::string& symbol);

}  // namespace quor_lib::platform
