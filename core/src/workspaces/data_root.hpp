// The data root and the one routine that replaces a file under it whole.
#pragma once

#include <filesystem>
#include <string_view>

#include "error/error.hpp"
#include "shell/app.hpp"

namespace quor_lib::workspaces {

namespace fs = std::filesystem;

inline constexpr const char* kBundleId = "com.quor.app";

// Resolves the data root afresh ($XDG_DATA_HOME or ~/.local/share, then the bundle id) and
// creates its "workspaces" directory with every missing parent. Path "unknown path" when no
// home directory can be found; Io when the directories cannot be created.
Result<fs::path> data_root(const AppHandle& app);

// The sibling a target is written through: its extension replaced by "tmp~", or ".tmp~"
// appended to a name without one.
fs::path temp_sibling(const fs::path& target);

// Writes the bytes whole to the temporary sibling, flushes it to the device, renames it over
// the target and flushes the directory. Writers of one target are serialised in-process.
Status write_json_atomic(const fs::path& target, std::string_view bytes);

}  // namespace quor_lib::workspaces
