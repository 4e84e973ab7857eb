// The workspace store: one directory per workspace under the data root's "workspaces", holding
// its manifest "workspace.json", and the active-workspace pointer in "state.json". Nothing is
// cached: every operation reads what it needs from disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "shell/app.hpp"

namespace quor_lib::workspaces {

namespace fs = std::filesystem;

// Registered state that orders the nine workspace commands; the commands hold `mu` for the
// whole call. The store's own functions never take it, so list() may be called under it.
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
    std::vector<std::string> file_refs;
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

json::Json to_json(const AppState& s);
json::Json to_json(const Workspace& w);
json::Json to_json(const WorkspaceList& l);
// Record readers; throw json::DecodeError ("struct AppState", "struct Workspace").
AppState read_app_state(const json::Value& v);
Workspace read_workspace(const json::Value& v);

// 1 to 64 characters, each an ASCII letter, digit or hyphen.
bool is_valid_workspace_id(std::string_view id);
// The workspace's directory, after validating the id ("invalid workspace id: {}").
Result<fs::path> workspace_dir(const AppHandle& app, const std::string& id);
// Io when "workspace.json" cannot be read, Json when it does not parse.
Result<Workspace> read_manifest(const fs::path& dir);
Status write_manifest(const fs::path& dir, const Workspace& w);
// Never fails: an unreadable "state.json" is moved aside to "state.corrupt" and a fresh
// state is used.
AppState load_state(const AppHandle& app);
Status save_state(const AppHandle& app, const AppState& state);

// Every workspace, newest opened first, with the active id (healed when it names a workspace
// that is gone) and the damaged directories. Safe to call with or without WsLock.
Result<WorkspaceList> list(const AppHandle& app);
Result<Workspace> create(const AppHandle& app, const std::string& name, const std::string& purpose,
                         std::uint16_t accent_hue, const std::string& glyph,
                         const std::optional<std::string>& template_id);
Result<Workspace> activate(const AppHandle& app, const std::string& id);
// Moves the workspace directory into the trash and answers the list after it.
Result<WorkspaceList> delete_(const AppHandle& app, const std::string& id);
Result<Workspace> set_model(const AppHandle& app, const std::string& id, const std::optional<std::string>& sha256);
Result<Workspace> set_system_prompt(const AppHandle& app, const std::string& id,
                                    const std::optional<std::string>& prompt);
Result<Workspace> set_rag(const AppHandle& app, const std::string& workspace_id, bool on);
// Document references are stored in lower case; attaching one already attached writes nothing.
Result<Workspace> attach_file(const AppHandle& app, const std::string& workspace_id, const std::string& sha256);
Result<Workspace> detach_file(const AppHandle& app, const std::string& workspace_id, const std::string& sha256);

}  // namespace quor_lib::workspaces
