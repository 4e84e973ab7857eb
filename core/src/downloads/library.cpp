#include "downloads/library.hpp"

#include "common/ids.hpp"

namespace quor_lib::downloads {

json::Json to_json(const LibraryModel& m) {
    json::Json j = json::Json::object();
    j["schema"] = m.schema;
    j["sha256"] = m.sha256;
    j["fileName"] = m.file_name;
    j["path"] = m.path;
    j["sizeBytes"] = m.size_bytes;
    j["displayName"] = m.display_name;
    j["entryId"] = json::opt(m.entry_id);
    j["quant"] = json::opt(m.quant);
    j["source"] = m.source;
    j["addedAt"] = m.added_at;
    return j;
}

json::Json to_json(const std::vector<LibraryModel>& models) {
    json::Json arr = json::Json::array();
    for (const auto& m : models) arr.push_back(to_json(m));
    return arr;
}

// The library folder is not built yet.
Result<std::vector<LibraryModel>> list_library(const AppHandle&) {
    return QuorError::download("the model library is not available yet");
}

Result<std::vector<LibraryModel>> delete_model(const AppHandle&, const std::string& sha256) {
    // The digest is checked before anything is looked up, and echoed as passed.
    if (!ids::is_sha256_text(sha256)) return QuorError::download("invalid sha256: " + sha256);
    return QuorError::download("the model library is not available yet");
}

}  // namespace quor_lib::downloads
