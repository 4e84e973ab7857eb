// The trash: deleted workspaces and documents are moved into ".trash" under the data root by
// one rename, under a name ending in the Unix seconds of the move, and purged after a week.
// Nothing here follows a symbolic link at ".trash" or inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/error.hpp"

namespace quor_lib::workspaces {

namespace fs = std::filesystem;

inline constexpr std::int64_t kTrashRetentionSeconds = 604800;

// ".trash" under the data root `root`, created when missing. Io (ENOTDIR, naming the path) when
// ".trash" is anything but a real directory, a symbolic link to one included.
Result<fs::path> trash_dir(const fs::path& root);

// The seconds an entry name carries: the text after its last hyphen (the whole name without
// one), digits with an optional leading plus sign, fitting a signed 64-bit integer.
std::optional<std::int64_t> trash_entry_seconds(std::string_view name);

// Removes every entry of the trash under `root` older than the retention period, measured from
// `now_seconds`. An entry that cannot be read is skipped and the purge goes on; a ".trash" that
// is not a real directory is left alone with a warning. Logs each removal and each failure
// under "ws"; never fails.
void purge_trash_at(const fs::path& root, std::int64_t now_seconds);
// The same, measured from the current time.
void purge_trash(const fs::path& root);

}  // namespace quor_lib::workspaces
