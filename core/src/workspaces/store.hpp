// The workspace store: one directory per workspace under the data root's "workspaces", holding
// its manifest "workspace.json", and the active-workspace pointer in "state.json". Nothing is
// cached: every operation reads what it needs from disk. Every function takes the data root
// (`root`, as workspaces::data_root() resolved it for the call) and may run on any thread.
//
// Locks, taken only in this order (none is taken while a later one in the list is held):
//   1. WsLock::mu — held by the nine workspace commands for their whole call. The functions
//      here never take it, so list() may be called with or without it.
//   2. state_mutex (store.cpp) — around every read-modify-write of "state.json", and by a
//      listing from its scan to its heal of the active pointer.
//      manifest_mutex (store.cpp) — around every read-modify-write of a manifest, a create's
//      build and rename of its folder, a delete's move into the trash and a listing's removal
//      of folders left by interrupted creates.
//      These two are never held together.
//   3. The per-path locks of platform::write_file_durable — innermost, held for one file write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "error/error.hpp"

namespace quor_lib::workspaces {

namespace fs = std::filesystem;

// Registered state that orders the nine workspace commands; the commands hold `mu` for the
// whole call (lock 1 above).
struct WsLock {
    std::mutex mu;
};

struct AppState {
    std::uint32_t schema = 1;
    std::optional<std::string> active_workspace_id;

    bool operator==(const AppState&) const = default;
};

struct Workspace {
    std::uint32_t schema = 1;
    std::string id, name, purpose;
    std::uint16_t accent_hue = 0;
    std::string glyph, created_at, last_opened_at;
    std::vector<std::string> model_refs;
    std::optional<std::string> active_model, template_id, system_prompt;
    std::vector<ids::Digest> file_refs;  // written back as read
    bool rag_on = true;

    bool operator==(const Workspace&) const = default;
};

struct WorkspaceList {
    std::vector<Workspace> workspaces;  // most recently opened first
    std::optional<std::string> active_id;
    std::vector<std::string> damaged;  // directory names whose manifest did not load
};

inline constexpr std::size_t kNameMaxChars = 64;
inline constexpr std::size_t kPurposeMaxChars = 200;
inline constexpr std::size_t kSystemPromptMaxChars = 4000;
// The longest "workspace.json" and "state.json" read: a longer one is unreadable.
inline constexpr std::uint64_t kMaxManifestFileBytes = 1ull << 20;
inline constexpr std::uint64_t kMaxStateFileBytes = 1ull << 20;

json::Json to_json(const AppState& s);
json::Json to_json(const Workspace& w);
json::Json to_json(const WorkspaceList& l);
// Record readers; throw json::DecodeError ("struct AppState", "struct Workspace").
AppState read_app_state(const json::Value& v);
Workspace read_workspace(const json::Value& v);

// 1 to 64 characters, each an ASCII letter, digit or hyphen.
bool is_valid_workspace_id(std::string_view id);
// The workspace's directory, after validating the id ("invalid workspace id: {}").
Result<fs::path> workspace_dir(const fs::path& root, const std::string& id);
// Io when "workspace.json" cannot be read (not a regular file, longer than
// kMaxManifestFileBytes), Json when it does not parse.
Result<Workspace> read_manifest(const fs::path& dir);
Status write_manifest(const fs::path& dir, const Workspace& w);
// Never fails: an unreadable "state.json" is moved aside to "state.corrupt" and a fresh
// state is used.
AppState load_state(const fs::path& root);
Status save_state(const fs::path& root, const AppState& state);

// Every workspace, newest opened first, with the active id (healed when it names a workspace
// that is gone) and the damaged directories. Removes the "{id}.tmp~" folders that interrupted
// creates left behind (with a warning). Safe to call with or without WsLock.
Result<WorkspaceList> list(const fs::path& root);
// Builds the workspace in "{id}.tmp~" and renames the finished folder into place, so that no
// half-made workspace is ever listed; then makes it the active one.
Result<Workspace> create(const fs::path& root, const std::string& name, const std::string& purpose,
                         std::uint16_t accent_hue, const std::string& glyph,
                         const std::optional<std::string>& template_id);
Result<Workspace> activate(const fs::path& root, const std::string& id);
// Moves the workspace directory into the trash and answers the list after it.
Result<WorkspaceList> delete_(const fs::path& root, const std::string& id);
// The digest's key is stored: a valid SHA-256 text lower-cased, any other text as given.
Result<Workspace> set_model(const fs::path& root, const std::string& id, const std::optional<ids::Digest>& sha256);
Result<Workspace> set_system_prompt(const fs::path& root, const std::string& id,
                                    const std::optional<std::string>& prompt);
Result<Workspace> set_rag(const fs::path& root, const std::string& workspace_id, bool on);
// Refuses anything but a SHA-256 text ("invalid file sha: {}" with the text as given). The
// reference is stored in lower case; one already attached in any letter case writes nothing.
Result<Workspace> attach_file(const fs::path& root, const std::string& workspace_id, const ids::Digest& sha256);
// Removes every reference with the given one's key (a valid SHA-256 text in any letter case, any
// other text exactly) and logs the reference as sent.
Result<Workspace> detach_file(const fs::path& root, const std::string& workspace_id, const ids::Digest& sha256);

}  // namespace quor_lib::workspaces
