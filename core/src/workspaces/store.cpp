/*
 * Turns workspace operations into reads and rewrites of small JSON files. A change to one
 * workspace goes through lookup, which checks the id before it becomes part of a path, then edits
 * the decoded manifest and writes it back whole. Create and activate finish their manifest work
 * first and then set the pointer through set_active, so the two mutexes are taken one after the
 * other. Listing decodes the folders, repairs a pointer that names none of them, and clears
 * leftover build folders once the state mutex is released. Deletion leans on that repair: it
 * renames the folder away and then lists.
 */
#include "workspaces/store.hpp"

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

using platform::FileKind;
using platform::Links;

// Lock 2 of the order in store.hpp: held around every read-modify-write of "state.json" and
// by a listing from its scan to its heal, so that an unlocked listing never overwrites a
// pointer a command has just set.
std::mutex& state_mutex() {
    // A function-local static is constructed on first use, once even with several threads, so the
    // mutex exists whenever the first caller arrives.
    static std::mutex mu;
    return mu;
}

// Lock 2 of the order in store.hpp: held around every read-modify-write of a manifest and
// every change of the folders in "workspaces". Never held together with the state mutex.
std::mutex& manifest_mutex() {
    static std::mutex mu;
    return mu;
}

fs::path state_path(const fs::path& root) { return root / "state.json"; }

// The caller holds the state mutex. It is not recursive, so code already under it must use this
// function and not load_state.
AppState load_state_unlocked(const fs::path& root) {
    fs::path file = state_path(root);
    auto text = platform::read_file(file, kMaxStateFileBytes);
    // A missing file is an ordinary empty start: the defaults are returned without a warning and
    // nothing is quarantined.
    if (!text.ok() && text.error().is_not_found()) return AppState{};
    // Folds a read error and a decode error into one result, so an overlong file and malformed
    // JSON take the same quarantine path below.
    Result<AppState> parsed = text.ok() ? json::decode_text(*text, read_app_state) : Result<AppState>(text.error());
    if (parsed.ok()) return std::move(parsed).value();
    log::warn("ws", "state.json unreadable ({}); rebuilding from defaults", parsed.error().to_string());
    fs::path corrupt = root / "state.corrupt";
    // The rename replaces an earlier "state.corrupt", so one quarantined copy is kept at most. If
    // the rename fails, the defaults are still returned and the bad file stays where it is, to be
    // met again by the next load.
    if (platform::rename_replacing(file, corrupt).ok()) {
        log::warn("ws", "quarantined unreadable file to {}", text::debug_quote(corrupt.string()));
    }
    return AppState{};
}

Status save_state_unlocked(const fs::path& root, const AppState& state) {
    return write_json_atomic(state_path(root), json::dump_pretty(to_json(state)));
}

// Loads the whole state before changing one field, so the schema number read from disk is carried
// over. The id is not checked here; create and activate call this only after that workspace's
// manifest has been written.
Status set_active(const fs::path& root, const std::string& id) {
    std::lock_guard<std::mutex> g(state_mutex());
    AppState state = load_state_unlocked(root);
    state.active_workspace_id = id;
    return save_state_unlocked(root, state);
}

// The first steps of every single-workspace operation: validate the id, read the manifest.
struct Found {
    fs::path dir;
    Workspace ws;
};

// Takes no lock itself; update and attach_file call it with the manifest mutex held, so the
// manifest they read cannot change through this store before they write it.
Result<Found> lookup(const fs::path& root, const std::string& id) {
    QUOR_TRY(fs::path dir, workspace_dir(root, id));
    auto ws = read_manifest(dir);
    // Every manifest failure, a parse error included, is answered as "not found"; only a listing
    // logs the underlying reason.
    if (!ws.ok()) return QuorError::workspace("workspace " + id + " not found");
    return Found{std::move(dir), std::move(ws).value()};
}

