/*
 * Reads the model catalog from JSON, holds the parsed form and writes it out as JSON again. The
 * readers nest as the document does: read_document calls read_entry, which calls read_quant, which
 * calls read_file, and a failure in any of them fails the whole document. catalog() keeps one slot
 * for the process, whose first get() parses the built-in text; catalog_reply and the other users
 * share that result through a pointer. The to_json functions mirror the readers, so a key has to
 * be renamed on both sides.
 */
#include "models/catalog.hpp"

#include "shell/log.hpp"

namespace quor_lib::models {

namespace {

constexpr const char* kLogTarget = "catalog";

QuantFile read_file(const json::Value& v) {
    json::Object o = v.as_object("struct QuantFile");
    QuantFile f;
    f.name = o.required("name").as_string();
    // Needs 64 bits: 32 would end at 4294967295 bytes, and a file of 42520398816 is far beyond
    // that.
    f.size_bytes = o.required("sizeBytes").as<std::uint64_t>();
    f.sha256 = o.required("sha256").as_string();
    return f;
}

// The sizes are read as floating point although the document also writes whole numbers without a
// point, such as 22 for minMemGb.
QuantOption read_quant(const json::Value& v) {
    json::Object o = v.as_object("struct QuantOption");
    QuantOption q;
    q.label = o.required("label").as_string();
    q.file_gb = o.required("fileGb").as_f64();
    q.min_mem_gb = o.required("minMemGb").as_f64();
    // Without the key the list stays empty and the option is still kept, so its label and sizes
    // can be shown although it names no file. When the key is there, each of its files must read
    // correctly.
    if (auto files = o.get("files")) {
        for (const json::Value& f : files->as_array()) q.files.push_back(read_file(f));
    }
    return q;
}

// All keys of an entry are required, and one bad entry is not skipped: it fails the whole catalog.
// A new key must therefore be added to each entry of the document in the same change, or be read
// as optional.
CatalogEntry read_entry(const json::Value& v) {
    json::Object o = v.as_object("struct CatalogEntry");
    CatalogEntry e;
    e.id = o.required("id").as_string();
    e.family = o.required("family").as_string();
    e.name = o.required("name").as_string();
    e.params_b = o.required("paramsB").as_f64();
    for (const json::Value& r : o.required("roles").as_array()) e.roles.push_back(read_role(r));
    e.quality = o.required("quality").as<std::uint32_t>();
    e.context_length = o.required("contextLength").as<std::uint32_t>();
    e.license = o.required("license").as_string();
    e.hf_repo = o.required("hfRepo").as_string();
    e.blurb = o.required("blurb").as_string();
    for (const json::Value& q : o.required("quants").as_array()) e.quants.push_back(read_quant(q));
    return e;
}

// Entries are added in document order, which also decides what find_entry returns if an id occurs
// twice. The version is text, so "2026.08" keeps its zero.
Catalog read_document(const json::Value& v) {
    json::Object o = v.as_object("struct Catalog");
    Catalog c;
    c.version = o.required("version").as_string();
    for (const json::Value& e : o.required("entries").as_array()) c.entries.push_back(read_entry(e));
    return c;
}

}  // namespace

// Carries a fixed text only. What the parser objected to, and where, is in the log line written by
// CatalogSlot::get.
QuorError catalog_absent() { return QuorError::catalog("embedded catalog failed to parse"); }

// The readers report trouble by throwing; decode_text turns that into the error of the result, so
// callers test ok() and need no handler.
Result<Catalog> read_catalog(std::string_view text) { return json::decode_text(text, read_document); }

const Catalog* CatalogSlot::get() {
    // The early return on a failed parse still counts as completion, so a broken document is
    // parsed and logged once and not tried again. Only an exception leaving the lambda would leave
    // the flag unset and let a later call repeat the work.
    std::call_once(once_, [this] {
        auto parsed = read_catalog(document_);
        if (!parsed.ok()) {
            log::error(kLogTarget, "embedded catalog failed to parse: {}", parsed.error().payload_text());
            return;
        }
        // Logged before the move below, which takes the entries and the version out of `parsed`.
        log::info(kLogTarget, "loaded {} entries (v{})", parsed->entries.size(), parsed->version);
        catalog_ = std::move(parsed).value();
    });
    // Read without a lock: call_once returns only after the one run has finished, and what it
    // wrote is visible to each caller. Nothing assigns catalog_ afterwards, so the pointer stays
    // good.
    return catalog_ ? &*catalog_ : nullptr;
}

const Catalog* catalog() {
    // Never destroyed: detached workers may still read the catalog while the process exits.
    static CatalogSlot* const slot = new CatalogSlot(embedded_document());
    // Creating the slot parses nothing; the work happens in the first get(). The language makes
    // the creation of a local static thread-safe, so two first callers share one slot.
    return slot->get();
}

const CatalogEntry* find_entry(const Catalog& cat, std::string_view id) {
    // The loop variable must stay a reference: the address returned is that of the element inside
    // `cat`, and the address of a copy would dangle. Changing the entries of `cat` can invalidate
    // it as well.
    for (const CatalogEntry& e : cat.entries) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

// Labels repeat across entries, "Q4_K_M" above all, so a label means something only together with
// the entry found first.
const QuantOption* find_quant(const CatalogEntry& entry, std::string_view label) {
    for (const QuantOption& q : entry.quants) {
        if (q.label == label) return &q;
    }
    return nullptr;
}

// Takes the catalog as an argument so that the answer for an absent one can be had without
// breaking the built-in document.
Result<json::Json> catalog_reply(const Catalog* cat) {
    if (cat == nullptr) return catalog_absent();
    return to_json(*cat);
}

Result<json::Json> catalog_reply() { return catalog_reply(catalog()); }

json::Json to_json(const QuantFile& f) {
    return json::Json{{"name", f.name}, {"sizeBytes", f.size_bytes}, {"sha256", f.sha256}};
}

// "files" is written even when empty, as [], so the page finds the key on each option although the
// document leaves it out where there is no file.
json::Json to_json(const QuantOption& q) {
    json::Json files = json::Json::array();
    for (const QuantFile& f : q.files) files.push_back(to_json(f));
    return json::Json{
        {"label", q.label}, {"fileGb", q.file_gb}, {"minMemGb", q.min_mem_gb}, {"files", std::move(files)}};
}

// Roles and quantisations are built first as arrays, in the order they were read, because the
// object below is made in one expression.
json::Json to_json(const CatalogEntry& e) {
    json::Json roles = json::Json::array();
    for (Role r : e.roles) roles.push_back(models::to_json(r));
    json::Json quants = json::Json::array();
    for (const QuantOption& q : e.quants) quants.push_back(to_json(q));
    return json::Json{{"id", e.id},
                      {"family", e.family},
                      {"name", e.name},
                      {"paramsB", e.params_b},
                      {"roles", std::move(roles)},
                      {"quality", e.quality},
                      {"contextLength", e.context_length},
                      {"license", e.license},
                      {"hfRepo", e.hf_repo},
                      {"blurb", e.blurb},
                      {"quants", std::move(quants)}};
}

// An empty catalog gives an empty "entries" array and not null.
json::Json to_json(const Catalog& c) {
    json::Json entries = json::Json::array();
    for (const CatalogEntry& e : c.entries) entries.push_back(to_json(e));
    return json::Json{{"version", c.version}, {"entries", std::move(entries)}};
}

}  // namespace quor_lib::models
