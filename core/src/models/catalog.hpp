// The built-in model catalog: the downloadable models with their quantisations and files,
// parsed once per process from the embedded document. Not built yet: catalog() answers that it
// is not available.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "models/role.hpp"

namespace quor_lib::models {

// One file of a quantisation.
struct QuantFile {
    std::string name;  // inside the repository, and on disk after download
    std::uint64_t size_bytes = 0;
    std::string sha256;  // 64 lowercase hexadecimal characters
};

// One quantisation of an entry.
struct QuantOption {
    std::string label;  // "Q4_K_M"; unique within its entry
    double file_gb = 0;
    double min_mem_gb = 0;
    std::vector<QuantFile> files;
};

// One downloadable model.
struct CatalogEntry {
    std::string id;
    std::string family;
    std::string name;
    double params_b = 0;
    std::vector<Role> roles;
    std::uint32_t quality = 0;
    std::uint32_t context_length = 0;
    std::string license;
    std::string hf_repo;  // "account/repository"
    std::string blurb;
    std::vector<QuantOption> quants;
};

struct Catalog {
    std::string version;
    std::vector<CatalogEntry> entries;  // document order
};

// Every key in declared order.
json::Json to_json(const QuantOption& q);
json::Json to_json(const CatalogEntry& e);
json::Json to_json(const Catalog& c);

// The catalog, parsed on first use and then only read; it lives for the whole process. The
// Catalog error "embedded catalog failed to parse" when the document does not parse.
Result<const Catalog*> catalog();

}  // namespace quor_lib::models
