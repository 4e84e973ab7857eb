#include "ragstore/files/files.hpp"

namespace quor_lib::ragstore::files {

namespace {
QuorError unavailable() { return QuorError::workspace("the document store is not available yet"); }
}  // namespace

// The store is not built yet.
Result<std::string> add(const AppHandle&, const std::string&) { return unavailable(); }
Result<std::vector<index::IndexedFile>> list(const AppHandle&) { return unavailable(); }
Result<std::vector<index::IndexedFile>> remove(const AppHandle&, const std::string&) { return unavailable(); }
Status reveal(const AppHandle&, const std::string&) { return unavailable(); }

}  // namespace quor_lib::ragstore::files
