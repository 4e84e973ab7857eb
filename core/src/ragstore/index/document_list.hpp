// The document list as the page sees it ("attachedTo" filled from the workspaces) and the
// "rag://files" snapshot that pushes it to the page.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "error/error.hpp"
#include "ragstore/index/records.hpp"

namespace quor_lib::ragstore::index {

namespace fs = std::filesystem;

inline constexpr const char* kFilesEvent = "rag://files";

// What the list needs of one workspace: its id and its attached documents as stored.
struct WorkspaceFileRefs {
    std::string id;
    std::vector<ids::Digest> file_refs;
};
// The workspaces, most recently opened first, or the workspace store's error. Called once per
// list, on the listing thread, after the index has been read.
using WorkspaceRefsFn = std::function<Result<std::vector<WorkspaceFileRefs>>()>;

// Opens the index under the data root, lists every document newest first, then fills each
// "attachedTo" with the ids of the workspaces whose references hold its sha (a reference in
// upper case included), in the workspaces' order. Index and workspace errors are returned unchanged.
Result<std::vector<IndexedFile>> list_documents(const fs::path& data_root, const WorkspaceRefsFn& workspaces);

// Fills "attachedTo" in place (the step of list_documents after the index read).
void attach_workspaces(std::vector<IndexedFile>& files, const std::vector<WorkspaceFileRefs>& workspaces);

using ListFn = std::function<Result<std::vector<IndexedFile>>()>;
// Delivers one event to the page; its outcome is ignored.
using EmitFn = std::function<void(const std::string& event, const json::Json& payload)>;

// Runs `list` and emits "rag://files" with the whole list as a JSON array. When the list
// fails, logs the warning "snapshot emit failed: <display text>" and emits nothing. Never fails.
void emit_snapshot(const ListFn& list, const EmitFn& emit);

}  // namespace quor_lib::ragstore::index
