#include "ragstore/index/document_list.hpp"

#include <algorithm>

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
    for (IndexedFile& f : files) {
        f.attached_to.clear();
        for (const WorkspaceFileRefs& w : workspaces) {
            if (std::any_of(w.file_refs.begin(), w.file_refs.end(),
                            [&](const std::string& r) { return ids::normalise_sha256(r) == f.sha256; })) {
                f.attached_to.push_back(w.id);
            }
        }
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