// Looks the workspace up, applies the change and writes the manifest, under the manifest mutex.
template <class F>
Result<Workspace> update(const fs::path& root, const std::string& id, F&& change) {
    std::lock_guard<std::mutex> g(manifest_mutex());
    QUOR_TRY(Found found, lookup(root, id));
    // The change runs with the manifest mutex held, so it must not call anything that takes that
    // mutex again. A failed lookup returns before this point and leaves the disk untouched.
    change(found.ws);
    QUOR_TRY_STATUS(write_manifest(found.dir, found.ws));
    // The workspace is a member of a local, which a return statement does not move implicitly,
    // hence the explicit move.
    return std::move(found.ws);
}

// A create builds the workspace in "{id}.tmp~" beside its final folder and renames it into
// place once its manifest is written.
constexpr std::string_view kBuildingSuffix = ".tmp~";

// The folder a create builds a workspace in.
fs::path building_dir(const fs::path& dir) {
    // += extends the last path component, where /= would add a child: "workspaces/a1" becomes
    // "workspaces/a1.tmp~". The dot and tilde are outside the id alphabet, so no valid id can name
    // a build folder.
    fs::path p = dir;
    p += kBuildingSuffix;
    return p;
}

// True for the name of a folder a create builds in.
bool is_building_name(std::string_view name) {
    // The suffix is five characters, so a bare ".tmp~" fails the length test. "a1.tmp~" leaves
    // "a1" and passes, while "a b.tmp~" leaves a space in the id and is treated as an ordinary
    // folder.
    if (name.size() <= kBuildingSuffix.size() || !name.ends_with(kBuildingSuffix)) return false;
    return is_valid_workspace_id(name.substr(0, name.size() - kBuildingSuffix.size()));
}

// Scans "workspaces" and sorts the result; no state is touched. Folders of creates are left
// out and their names collected in `building`.
Result<WorkspaceList> scan(const fs::path& root, std::vector<std::string>& building) {
    fs::path base = root / "workspaces";
    QUOR_TRY(std::vector<std::string> names, platform::list_dir(base));
    WorkspaceList out;
    for (const std::string& raw : names) {
        // Tested before the manifest is read, because a build in progress may not have one yet and
        // would be reported as damaged.
        if (is_building_name(raw)) {
            building.push_back(raw);
            continue;
        }
        fs::path dir = base / raw;
        // A link to a directory counts as a workspace folder. Plain files, and entries whose kind
        // cannot be read, are passed over without being called damaged.
        auto kind = platform::file_kind(dir, Links::Follow);
        if (!kind.ok() || *kind != FileKind::Directory) continue;
        auto ws = read_manifest(dir);
        if (ws.ok()) {
            out.workspaces.push_back(std::move(ws).value());
        } else {
            // The raw name is used for the path and the sanitized one for the log and the result,
            // since a directory name on disk need not be valid UTF-8.
            std::string name = text::sanitize_utf8(raw);
            log::warn("ws", "workspace {}: unreadable manifest ({})", name, ws.error().to_string());
            out.damaged.push_back(std::move(name));
        }
    }
    // Times are compared as text, which matches time order while they share one format and offset:
    // "2026-01-02T…" sorts before "2026-01-01T…". A manifest without the field holds an empty
    // string and goes last; equal times keep the directory order.
    std::stable_sort(out.workspaces.begin(), out.workspaces.end(),
                     [](const Workspace& a, const Workspace& b) { return a.last_opened_at > b.last_opened_at; });
    return out;
}

// Removes the folders of interrupted creates. A create holds the manifest mutex from making its
// folder until it is renamed or removed, so any such folder seen under the mutex is a leftover.
void remove_unfinished(const fs::path& root, const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> g(manifest_mutex());
    for (const std::string& raw : names) {
        fs::path dir = root / "workspaces" / raw;
        // The names were gathered before this mutex was taken, so a create may have renamed its
        // folder since then.
        if (!platform::file_kind(dir, Links::NoFollow).ok()) continue;  // finished meanwhile
        Status st = platform::remove_tree(dir);
        if (st.ok()) {
            log::warn("ws", "removed the folder of an unfinished workspace create {}", text::sanitize_utf8(raw));
        } else {
            log::warn("ws", "could not remove the unfinished workspace folder {}: {}", text::sanitize_utf8(raw),
                      st.error().to_string());
        }
    }
}

