#include "models/catalog.hpp"

namespace quor_lib::models {

json::Json to_json(const QuantOption& q) {
    json::Json files = json::Json::array();
    for (const auto& f : q.files) {
        json::Json j = json::Json::object();
        j["name"] = f.name;
        j["sizeBytes"] = f.size_bytes;
        j["sha256"] = f.sha256;
        files.push_back(std::move(j));
    }
    json::Json j = json::Json::object();
    j["label"] = q.label;
    j["fileGb"] = q.file_gb;
    j["minMemGb"] = q.min_mem_gb;
    j["files"] = std::move(files);
    return j;
}

json::Json to_json(const CatalogEntry& e) {
    json::Json roles = json::Json::array();
    for (Role r : e.roles) roles.push_back(to_json(r));
    json::Json quants = json::Json::array();
    for (const auto& q : e.quants) quants.push_back(to_json(q));
    json::Json j = json::Json::object();
    j["id"] = e.id;
    j["family"] = e.family;
    j["name"] = e.name;
    j["paramsB"] = e.params_b;
    j["roles"] = std::move(roles);
    j["quality"] = e.quality;
    j["contextLength"] = e.context_length;
    j["license"] = e.license;
    j["hfRepo"] = e.hf_repo;
    j["blurb"] = e.blurb;
    j["quants"] = std::move(quants);
    return j;
}

json::Json to_json(const Catalog& c) {
    json::Json entries = json::Json::array();
    for (const auto& e : c.entries) entries.push_back(to_json(e));
    json::Json j = json::Json::object();
    j["version"] = c.version;
    j["entries"] = std::move(entries);
    return j;
}

// The embedded document is not built yet.
Result<const Catalog*> catalog() { return QuorError::catalog("the model catalog is not available yet"); }

}  // namespace quor_lib::models
