// The document index as the rest of the application uses it: the document list of the data
// root, the change notice that pushes it to the page, and the tier override set from a command.
// The database itself is in db.hpp (connect_index, check_index), its records in records.hpp, its
// statements in documents.hpp and vectors.hpp; the runs that fill it are in
// ragstore/pipeline/pipeline.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "ragstore/index/db.hpp"
#include "ragstore/index/document_list.hpp"
#include "ragstore/index/documents.hpp"
#include "ragstore/index/records.hpp"
#include "shell/app.hpp"

namespace quor_lib::ragstore::index {

namespace fs = std::filesystem;

// Every document of the index under the data root, newest first, each "attachedTo" the
// workspaces of the data root's workspace store (read without WsLock) that reference it.
Result<std::vector<IndexedFile>> list_documents(const fs::path& data_root);

// A change notice that emits "rag://files" with the document list of the data root `root`
// through the app (a failed list is logged, never returned). The notice keeps its own copies of
// the handle and the root and may run on any thread.
ChangeNotice files_changed(const AppHandle& app, const fs::path& root);

// Stores the document's tier override (none stores "auto"; a document without a row is no
// error), then emits "rag://files". Workspace "tier override set: ..." when the update fails.
Status set_tier_override(const AppHandle& app, const fs::path& root, Connection& conn, const std::string& sha256,
                         const std::optional<IndexTier>& tier);

}  // namespace quor_lib::ragstore::index
