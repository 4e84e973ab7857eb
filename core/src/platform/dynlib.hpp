// Shared libraries loaded at run time.
#pragma once

#include <filesystem>
#include <string>

#include "error/error.hpp"

namespace quor_lib::platform {

namespace fs = std::filesystem;

// Loads the shared library (symbols resolved now, kept local to it) and returns the address of
// `symbol`. The library stays loaded for the life of the process. The error (Io) carries the
// loader's own text.
Result<void*> load_symbol(const fs::path& library, const std::string& symbol);

// Whether the dynamic loader finds and loads the library by this name (searched as a program's
// own dependency would be: LD_LIBRARY_PATH, the loader's cache, the default folders). It is
// unloaded again. The error (Io) carries the loader's own text.
Status library_loadable(const std::string& soname);

}  // namespace quor_lib::platform
