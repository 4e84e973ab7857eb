// Where things live on this platform: the home directory, the XDG base directories.
#pragma once

#include <filesystem>
#include <optional>

namespace quor_lib::platform {

namespace fs = std::filesystem;

// HOME when set and not empty, else the user database's home for the current user id.
std::optional<fs::path> home_dir();
// $XDG_DATA_HOME when set to an absolute path, else <home>/.local/share.
std::optional<fs::path> data_home();
// $XDG_STATE_HOME when set to an absolute path, else <home>/.local/state.
std::optional<fs::path> state_home();
// $XDG_RUNTIME_DIR when set to an absolute path, else the temporary directory.
fs::path runtime_dir();

}  // namespace quor_lib::platform
