#include "workspaces/store.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/fs.hpp"
#include "shell/log.hpp"
#include "workspaces/data_root.hpp"
#include "workspaces/trash.hpp"

namespace quor_lib::workspaces {

namespace {

// Held around every read-modify-write of "state.json" and by a listing from its scan to its
// heal, so that an unlocked listing never overwrites a pointer a command has just set.
std::mutex& state_mutex() {
    static std::mutex mu;
    return mu;
}

// Held around every read-modify-write of a manifest. Always taken after WsLock when both
// are held, and never together with the state mutex.
std::mutex& manifest_mutex() {
    static std::mutex mu;
    return mu;
}

fs::path state_path(const fs::path& root) { return root / "state.json"; }

AppState load_state_unlocked(const AppHandle& app) {
    auto root = data_root(app);
    if (!root.ok()) return AppState{};
    fs::path file = state_path(*root);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return AppState{};
    auto text = platform::read_file(file);
    Result<AppState> parsed = text.ok() ? json::decode_text(*text, read_app_state) : Result<AppState>(text.error());
    if (parsed.ok()) return std::move(parsed).value();
    log::warn("ws", "state.json unreadable ({}); rebuilding from defaults", parsed.error().to_string());
    fs::path corrupt = *root / "state.corrupt";
    if (::rename(file.c_str(), corrupt.c_str()) == 0) {
        log::warn("ws", "quarantined unreadable file to {}", text::debug_quote(corrupt.string()));
    }
    return AppState{};
}

Status save_state_unlocked(const AppHandle& app, const AppState& state) {
    QUOR_TRY(auto root, data_root(app));
    return write_json_atomic(state_path(root), json::dump_pretty(to_json(state)));
}

Status set_active(const AppHandle& app, const std::string& id) {
    std::lock_guard<std::mutex> g(state_mutex());
    AppState state = load_state_unlocked(app);
    state.active_workspace_id = id;
    return save_state_unlocked(app, state);
}

// The first steps of every single-workspace operation: validate the id, read the manifest.
struct Found {
    fs::path dir;
    Workspace ws;
};

Result<Found> lookup(const AppHandle& app, const std::string& id) {
    QUOR_TRY(fs::path dir, workspace_dir(app, id));
    auto ws = read_manifest(dir);
    if (!ws.ok()) return QuorError::workspace("workspace " + id + " not found");
    return Found{std::move(dir), std::move(ws).value()};
}

// Looks the workspace up, applies the change and writes the manifest, under the manifest mutex.
template <class F>
Result<Workspace> update(const AppHandle& app, const std::string& id, F&& change) {
    std::lock_guard<std::mutex> g(manifest_mutex());
    QUOR_TRY(Found found, lookup(app, id));
    change(found.ws);
    QUOR_TRY_STATUS(write_manifest(found.dir, found.ws));
    return std::move(found.ws);
}

std::string normalise_sha(const std::string& s) { return ids::is_sha256_text(s) ? ids::ascii_lower(s) : s; }

// Scans "workspaces" and sorts the result; no state is touched.
Result<WorkspaceList> scan(const fs::path& root) {
    fs::path base = root / "workspaces";
    DIR* d = ::opendir(base.c_str());
    if (d == nullptr) return QuorError::last_os_error();
    WorkspaceList out;
    while (true) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                QuorError err = QuorError::last_os_error();
                ::closedir(d);
                return err;
            }
            break;
        }
        std::string raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        fs::path dir = base / raw;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        auto ws = read_manifest(dir);
        if (ws.ok()) {
            out.workspaces.push_back(std::move(ws).value());
        } else {
            std::string name = text::sanitize_utf8(raw);
            log::warn("ws", "workspace {}: unreadable manifest ({})", name, ws.error().to_string());
            out.damaged.push_back(std::move(name));
        }
    }
    ::closedir(d);
    std::stable_sort(out.workspaces.begin(), out.workspaces.end(),
                     [](const Workspace& a, const Workspace& b) { return a.last_opened_at > b.last_opened_at; });
    return out;
}

}  // namespace

json::Json to_json(const AppState& s) {
    return json::Json{{"schema", s.schema}, {"activeWorkspaceId", json::opt(s.active_workspace_id)}};
}

