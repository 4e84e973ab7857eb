// The trash: deleted workspaces and documents are moved into ".trash" under the data root by
// one rename, under a name ending in the Unix seconds of the move, and purged after a week.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "shell/app.hpp"

namespace quor_lib::workspaces {

namespace fs = std::filesystem;

inline constexpr std::int64_t kTrashRetentionSeconds = 604800;

// ".trash" under the data root, created when missing.
Result<fs::path> trash_dir(const AppHandle& app);

// The seconds an entry name carries: the text after its last hyphen (the whole name without
// one), digits with an optional leading plus sign, fitting a signed 64-bit integer.
std::optional<std::int64_t> trash_entry_seconds(std::string_view name);

// Removes every entry older than the retention period, measured from `now_seconds`. Never
// follows symbolic links; logs each removal and each failure under "ws"; never fails.
void purge_trash_at(const AppHandle& app, std::int64_t now_seconds);
// The same, measured from the current time.
void purge_trash(const AppHandle& app);

}  // namespace quor_lib::workspaces
