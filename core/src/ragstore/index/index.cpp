#include "ragstore/index/index.hpp"

#include <sqlite3.h>

namespace quor_lib::ragstore::index {

namespace {
QuorError index_unavailable() { return QuorError::workspace("the document index is not available yet"); }
QuorError indexing_unavailable() { return QuorError::workspace("document indexing is not available yet"); }
}  // namespace

const char* tier_text(IndexTier tier) {
    switch (tier) {
        case IndexTier::None: return "none";
        case IndexTier::Vector: return "vector";
        case IndexTier::Graph: return "graph";
    }
    return "none";
}

json::Json to_json(const IndexedFile& f) {
    json::Json j = json::Json::object();
    j["sha256"] = f.sha256;
    j["name"] = f.name;
    j["mime"] = f.mime;
    j["bytes"] = f.bytes;
    j["addedAt"] = f.added_at;
    j["extractStatus"] = f.extract_status;
    j["indexStatus"] = f.index_status;
    j["indexTier"] = f.index_tier;
    j["graphStatus"] = f.graph_status;
    j["error"] = json::opt(f.error);
    j["chunkCount"] = f.chunk_count;
    j["attachedTo"] = f.attached_to;
    return j;
}

json::Json to_json(const std::vector<IndexedFile>& files) {
    json::Json arr = json::Json::array();
    for (const auto& f : files) arr.push_back(to_json(f));
    return arr;
}

json::Json to_json(const IndexReport& r) {
    json::Json j = json::Json::object();
    j["sha256"] = r.sha256;
    j["name"] = r.name;
    j["indexStatus"] = r.index_status;
    j["indexTier"] = r.index_tier;
    j["graphStatus"] = r.graph_status;
    j["error"] = json::opt(r.error);
    j["extractedChars"] = r.extracted_chars;
    j["totalChunks"] = r.total_chunks;
    j["badChunks"] = r.bad_chunks;
    j["extractMs"] = r.extract_ms;
    j["embedMs"] = r.embed_ms;
    j["health"] = r.health;
    return j;
}

IndexConnection& IndexConnection::operator=(IndexConnection&& other) noexcept {
    if (this != &other) {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

IndexConnection::~IndexConnection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

// The database and the pipeline are not built yet.
Result<IndexConnection> connect_index(const AppHandle&) { return index_unavailable(); }

Result<std::optional<IndexReport>> file_health(IndexConnection&, const std::string&) { return index_unavailable(); }

Status set_tier_override(const AppHandle&, IndexConnection&, const std::string&, std::optional<IndexTier>) {
    return index_unavailable();
}

Status run_index(const AppHandle&, const std::string&) { return indexing_unavailable(); }
Status reindex(const AppHandle&, const std::string&) { return indexing_unavailable(); }
Status upgrade_to_graph(const AppHandle&, const std::string&) { return indexing_unavailable(); }
void check_index(const AppHandle&) {}

}  // namespace quor_lib::ragstore::index