json::Json to_json(const Workspace& w) {
    return json::Json{{"schema", w.schema},
                      {"id", w.id},
                      {"name", w.name},
                      {"purpose", w.purpose},
                      {"accentHue", w.accent_hue},
                      {"glyph", w.glyph},
                      {"createdAt", w.created_at},
                      {"lastOpenedAt", w.last_opened_at},
                      {"modelRefs", w.model_refs},
                      {"activeModel", json::opt(w.active_model)},
                      {"templateId", json::opt(w.template_id)},
                      {"systemPrompt", json::opt(w.system_prompt)},
                      {"fileRefs", w.file_refs},
                      {"ragOn", w.rag_on}};
}

json::Json to_json(const WorkspaceList& l) {
    json::Json list = json::Json::array();
    for (const Workspace& w : l.workspaces) list.push_back(to_json(w));
    return json::Json{{"workspaces", std::move(list)}, {"activeId", json::opt(l.active_id)}, {"damaged", l.damaged}};
}

AppState read_app_state(const json::Value& v) {
    json::Object o = v.as_object("struct AppState");
    AppState s;
    if (auto f = o.get("schema")) s.schema = f->as<std::uint32_t>();
    if (auto f = o.get("activeWorkspaceId")) s.active_workspace_id = f->as_opt_string();
    return s;
}

Workspace read_workspace(const json::Value& v) {
    json::Object o = v.as_object("struct Workspace");
    Workspace w;
    if (auto f = o.get("schema")) w.schema = f->as<std::uint32_t>();
    w.id = o.required("id").as_string();
    w.name = o.required("name").as_string();
    if (auto f = o.get("purpose")) w.purpose = f->as_string();
    if (auto f = o.get("accentHue")) w.accent_hue = f->as<std::uint16_t>();
    if (auto f = o.get("glyph")) w.glyph = f->as_string();
    if (auto f = o.get("createdAt")) w.created_at = f->as_string();
    if (auto f = o.get("lastOpenedAt")) w.last_opened_at = f->as_string();
    if (auto f = o.get("modelRefs")) w.model_refs = f->as_string_list();
    if (auto f = o.get("activeModel")) w.active_model = f->as_opt_string();
    if (auto f = o.get("templateId")) w.template_id = f->as_opt_string();
    if (auto f = o.get("systemPrompt")) w.system_prompt = f->as_opt_string();
    if (auto f = o.get("fileRefs")) w.file_refs = f->as_string_list();
    if (auto f = o.get("ragOn")) w.rag_on = f->as_bool();
    return w;
}

bool is_valid_workspace_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

Result<fs::path> workspace_dir(const AppHandle& app, const std::string& id) {
    if (!is_valid_workspace_id(id)) return QuorError::workspace("invalid workspace id: " + id);
    QUOR_TRY(auto root, data_root(app));
    return root / "workspaces" / id;
}

Result<Workspace> read_manifest(const fs::path& dir) {
    QUOR_TRY(std::string text, platform::read_file(dir / "workspace.json"));
    return json::decode_text(text, read_workspace);
}

Status write_manifest(const fs::path& dir, const Workspace& w) {
    return write_json_atomic(dir / "workspace.json", json::dump_pretty(to_json(w)));
}

AppState load_state(const AppHandle& app) {
    std::lock_guard<std::mutex> g(state_mutex());
    return load_state_unlocked(app);
}

Status save_state(const AppHandle& app, const AppState& state) {
    std::lock_guard<std::mutex> g(state_mutex());
    return save_state_unlocked(app, state);
}

Result<WorkspaceList> list(const AppHandle& app) {
    QUOR_TRY(auto root, data_root(app));
    std::lock_guard<std::mutex> g(state_mutex());
    QUOR_TRY(WorkspaceList out, scan(root));
    AppState state = load_state_unlocked(app);
    out.active_id = state.active_workspace_id;
    if (state.active_workspace_id) {
        const std::string& active = *state.active_workspace_id;
        bool present = std::any_of(out.workspaces.begin(), out.workspaces.end(),
                                   [&](const Workspace& w) { return w.id == active; });
        if (!present) {
            out.active_id = out.workspaces.empty() ? std::nullopt : std::optional<std::string>(out.workspaces[0].id);
            state.active_workspace_id = out.active_id;
            Status st = save_state_unlocked(app, state);
            if (!st.ok()) log::warn("ws", "active-pointer heal not persisted ({}); continuing", st.error().to_string());
        }
    }
    return out;
}

