// The document store: imported copies of the user's documents under "files" in the data root,
// one folder per document named by its SHA-256. Not built yet: every operation but the list
// (the index's document list) answers that the store is not available.
#pragma once

#include <string>
#include <vector>

#include "error/error.hpp"
#include "ragstore/index/index.hpp"
#include "shell/app.hpp"

namespace quor_lib::ragstore::files {

// Stores a copy of the document (once; a document already held is not stored again) and
// answers its SHA-256, 64 lowercase hexadecimal characters.
Result<std::string> add(const AppHandle& app, const std::string& path);
// The documents, most recently added first, each with the workspaces it is attached to.
Result<std::vector<index::IndexedFile>> list(const AppHandle& app);
// Removes a document no workspace holds (its folder goes to the trash); the list after it.
Result<std::vector<index::IndexedFile>> remove(const AppHandle& app, const std::string& sha256);
// Shows the stored copy in the file manager.
Status reveal(const AppHandle& app, const std::string& sha256);

}  // namespace quor_lib::ragstore::files
