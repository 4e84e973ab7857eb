/*
 * Joins the index statements to the workspace store and the page. The list overload is given a
 * callback that reads workspace references, the change notice turns that list into a snapshot
 * event, and the override passes such a notice down to the statement-level overload.
 */
#include "ragstore/index/index.hpp"

#include "workspaces/store.hpp"

namespace quor_lib::ragstore::index {

Result<std::vector<IndexedFile>> list_documents(const fs::path& data_root) {
    return list_documents(data_root, [&]() -> Result<std::vector<WorkspaceFileRefs>> {
        QUOR_TRY(workspaces::WorkspaceList list, workspaces::list(data_root));
        std::vector<WorkspaceFileRefs> refs;
        refs.reserve(list.workspaces.size());
        // The non-const reference lets both members be moved out of the local list.
        for (auto& w : list.workspaces) refs.push_back({std::move(w.id), std::move(w.file_refs)});
        return refs;
    });
}

ChangeNotice files_changed(const AppHandle& app, const fs::path& root) {
    return [app, root]() {
        emit_snapshot([&root]() { return list_documents(root); },
                      [&app](const std::string& event, const json::Json& payload) { (void)app.emit(event, payload); });
    };
}

Status set_tier_override(const AppHandle& app, const fs::path& root, Connection& conn, const std::string& sha256,
                         const std::optional<IndexTier>& tier) {
    return set_tier_override(files_changed(app, root), conn, sha256, tier);
}

}  // namespace quor_lib::ragstore::index
