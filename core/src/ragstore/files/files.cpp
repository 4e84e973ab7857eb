#include "ragstore/files/files.hpp"

#include "workspaces/data_root.hpp"

namespace quor_lib::ragstore::files {

namespace {
QuorError unavailable() { return QuorError::workspace("the document store is not available yet"); }
}  // namespace

Result<std::vector<index::IndexedFile>> list(const AppHandle&) {
    QUOR_TRY(auto root, workspaces::data_root());
    return index::list_documents(root);
}

// The store itself is not built yet.
Result<std::string> add(const AppHandle&, const std::string&) { return unavailable(); }
Result<std::vector<index::IndexedFile>> remove(const AppHandle&, const std::string&) { return unavailable(); }
Status reveal(const AppHandle&, const std::string&) { return unavailable(); }

}  // namespace quor_lib::ragstore::files
