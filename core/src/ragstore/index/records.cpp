/*
 * Turns index records into the texts stored in the database and the JSON sent to the page. Tier
 * texts go both ways, since an override is written by one function and parsed back by another,
 * while the records are only written out.
 */
#include "ragstore/index/records.hpp"

namespace quor_lib::ragstore::index {

const char* storage_mode_text(StorageMode mode) { return mode == StorageMode::Vec0 ? "vec0" : "blob"; }

const char* tier_text(IndexTier tier) {
    switch (tier) {
        case IndexTier::None: return "none";
        case IndexTier::Vector: return "vector";
        case IndexTier::Graph: return "graph";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "none";
}

// An override holding None is written as "none", which tier_override_from_text reads back as no
// override, just like "auto"; only Vector and Graph survive the round trip.
const char* tier_override_text(const std::optional<IndexTier>& tier) { return tier ? tier_text(*tier) : "auto"; }

std::optional<IndexTier> tier_override_from_text(std::string_view text) {
    if (text == "vector") return IndexTier::Vector;
    if (text == "graph") return IndexTier::Graph;
    return std::nullopt;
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
    // Starting from an explicit array makes an empty list come out as [] and not null.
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

}  // namespace quor_lib::ragstore::index
