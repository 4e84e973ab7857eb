// The index database file "rag/index.db" under the data root: where it lives, how every
// connection is opened and migrated, the storage mode of its vectors, and the quarantine of
// a file SQLite cannot read. There is no long-lived connection: each operation opens its own
// with connect_index, uses it on its own thread and drops it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "ragstore/index/records.hpp"
#include "ragstore/index/sqlite.hpp"

namespace quor_lib::ragstore::index {

namespace fs = std::filesystem;

inline constexpr int kSchemaVersion = 2;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr int kEmbeddingDims = 768;
// The embedding model whose vectors the index holds (meta "embed_model").
inline constexpr const char* kEmbedModelName = "nomic-embed-text-v1.5";

// "rag"/"index.db" under the data root, creating "rag" with missing parents; Io on failure.
Result<fs::path> index_db_path(const fs::path& data_root);

// Registers sqlite-vec (once per process), then opens the index under the data root. When
// SQLite reports the file as corrupt or not a database, when a file that opened cannot be
// migrated (a schema of another program: a missing column, a table of another shape), or when a
// directory stands in its place, logs the failure, quarantines it and opens a fresh index, whose
// result is returned. Any other failure (busy or locked, I/O, permissions) is returned and the
// file is left alone.
Result<Connection> connect_index(const fs::path& data_root);

// Opens the file read-write (created when missing) with a 5000 ms busy time-out, WAL journal
// and foreign keys on; creates the schema, adds the page columns of a version-1 file, settles
// the storage mode and sets version 2. Writes nothing a file already holds, so an up-to-date
// file opens while another connection writes. Errors are Workspace ("index.db open: ...").
Result<Connection> open_index(const fs::path& path);

// Moves "index.db" aside as "index.db.corrupt-<epoch seconds>" (the first free name of
// platform::set_aside, so an earlier quarantined file is never replaced), and its "-wal" and
// "-shm" companions to the same name plus their suffix. Never fails; a file that cannot be
// moved is left.
void quarantine_index(const fs::path& db_path);

// What the start-up check found.
struct IndexCheck {
    bool quarantined = false;                // the file failed its check and was moved aside
    std::optional<std::string> stale_model;  // the stored embedding model, when it is another one
};

// The start-up check of the file alone: opens the index (returning silently when that fails),
// quarantines a file whose "PRAGMA quick_check" answers anything but "ok", and warns when the
// stored embedding model is not kEmbedModelName. Logs under "rag"; never fails. The pipeline's
// check_index(app) runs it and repairs what it found.
IndexCheck check_index(const fs::path& data_root);

// The file's recorded storage mode ("storage" in meta) when it is "vec0" or "blob", else
// whether sqlite-vec answers on this connection.
Result<StorageMode> storage_mode(Connection& conn);

}  // namespace quor_lib::ragstore::index
