#include "downloads/library.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "downloads/ollama/ollama.hpp"
#include "models/catalog.hpp"
#include "models/gguf_header.hpp"
#include "platform/fs.hpp"
#include "shell/log.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib::downloads {

namespace {

constexpr const char* kLog = "dl";
// The longest "metadata.json" read: a longer one is unreadable.
constexpr std::uint64_t kMaxRecordBytes = 1ull << 20;

bool examinable(const fs::path& p) { return platform::file_kind(p, platform::Links::Follow).ok(); }

// True when `file` names an entry directly inside `dir`, judged on the texts alone (".." and
// "." resolved, links not followed).
bool directly_inside(const fs::path& file, const fs::path& dir) {
    const fs::path f = file.lexically_normal();
    return f.has_filename() && f.parent_path() == dir.lexically_normal();
}

// A file name that stays inside the directory it is joined to.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Where the record may point: its own directory, or an imported model's blob in the store.
bool allowed_location(const LibraryModel& m, const fs::path& dir) {
    const fs::path stored(m.path);
    if (directly_inside(stored, dir)) return true;
    if (m.source != "ollama") return false;
    auto store = ollama::ollama_store_root();
    return store && directly_inside(stored, *store / "blobs");
}

// The text of "metadata.json" read as a record. Io when it cannot be read whole as UTF-8 text,
// Json when it is not a record.
Result<LibraryModel> read_record(const fs::path& record) {
    QUOR_TRY(auto text, platform::read_file(record, kMaxRecordBytes));
    if (!text::is_valid_utf8(text)) {
        error::IoError e = error::IoError::custom("stream did not contain valid UTF-8");
        e.path = record.string();
        return QuorError(std::move(e));
    }
    return json::decode_text(text, read_library_model);
}

// The record as listed, or nullopt (with the warning) when it has no usable file.
std::optional<LibraryModel> with_artifact(LibraryModel m, const fs::path& dir) {
    if (allowed_location(m, dir) && examinable(fs::path(m.path))) return m;
    if (plain_name(m.file_name)) {
        const fs::path own = dir / m.file_name;
        if (examinable(own)) {
            m.path = text::sanitize_utf8(own.string());
            return m;
        }
    }
    log::warn(kLog, "library entry {} has no artifact on disk", m.sha256);
    return std::nullopt;
}

}  // namespace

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

json::Json listed_to_json(const std::vector<LibraryModel>& models) {
    json::Json arr = json::Json::array();
    for (const auto& m : models) {
        json::Json j = to_json(m);
        j["role"] = role_text(model_role(m));
        arr.push_back(std::move(j));
    }
    return arr;
}

LibraryModel read_library_model(const json::Value& v) {
    json::Object o = v.as_object("struct LibraryModel");
    LibraryModel m;
    if (auto s = o.get("schema")) m.schema = s->as<std::uint32_t>();
    m.sha256 = o.required("sha256").as_string();
    m.file_name = o.required("fileName").as_string();
    m.path = o.required("path").as_string();
    m.size_bytes = o.required("sizeBytes").as<std::uint64_t>();
    m.display_name = o.required("displayName").as_string();
    if (auto e = o.get("entryId")) m.entry_id = e->as_opt_string();
    if (auto q = o.get("quant")) m.quant = q->as_opt_string();
    if (auto s = o.get("source")) m.source = s->as_string();
    if (auto a = o.get("addedAt")) m.added_at = a->as_string();
    return m;
}

Result<fs::path> models_dir(const fs::path& root) {
    const fs::path models = root / "models";
    QUOR_TRY_STATUS(platform::create_dir_all(models / ".partial"));
    return models;
}

Result<fs::path> model_dir(const fs::path& root, const std::string& sha256) {
    if (!ids::is_sha256_text(sha256)) return QuorError::download("invalid sha256: " + sha256);
    QUOR_TRY(auto models, models_dir(root));
    return models / sha256;
}

Status write_metadata(const fs::path& root, const LibraryModel& model) {
    QUOR_TRY(auto dir, model_dir(root, model.sha256));
    QUOR_TRY_STATUS(platform::create_dir_all(dir));
    return workspaces::write_json_atomic(dir / "metadata.json", json::dump_pretty(to_json(model)));
}

Result<std::vector<LibraryModel>> list_library(const fs::path& root) {
    QUOR_TRY(auto models, models_dir(root));
    QUOR_TRY(auto names, platform::list_dir(models));
    std::vector<LibraryModel> out;
    for (const auto& name : names) {
        const fs::path dir = models / name;
        const fs::path record = dir / "metadata.json";
        if (!examinable(record)) continue;  // a bare file, ".partial", a model still being placed
        auto parsed = read_record(record);
        if (!parsed.ok()) {
            log::warn(kLog, "unreadable library metadata {}: {}", text::debug_quote(record.string()),
                      parsed.error().to_string());
            continue;
        }
        if (auto listed = with_artifact(std::move(parsed).value(), dir)) out.push_back(std::move(*listed));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const LibraryModel& a, const LibraryModel& b) { return a.added_at > b.added_at; });
    return out;
}

