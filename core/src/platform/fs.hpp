// Small file-system layer: whole reads, whole writes, durable flushes, directory creation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quor_lib::platform {

namespace fs = std::filesystem;

// Creates the directory and its missing parents (0777 before the umask); existing is fine.
Status create_dir_all(const fs::path& dir);
// Reads a file whole.
Result<std::string> read_file(const fs::path& path);
// Writes every byte, continuing after partial writes and retrying interrupted ones.
Status write_all(int fd, std::string_view data);
// Flushes a file to the storage device, retrying when interrupted.
Status sync_fd(int fd);
// Flushes a directory, so that renames inside it survive a power loss.
Status sync_dir(const fs::path& dir);
// Renames without ever replacing an existing target (EEXIST when it exists).
Status rename_noreplace(const fs::path& from, const fs::path& to);

QuorError io_error(const std::error_code& ec);

}  // namespace quor_lib::platform
