// The records of the document index: storage modes, tiers, search hits, the document as the
// page sees it and its indexing report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quor_lib::ragstore::index {

// How an index file stores vectors: a sqlite-vec `vec0` table, or plain BLOBs.
enum class StorageMode { Vec0, Blob };
// "vec0" or "blob".
const char* storage_mode_text(StorageMode mode);

enum class IndexTier : std::uint8_t { None = 0, Vector = 1, Graph = 2 };
// "none", "vector", "graph".
const char* tier_text(IndexTier tier);
// The text stored for a tier override: the tier's text, or "auto" for none.
const char* tier_override_text(const std::optional<IndexTier>& tier);
// "vector" and "graph" name a tier; any other text is no override.
std::optional<IndexTier> tier_override_from_text(std::string_view text);

// One nearest-neighbour result; a smaller distance is nearer.
struct ChunkHit {
    std::int64_t chunk_id = 0;
    float distance = 0;
    std::string file_sha;
    std::uint32_t seq = 0;
    std::string text;
    std::string heading_path;
    std::string file_name;
    std::optional<std::uint32_t> page_start;
    std::optional<std::uint32_t> page_end;

    bool operator==(const ChunkHit&) const = default;
};

// One document as the page lists it; the defaults are those of a freshly imported document.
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
    std::vector<std::string> attached_to;  // ids of the workspaces that reference it

    bool operator==(const IndexedFile&) const = default;
};

// Keys in the order sha256, name, mime, bytes, addedAt, extractStatus, indexStatus, indexTier,
// graphStatus, error (null when absent), chunkCount, attachedTo.
json::Json to_json(const IndexedFile& file);
// A JSON array of the documents, in the given order.
json::Json to_json(const std::vector<IndexedFile>& files);

// A document's indexing figures and their health, as file_index_report answers them.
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

    bool operator==(const IndexReport&) const = default;
};

// Keys in the order sha256, name, indexStatus, indexTier, graphStatus, error (null when
// absent), extractedChars, totalChunks, badChunks, extractMs, embedMs, health.
json::Json to_json(const IndexReport& report);

}  // namespace quor_lib::ragstore::index