Result<Workspace> create(const AppHandle& app, const std::string& name, const std::string& purpose,
                         std::uint16_t accent_hue, const std::string& glyph,
                         const std::optional<std::string>& template_id) {
    std::string trimmed = text::trim(name);
    if (trimmed.empty()) return QuorError::workspace("workspace name cannot be empty");
    if (text::char_count(trimmed) > kNameMaxChars) {
        return QuorError::workspace("workspace name is too long (max 64 chars)");
    }
    const std::string now = time::now_rfc3339();
    QUOR_TRY(std::string id, ids::uuid_v4());

    Workspace w;
    w.id = id;
    w.name = trimmed;
    w.purpose = text::take_chars(text::trim(purpose), kPurposeMaxChars);
    w.accent_hue = static_cast<std::uint16_t>(accent_hue % 360);
    w.glyph = text::take_chars(glyph, 1);
    w.created_at = now;
    w.last_opened_at = now;
    w.template_id = template_id;

    QUOR_TRY(fs::path dir, workspace_dir(app, id));
    QUOR_TRY_STATUS(platform::create_dir_all(dir));
    Status written = write_manifest(dir, w);
    if (!written.ok()) {
        // The directory is new and empty: leave no damaged workspace behind.
        std::error_code ec;
        fs::remove_all(dir, ec);
        return std::move(written).error();
    }
    QUOR_TRY_STATUS(set_active(app, id));
    log::info("ws", "created workspace '{}' ({})", w.name, w.id);
    return w;
}

Result<Workspace> activate(const AppHandle& app, const std::string& id) {
    QUOR_TRY(Workspace w, update(app, id, [](Workspace& w) { w.last_opened_at = time::now_rfc3339(); }));
    QUOR_TRY_STATUS(set_active(app, id));
    log::info("ws", "activated workspace '{}' ({})", w.name, w.id);
    return w;
}

Result<WorkspaceList> delete_(const AppHandle& app, const std::string& id) {
    {
        std::lock_guard<std::mutex> g(manifest_mutex());
        QUOR_TRY(fs::path dir, workspace_dir(app, id));
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return QuorError::workspace("workspace " + id + " not found");
        QUOR_TRY(fs::path trash, trash_dir(app));
        fs::path target = trash / (id + "-" + std::to_string(time::unix_seconds()));
        QUOR_TRY_STATUS(platform::rename_noreplace(dir, target));
        log::info("ws", "workspace {} moved to trash ({})", id, text::debug_quote(target.string()));
    }
    return list(app);
}

Result<Workspace> set_model(const AppHandle& app, const std::string& id, const std::optional<std::string>& sha256) {
    std::optional<std::string> model;
    if (sha256) model = normalise_sha(*sha256);
    return update(app, id, [&](Workspace& w) { w.active_model = model; });
}

Result<Workspace> set_system_prompt(const AppHandle& app, const std::string& id,
                                    const std::optional<std::string>& prompt) {
    std::optional<std::string> value;
    if (prompt) {
        std::string cut = text::take_chars(text::trim(*prompt), kSystemPromptMaxChars);
        if (!cut.empty()) value = std::move(cut);
    }
    return update(app, id, [&](Workspace& w) { w.system_prompt = value; });
}

Result<Workspace> set_rag(const AppHandle& app, const std::string& workspace_id, bool on) {
    return update(app, workspace_id, [&](Workspace& w) { w.rag_on = on; });
}

Result<Workspace> attach_file(const AppHandle& app, const std::string& workspace_id, const std::string& sha256) {
    if (!ids::is_sha256_text(sha256)) return QuorError::workspace("invalid file sha: " + sha256);
    const std::string ref = ids::ascii_lower(sha256);
    std::lock_guard<std::mutex> g(manifest_mutex());
    QUOR_TRY(Found found, lookup(app, workspace_id));
    Workspace& w = found.ws;
    bool present = std::any_of(w.file_refs.begin(), w.file_refs.end(),
                               [&](const std::string& r) { return ids::ascii_lower(r) == ref; });
    if (present) return std::move(w);
    w.file_refs.push_back(ref);
    QUOR_TRY_STATUS(write_manifest(found.dir, w));
    log::info("ws", "workspace {} attached file {}", w.id, ref);
    return std::move(w);
}

Result<Workspace> detach_file(const AppHandle& app, const std::string& workspace_id, const std::string& sha256) {
    const std::string ref = ids::ascii_lower(sha256);
    QUOR_TRY(Workspace w, update(app, workspace_id, [&](Workspace& w) {
                 std::erase_if(w.file_refs, [&](const std::string& r) { return ids::ascii_lower(r) == ref; });
             }));
    log::info("ws", "workspace {} detached file {}", w.id, sha256);
    return w;
}

}  // namespace quor_lib::workspaces
