// Connections on the index file kept open past the operation that opened them: the file's
// holder (db.cpp) and the chat turns' warm connection (ragstore/retrieve). A kept connection is
// bound to the file it was opened on, by device and inode, and is used again only while that file
// is still the one at its path: a file moved aside (the quarantine), deleted or replaced is never
// read or written through it again.
//
// SQLite deletes the log ("-wal") and shared-memory ("-shm") files BY NAME when the last
// connection on a file closes. A kept connection may outlive its file at that path, and then
// those names belong to a newer file: so a kept connection never deletes them (its log is
// truncated to nothing instead, once checkpointed in full), and it is closed without a
// checkpoint once its file has left the path.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error/error.hpp"
#include "ragstore/index/sqlite.hpp"

namespace quor_lib::ragstore::index {

namespace fs = std::filesystem;

// The file at a path, by device and inode.
struct KeptFile {
    fs::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    // The file at `path` now; fails when nothing is there.
    static Result<KeptFile> at(const fs::path& path);
    // True when the file at `path` is still this one.
    bool at_path() const;

    bool operator==(const KeptFile&) const = default;
};

// Readies a connection to be kept: its close never deletes the log and shared-memory files by
// name, and a log it checkpoints in full at its close is truncated to nothing (so the next first
// open has no log to read again). A refusal only costs that truncation.
void keep_log_on_close(Connection& conn);

// Closes a kept connection. While its file is still at its path the close is SQLite's own (the
// last connection on the file checkpoints the log into it); once the file has left the path, or
// with `untouched`, the close writes nothing: the file is no longer the index (a quarantined file
// stays as it was found) and its shared memory may no longer be its own.
void close_kept(Connection conn, const KeptFile& file, bool untouched = false);

}  // namespace quor_lib::ragstore::index