Result<std::optional<LibraryModel>> find_model(const fs::path& root, std::string_view sha256) {
    // A model lives in the directory named by its digest: its record alone is read there.
    const std::string sha(sha256);
    if (ids::is_sha256_text(sha)) {
        QUOR_TRY(auto models, models_dir(root));
        const fs::path dir = models / sha;
        const fs::path record = dir / "metadata.json";
        if (examinable(record)) {
            auto parsed = read_record(record);
            if (parsed.ok() && parsed->sha256 == sha) return with_artifact(std::move(parsed).value(), dir);
        }
    }
    // Anything else (no such directory, a record that is unreadable or names another model) is
    // settled by the whole listing, as the library lists it.
    QUOR_TRY(auto models, list_library(root));
    for (auto& m : models) {
        if (m.sha256 == sha256) return std::optional<LibraryModel>(std::move(m));
    }
    return std::optional<LibraryModel>();
}

Result<std::vector<LibraryModel>> delete_model(const fs::path& root, const ids::Digest& sha256) {
    // Model directories are named by the lower-case digest; one sent in upper case names the same.
    const std::string& sha = sha256.key();
    QUOR_TRY(auto dir, model_dir(root, sha));
    if (platform::file_kind(dir, platform::Links::NoFollow).ok()) {
        // A link goes itself; a directory with everything below it, never following links.
        QUOR_TRY_STATUS(platform::remove_tree(dir));
        log::info(kLog, "removed model {}", sha);
    }
    return list_library(root);
}

const char* role_text(ModelRole role) { return role == ModelRole::Embedding ? "embedding" : "chat"; }

namespace {

// The role a catalog entry gives, or nullopt when the model has no entry that lists roles.
std::optional<ModelRole> catalog_role(const LibraryModel& model) {
    const models::Catalog* cat = models::catalog();
    if (cat == nullptr || !model.entry_id) return std::nullopt;
    const models::CatalogEntry* entry = models::find_entry(*cat, *model.entry_id);
    if (entry == nullptr || entry->roles.empty()) return std::nullopt;
    const bool embedding = std::all_of(entry->roles.begin(), entry->roles.end(),
                                       [](models::Role r) { return r == models::Role::Embedding; });
    return embedding ? ModelRole::Embedding : ModelRole::Chat;
}

// The roles read from files' headers in this process, by digest and path: the digest names the
// content, so a file is read once. Cleared when it grows past any library's size.
class RoleCache {
public:
    std::optional<ModelRole> get(const std::string& key) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = roles_.find(key);
        if (it == roles_.end()) return std::nullopt;
        return it->second;
    }
    void put(const std::string& key, ModelRole role) {
        std::lock_guard<std::mutex> lock(mu_);
        if (roles_.size() >= kMaxEntries) roles_.clear();
        roles_[key] = role;
    }

private:
    static constexpr std::size_t kMaxEntries = 4096;
    std::mutex mu_;
    std::unordered_map<std::string, ModelRole> roles_;
};

RoleCache& role_cache() {
    static RoleCache cache;
    return cache;
}

ModelRole header_role(const LibraryModel& model) {
    const std::string key = model.sha256 + '\n' + model.path;
    if (auto known = role_cache().get(key)) return *known;
    const fs::path file(model.path);
    ModelRole role = ModelRole::Chat;
    auto facts = models::gguf::read_header_facts(file);
    if (facts.ok()) {
        if (models::gguf::describes_embedding(*facts)) role = ModelRole::Embedding;
    } else {
        log::debug(kLog, "model {} counts as a chat model: {}", model.sha256, facts.error().to_string());
        // A failure of the system (a file that cannot be opened just now) is asked again next
        // time; a header that cannot be taken stays so.
        const error::IoError* io = facts.error().io();
        if (io == nullptr || io->os_code != 0) return role;
    }
    role_cache().put(key, role);
    return role;
}

}  // namespace

ModelRole model_role(const LibraryModel& model) {
    if (auto role = catalog_role(model)) return *role;
    return header_role(model);
}

bool embedding_only(const LibraryModel& model) { return model_role(model) == ModelRole::Embedding; }

std::string embedding_only_text(const LibraryModel& model) {
    return model.display_name +
           " is an embedding model: it searches documents and cannot answer a chat; choose a chat model";
}

}  // namespace quor_lib::downloads