// Makes the workspace folder complete under its building name, then renames it into place.
Status build_workspace_dir(const fs::path& root, const fs::path& dir, const Workspace& w) {
    // Held from the creation of the folder to its rename or removal. Releasing it earlier would
    // let remove_unfinished delete a build that is still going on.
    std::lock_guard<std::mutex> g(manifest_mutex());
    const fs::path building = building_dir(dir);
    QUOR_TRY_STATUS(platform::create_dir_all(root / "workspaces"));
    QUOR_TRY_STATUS(platform::create_dir(building));
    Status st = write_manifest(building, w);
    // Skipped when the manifest write failed, so the status carries the first failure into the
    // cleanup below.
    if (st.ok()) st = platform::rename_noreplace(building, dir);
    // The cleanup's own result is dropped so that the caller gets the original error. A folder
    // that survives it is picked up by a later listing.
    if (!st.ok()) {
        (void)platform::remove_tree(building);
        return st;
    }
    // The folder is in place; a failed directory flush only weakens durability.
    (void)platform::sync_dir(root / "workspaces");
    return {};
}

}  // namespace

json::Json to_json(const AppState& s) {
    return json::Json{{"schema", s.schema}, {"activeWorkspaceId", json::opt(s.active_workspace_id)}};
}

// The keys must match those in read_workspace. Each update rewrites the manifest from the struct,
// so a key the reader does not look for disappears at the next change.
json::Json to_json(const Workspace& w) {
    json::Json file_refs = json::Json::array();
    // Writes the text as it was read, not the key, so an unrelated change such as set_rag leaves
    // the letter case of stored references alone.
    for (const ids::Digest& r : w.file_refs) file_refs.push_back(r.sent());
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
                      {"fileRefs", std::move(file_refs)},
                      {"ragOn", w.rag_on}};
}

// The pointer is called "activeId" here but "activeWorkspaceId" in the state file.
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

// Only "id" and "name" are required. Other absent fields keep the struct's defaults, so a manifest
// with just those two loads with schema 1, hue 0 and rag_on true.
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
    if (auto f = o.get("fileRefs")) {
        // Elements are bound by non-const reference so that each text can be moved into its
        // digest. Validity is not checked here, only in attach_file.
        for (std::string& r : f->as_string_list()) w.file_refs.emplace_back(std::move(r));
    }
    if (auto f = o.get("ragOn")) w.rag_on = f->as_bool();
    return w;
}

