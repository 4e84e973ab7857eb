// The files table: one row per imported document with its extraction and indexing state, the
// per-document status updates, the tier override, the indexing report and the index-wide
// embedding-model fact.
// Each call runs on the caller's connection and thread, one statement at a time, in
// autocommit mode. None of them checks that a sha is well formed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "ragstore/index/records.hpp"
#include "ragstore/index/sqlite.hpp"

namespace quor_lib::ragstore::index {

// Called after a successful status update, on the updating thread, to push the document list
// to the page; the caller's function must not fail. A failed update does not call it.
using ChangeNotice = std::function<void()>;

// True when a files row has this sha; a failure is the SQLite error itself (kind Db).
Result<bool> file_exists(Connection& conn, const std::string& sha);
// Inserts the document's row with the defaults; an existing row is left untouched.
Status upsert_file(Connection& conn, const std::string& sha, const std::string& name, const std::string& mime,
                   std::uint64_t bytes, const std::string& added_at);
// The document as listed (empty attachedTo), or nullopt when it has no row.
Result<std::optional<IndexedFile>> get_file(Connection& conn, const std::string& sha);
// Every document, newest added_at text first (empty attachedTo).
Result<std::vector<IndexedFile>> list_files(Connection& conn);
// Deletes the document's row ("file delete: ..."); its chunks go with it by cascade.
Status delete_file_row(Connection& conn, const std::string& sha);

// The status updates; an UPDATE that matches no row succeeds. Absent texts store NULL.
Status set_index_status(const ChangeNotice& changed, Connection& conn, const std::string& sha,
                        const std::string& status, const std::optional<std::string>& error);
Status set_graph_status(const ChangeNotice& changed, Connection& conn, const std::string& sha,
                        const std::string& status, const std::optional<std::string>& error);
// Sets extract_status, extract_error and error (the same text), the character count and the
// time; a "failed" status also sets index_status "extract_failed".
Status set_extract_status(const ChangeNotice& changed, Connection& conn, const std::string& sha,
                          const std::string& status, const std::optional<std::string>& error,
                          std::uint64_t extracted_chars, std::uint64_t extract_ms);
Status set_tier_stats(const ChangeNotice& changed, Connection& conn, const std::string& sha, const std::string& tier,
                      std::uint64_t total_chunks, std::uint64_t bad_chunks, std::uint64_t embed_ms);
// Stores the tier's text, or "auto" for no override.
Status set_tier_override(const ChangeNotice& changed, Connection& conn, const std::string& sha,
                         const std::optional<IndexTier>& tier);
// The stored override ("vector" or "graph"; any other text is none). A missing row fails.
Result<std::optional<IndexTier>> tier_override_of(Connection& conn, const std::string& sha);

// The document's report, with its health: for status "vector" or "graph", "green" when it has
// chunks, extracted text and at least 60 % good chunks, else "amber"; "amber" for any other
// status ending in "failed"; "grey" otherwise. nullopt when the document has no row.
Result<std::optional<IndexReport>> file_health(Connection& conn, const std::string& sha);

// Records the embedding model of the stored vectors; a failure is the SQLite error itself.
Status write_embed_model(Connection& conn, const std::string& model);

}  // namespace quor_lib::ragstore::index
