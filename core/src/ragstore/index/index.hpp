// The document index: the database "index.db" in the data root's "rag" folder, the documents
// as the page lists them, their health report and tier override, and the index runs. Not built
// yet: connecting and the runs answer that the index is not available; the housekeeping check
// returns at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "shell/app.hpp"

struct sqlite3;

namespace quor_lib::ragstore::index {

// The tier a document is indexed at. A tier override is an optional IndexTier; no override is
// written "auto".
enum class IndexTier { None, Vector, Graph };
const char* tier_text(IndexTier tier);  // "none", "vector", "graph"

// One document as the page lists it.
struct IndexedFile {
    std::string sha256;
    std::string name;
    std::string mime;
    std::uint64_t bytes = 0;
    std::string added_at;
    std::string extract_status = "pending";  // "pending", "ok", "empty", "failed"
    std::string index_status = "imported";
    std::string index_tier = "none";
    std::string graph_status = "none";
    std::optional<std::string> error;
    std::uint64_t chunk_count = 0;
    std::vector<std::string> attached_to;  // workspace ids; filled by the document list only
};
json::Json to_json(const IndexedFile& f);
json::Json to_json(const std::vector<IndexedFile>& files);

// The answer of file_index_report.
struct IndexReport {
    std::string sha256;
    std::string name;
    std::string index_status;
    std::string index_tier;
    std::string graph_status;
    std::optional<std::string> error;
    std::uint64_t extracted_chars = 0;
    std::uint64_t total_chunks = 0;
    std::uint64_t bad_chunks = 0;
    std::uint64_t extract_ms = 0;
    std::uint64_t embed_ms = 0;
    std::string health;  // "grey", "amber" or "green"
};
json::Json to_json(const IndexReport& r);

// An open connection to "index.db"; closes it when dropped. Move-only; used by one thread at
// a time.
class IndexConnection {
public:
    explicit IndexConnection(sqlite3* db) : db_(db) {}
    IndexConnection(IndexConnection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    IndexConnection& operator=(IndexConnection&& other) noexcept;
    IndexConnection(const IndexConnection&) = delete;
    IndexConnection& operator=(const IndexConnection&) = delete;
    ~IndexConnection();

    sqlite3* db() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Opens "index.db" (an unreadable database is set aside and recreated).
Result<IndexConnection> connect_index(const AppHandle& app);
// The document's report; none when the index has no row for it.
Result<std::optional<IndexReport>> file_health(IndexConnection& conn, const std::string& sha256);
// Stores the document's tier override (none clears it) and emits "rag://files".
Status set_tier_override(const AppHandle& app, IndexConnection& conn, const std::string& sha256,
                         std::optional<IndexTier> tier);

// Extracts, chunks, embeds and indexes the document under the operation "idx:{sha256}".
Status run_index(const AppHandle& app, const std::string& sha256);
// Clears the document's chunks and index state, then runs the index again.
Status reindex(const AppHandle& app, const std::string& sha256);
// Runs the entity-graph pass alone over an indexed document, under "idx:{sha256}".
Status upgrade_to_graph(const AppHandle& app, const std::string& sha256);
// The index check of the "housekeeping" thread; never fails and reports to the log only.
void check_index(const AppHandle& app);

}  // namespace quor_lib::ragstore::index