bool is_valid_workspace_id(std::string_view id) {
    // The empty case needs its own test because all_of is true for an empty range. The 36
    // characters of a UUID fit well within the limit.
    if (id.empty() || id.size() > 64) return false;
    // Explicit ranges do not depend on the locale, as std::isalnum does. Leaving out dots and
    // slashes refuses "..", "a/b" and absolute paths, which keeps the joined path directly under
    // "workspaces".
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

Result<fs::path> workspace_dir(const fs::path& root, const std::string& id) {
    if (!is_valid_workspace_id(id)) return QuorError::workspace("invalid workspace id: " + id);
    return root / "workspaces" / id;
}

Result<Workspace> read_manifest(const fs::path& dir) {
    QUOR_TRY(std::string text, platform::read_file(dir / "workspace.json", kMaxManifestFileBytes));
    return json::decode_text(text, read_workspace);
}

Status write_manifest(const fs::path& dir, const Workspace& w) {
    return write_json_atomic(dir / "workspace.json", json::dump_pretty(to_json(w)));
}

AppState load_state(const fs::path& root) {
    std::lock_guard<std::mutex> g(state_mutex());
    return load_state_unlocked(root);
}

// Replaces the whole state. Calling load_state and then this releases the mutex in between; a
// change that depends on the old value has to hold it across both, as set_active does.
Status save_state(const fs::path& root, const AppState& state) {
    std::lock_guard<std::mutex> g(state_mutex());
    return save_state_unlocked(root, state);
}

Result<WorkspaceList> list(const fs::path& root) {
    std::vector<std::string> building;
    WorkspaceList out;
    {
        std::lock_guard<std::mutex> g(state_mutex());
        QUOR_TRY(out, scan(root, building));
        AppState state = load_state_unlocked(root);
        out.active_id = state.active_workspace_id;
        // An unset pointer is left unset even when workspaces exist; only one that names a missing
        // workspace is healed.
        if (state.active_workspace_id) {
            const std::string& active = *state.active_workspace_id;
            // Compares the ids inside the manifests, not folder names. A workspace with an
            // unreadable manifest is absent from this list, so a pointer to it is healed too.
            bool present = std::any_of(out.workspaces.begin(), out.workspaces.end(),
                                       [&](const Workspace& w) { return w.id == active; });
            if (!present) {
                // The list is already sorted, so the first entry is the most recently opened. With
                // the pointer at "b" and readable "c" and "a" in that order, "c" becomes active;
                // with none left, the pointer is cleared.
                out.active_id =
                    out.workspaces.empty() ? std::nullopt : std::optional<std::string>(out.workspaces[0].id);
                state.active_workspace_id = out.active_id;
                Status st = save_state_unlocked(root, state);
                // A failed save does not fail the listing: the result already carries the healed
                // id, and the next call repeats the repair.
                if (!st.ok()) {
                    log::warn("ws", "active-pointer heal not persisted ({}); continuing", st.error().to_string());
                }
            }
        }
    }
    // Runs after the block above has released the state mutex, because remove_unfinished takes the
    // manifest mutex.
    if (!building.empty()) remove_unfinished(root, building);
    return out;
}

Result<Workspace> create(const fs::path& root, const std::string& name, const std::string& purpose,
                         std::uint16_t accent_hue, const std::string& glyph,
                         const std::optional<std::string>& template_id) {
    // Trimming comes first, so a name of spaces alone is refused as empty. An overlong name is an
    // error, whereas an overlong purpose is cut.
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
    // Wraps the hue into 0 to 359: 360 becomes 0 and 725 becomes 5.
    w.accent_hue = static_cast<std::uint16_t>(accent_hue % 360);
    w.glyph = text::take_chars(glyph, 1);
    w.created_at = now;
    w.last_opened_at = now;
    w.template_id = template_id;

    QUOR_TRY(fs::path dir, workspace_dir(root, id));
    QUOR_TRY_STATUS(build_workspace_dir(root, dir, w));
    // Comes after the folder is in place; otherwise a listing in between would find the pointer
    // dangling and heal it to another workspace. If this step fails, create returns the error but
    // the finished workspace stays on disk and is listed.
    QUOR_TRY_STATUS(set_active(root, id));
    log::info("ws", "created workspace '{}' ({})", w.name, w.id);
    return w;
}

// The manifest is updated first, so an unknown id fails there and never becomes the active one.
Result<Workspace> activate(const fs::path& root, const std::string& id) {
    QUOR_TRY(Workspace w, update(root, id, [](Workspace& w) { w.last_opened_at = time::now_rfc3339(); }));
    QUOR_TRY_STATUS(set_active(root, id));
    log::info("ws", "activated workspace '{}' ({})", w.name, w.id);
    return w;
}

Result<WorkspaceList> delete_(const fs::path& root, const std::string& id) {
    {
        std::lock_guard<std::mutex> g(manifest_mutex());
        QUOR_TRY(fs::path dir, workspace_dir(root, id));
        // Only the folder's existence is required. The manifest is not read, so a damaged
        // workspace can be deleted as well.
        if (!platform::file_kind(dir, Links::Follow).ok()) {
            return QuorError::workspace("workspace " + id + " not found");
        }
        QUOR_TRY(fs::path trash, trash_dir(root));
        // Yields a name such as "a1-b2-1700000000". trash_entry_seconds reads what follows the
        // last hyphen, so hyphens within the id do not disturb it.
        fs::path target = trash / (id + "-" + std::to_string(time::unix_seconds()));
        QUOR_TRY_STATUS(platform::rename_noreplace(dir, target));
        log::info("ws", "workspace {} moved to trash ({})", id, text::debug_quote(target.string()));
    }
    // Called after the manifest mutex is released, since list may take it. It also moves the
    // active pointer off the deleted workspace. An error from here does not undo the move into the
    // trash.
    return list(root);
}

Result<Workspace> set_model(const fs::path& root, const std::string& id, const std::optional<ids::Digest>& sha256) {
    std::optional<std::string> model;
    if (sha256) model = sha256->key();
    return update(root, id, [&](Workspace& w) { w.active_model = model; });
}

Result<Workspace> set_system_prompt(const fs::path& root, const std::string& id,
                                    const std::optional<std::string>& prompt) {
    // A missing prompt and one that is blank after trimming both clear the stored value.
    std::optional<std::string> value;
    if (prompt) {
        std::string cut = text::take_chars(text::trim(*prompt), kSystemPromptMaxChars);
        if (!cut.empty()) value = std::move(cut);
    }
    return update(root, id, [&](Workspace& w) { w.system_prompt = value; });
}

Result<Workspace> set_rag(const fs::path& root, const std::string& workspace_id, bool on) {
    return update(root, workspace_id, [&](Workspace& w) { w.rag_on = on; });
}

// Does not go through update, which always writes, because a file that is already attached must
// leave the manifest untouched. The digest is checked before any lock is taken.
Result<Workspace> attach_file(const fs::path& root, const std::string& workspace_id, const ids::Digest& sha256) {
    if (!sha256.valid()) return QuorError::workspace("invalid file sha: " + sha256.sent());
    const std::string& ref = sha256.key();
    std::lock_guard<std::mutex> g(manifest_mutex());
    QUOR_TRY(Found found, lookup(root, workspace_id));
    Workspace& w = found.ws;
    bool present =
        std::any_of(w.file_refs.begin(), w.file_refs.end(), [&](const ids::Digest& r) { return r.key() == ref; });
    // w is a reference, so returning it without the move would copy the workspace.
    if (present) return std::move(w);
    w.file_refs.emplace_back(ref);
    QUOR_TRY_STATUS(write_manifest(found.dir, w));
    log::info("ws", "workspace {} attached file {}", w.id, ref);
    return std::move(w);
}

// Detaching a file that is not attached succeeds and still rewrites the manifest.
Result<Workspace> detach_file(const fs::path& root, const std::string& workspace_id, const ids::Digest& sha256) {
    // Digests compare without regard to letter case; any other text only exactly.
    QUOR_TRY(Workspace w, update(root, workspace_id, [&](Workspace& w) {
                 std::erase_if(w.file_refs, [&](const ids::Digest& r) { return r.key() == sha256.key(); });
             }));
    // Only digests are ever stored, so any other text matched nothing; it is logged cut short,
    // so an argument of any size never lands in the log whole.
    constexpr std::size_t kLoggedChars = 80;
    const std::string& sent = sha256.sent();
    // A valid digest has 64 characters and is logged whole. An invalid text of 200 is cut to its
    // first 80 with an ellipsis added.
    const bool whole = sha256.valid() || text::char_count(sent) <= kLoggedChars;
    log::info("ws", "workspace {} detached file {}", w.id, whole ? sent : text::take_chars(sent, kLoggedChars) + "…");
    return w;
}

}  // namespace quor_lib::workspaces
