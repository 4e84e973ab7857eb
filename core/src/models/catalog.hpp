// The built-in model catalog: a JSON document compiled into the program (catalog_document.cpp),
// parsed the first time anything needs it and only read afterwards. The recommendations rate
// its entries against the machine, the downloads take the repository, file name, size and
// digest of a file from it, and the command layer hands a copy of it to the page.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "models/role.hpp"

namespace quor_lib::models {

// One file of a quantisation.
struct QuantFile {
    std::string name;              // name inside the repository, and on disk after download
    std::uint64_t size_bytes = 0;  // exact size
    std::string sha256;            // 64 lowercase hexadecimal characters

    bool operator==(const QuantFile&) const = default;
};

// One quantisation of an entry.
struct QuantOption {
    std::string label;             // "Q4_K_M"; unique within its entry
    double file_gb = 0;            // decimal gigabytes, one decimal
    double min_mem_gb = 0;         // decimal gigabytes needed at an 8,192-token context, file included
    std::vector<QuantFile> files;  // empty when the document gives none (nothing to download)

    bool operator==(const QuantOption&) const = default;
};

// One downloadable model.
struct CatalogEntry {
    std::string id;  // unique within the document
    std::string family;
    std::string name;
    double params_b = 0;  // billions of parameters
    std::vector<Role> roles;
    std::uint32_t quality = 0;  // higher is better; the ranking key of the recommendations
    std::uint32_t context_length = 0;
    std::string license;
    std::string hf_repo;  // "account/repository" on the model hub
    std::string blurb;
    std::vector<QuantOption> quants;

    bool operator==(const CatalogEntry&) const = default;
};

// The whole document; entries in document order.
struct Catalog {
    std::string version;
    std::vector<CatalogEntry> entries;

    bool operator==(const Catalog&) const = default;
};

// The error every user of an absent catalog reports: Catalog "embedded catalog failed to parse".
QuorError catalog_absent();

// The built-in document, exactly as compiled in.
std::string_view embedded_document();

// Strict read of a catalog document: unknown keys are ignored; a missing required key, a
// repeated key, a value of the wrong type, a role other than the four, or anything but white
// space after the closing brace fails with the JSON reader's message (Json error, with line
// and column). Does not log.
Result<Catalog> read_catalog(std::string_view text);

// A catalog parsed once from a document on first use. The first get() parses and logs
// ("loaded {} entries (v{})" at info, or "embedded catalog failed to parse: {}" at error,
// target "catalog"); threads that call meanwhile wait for it; every later call answers the
// same result at once and never logs. Thread-safe. The document text must outlive the slot;
// a pointer from get() lives as long as the slot.
class CatalogSlot {
public:
    explicit CatalogSlot(std::string_view document) : document_(document) {}
    CatalogSlot(const CatalogSlot&) = delete;
    CatalogSlot& operator=(const CatalogSlot&) = delete;

    // The parsed catalog, or nullptr when the document failed to parse.
    const Catalog* get();

private:
    std::string_view document_;
    std::once_flag once_;
    std::optional<Catalog> catalog_;  // written once under once_, then only read
};

// The first entry whose id equals `id` byte for byte, then the first quantisation of it whose
// label equals `label`; nullptr when there is none. Pointers borrow from the argument.
const CatalogEntry* find_entry(const Catalog& cat, std::string_view id);
const QuantOption* find_quant(const CatalogEntry& entry, std::string_view label);

// The process-wide built-in catalog: the slot over embedded_document(). nullptr when the
// built-in document failed to parse. The catalog lives until the process ends; any thread
// may read it without a lock.
const Catalog* catalog();

// The body of `get_model_catalog`: a copy of the whole catalog as JSON (keys in declaration
// order), or catalog_absent() when `cat` is nullptr. The one-argument form serves `catalog()`.
Result<json::Json> catalog_reply(const Catalog* cat);
Result<json::Json> catalog_reply();

// The JSON forms, keys in declaration order (the JSON writer writes a float that is not finite
// as null).
json::Json to_json(const QuantFile& f);
json::Json to_json(const QuantOption& q);
json::Json to_json(const CatalogEntry& e);
json::Json to_json(const Catalog& c);

}  // namespace quor_lib::models
