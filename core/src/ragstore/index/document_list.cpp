/*
 * Combines two sources into the list shown on the page: the index rows, then the ids of the
 * workspaces that refer to each document. The index connection is closed before the workspaces are
 * asked for, so the two stores are not held at once. emit_snapshot sends whatever its callback
 * lists, or nothing after an error.
 */
#include "ragstore/index/document_list.hpp"

#include <unordered_map>

#include "common/ids.hpp"
#include "ragstore/index/db.hpp"
#include "ragstore/index/documents.hpp"
#include "shell/log.hpp"

namespace quor_lib::ragstore::index {

Result<std::vector<IndexedFile>> list_documents(const fs::path& data_root, const WorkspaceRefsFn& workspaces) {
    std::vector<IndexedFile> files;
    {
        QUOR_TRY(Connection conn, connect_index(data_root));
        QUOR_TRY(files, list_files(conn));
    }
    QUOR_TRY(std::vector<WorkspaceFileRefs> refs, workspaces());
    attach_workspaces(files, refs);
    return files;
}

void attach_workspaces(std::vector<IndexedFile>& files, const std::vector<WorkspaceFileRefs>& workspaces) {
    // Built once per list: each referenced document's workspaces, in the workspaces' order and
    // each workspace once, however often it holds the reference.
    std::unordered_map<std::string, std::vector<std::size_t>> holders;
    for (std::size_t w = 0; w < workspaces.size(); ++w) {
        for (const ids::Digest& r : workspaces[w].file_refs) {
            std::vector<std::size_t>& in = holders[r.key()];
            // Workspaces are walked in ascending order, so a repeat can only be the last entry: if
            // workspace 0 refers to a document twice and workspace 2 once, its entry becomes 0, 2.
            if (in.empty() || in.back() != w) in.push_back(w);
        }
    }
    for (IndexedFile& f : files) {
        f.attached_to.clear();
        auto it = holders.find(f.sha256);
        if (it == holders.end()) continue;
        f.attached_to.reserve(it->second.size());
        for (std::size_t w : it->second) f.attached_to.push_back(workspaces[w].id);
    }
}

void emit_snapshot(const ListFn& list, const EmitFn& emit) {
    auto files = list();
    if (!files.ok()) {
        log::warn("rag", "snapshot emit failed: {}", files.error().to_string());
        return;
    }
    emit(kFilesEvent, to_json(*files));
}

}  // namespace quor_lib::ragstore::index
