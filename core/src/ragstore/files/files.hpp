// The document store: imported copies of the user's documents under "files" in the data root,
// one folder per document named by the lowercase SHA-256 of its bytes, holding the copy
// "original.{ext}", its "meta.json" and, once extracted, "extracted.txt". Every change is
// pushed to the page as "rag://files".
//
// A sha that comes from outside arrives as an ids::Digest and is refused by file_dir unless it is
// 64 hexadecimal digits (either case); its key, in lower case, is used from there on: folders,
// index rows and workspace references all compare by it, so a digest sent in upper case names
// the same document.
//
// Every function takes the data root `root` as the command resolved it. add runs on a worker of
// the blocking pool; the others on the calling thread. No lock of their own: the index
// serialises its writers, and two imports of the same bytes write the same files.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ids.hpp"
#include "error/error.hpp"
#include "ragstore/files/stored_copy.hpp"
#include "ragstore/index/index.hpp"
#include "shell/app.hpp"

namespace quor_lib::ragstore::files {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxFileBytes = 200ull * 1024 * 1024;
inline constexpr std::uint64_t kLargeFileBytes = 50ull * 1024 * 1024;
inline constexpr std::string_view kMetaFile = "meta.json";
// The longest "meta.json" read: a longer one is unreadable.
inline constexpr std::uint64_t kMaxMetaFileBytes = 1ull << 20;
inline constexpr std::string_view kImportCancelled = "import cancelled";

// Stores a copy of the document and answers its sha; its text is not read here (the row's
// extraction stays "pending" until an index run). Refuses an unsupported extension before
// touching the file, anything but a regular file (a FIFO, a device, a directory: Workspace
// "cannot read {path}: not a regular file", at once, without blocking), and a file above 200 MiB
// by its size or by the bytes actually read. When `cancel` is set during the read, stops with
// Workspace kImportCancelled and nothing written. Content already in the index is a no-op that
// answers the same sha (nothing written, no event).
Result<std::string> add(const AppHandle& app, const fs::path& root, const std::string& path,
                        const std::atomic<bool>* cancel = nullptr);
// The documents, most recently added first, each with the workspaces it is attached to.
Result<std::vector<index::IndexedFile>> list(const fs::path& root);
// Pushes the document list to the page as "rag://files"; a failed list is logged. Never fails.
void emit_snapshot(const AppHandle& app, const fs::path& root);
// Removes a document no workspace holds: its index rows, then its folder into the trash as
// "file-{sha}-{seconds}". Answers the list after it.
Result<std::vector<index::IndexedFile>> remove(const AppHandle& app, const fs::path& root, const ids::Digest& sha256);
// Opens the document's folder in the file manager (platform::open_folder, which waits for the
// opener to end: call it from a blocking-pool worker); its failure is a Workspace error with the
// same text ("could not open {dir} in the file manager: {why}"). An opener still running after
// the wait counts as having opened it, and is logged.
Status reveal(const fs::path& root, const ids::Digest& sha256);

// "files"/key under the data root; creates "files" (not the document's own folder). Workspace
// "invalid file sha256: {}" with the text as sent when it is no digest.
Result<fs::path> file_dir(const fs::path& root, const ids::Digest& sha256);
// The stored copy's path and the MIME type from the folder's "meta.json" ("original.txt" and
// "text/plain" for a missing or non-string value). Io when it cannot be read, Workspace
// "file meta.json unreadable: {}" when it is no JSON, and the stored-copy check's error when
// "original" names anything but "original.{known ext}".
Result<std::pair<fs::path, std::string>> read_meta(const fs::path& doc_dir);

// The MIME type for the extension of the path's last component (ASCII case ignored); Workspace
// "unsupported file type .{ext} — v1 accepts ..." for any other extension, none included.
Result<std::string> mime_for_path(std::string_view path);

// The last component of a path as text (invalid UTF-8 replaced by U+FFFD). Trailing separators
// and "." components do not count; nothing for a path that ends in ".." or is only the root.
std::optional<std::string> file_name_of(std::string_view path);

// The "meta.json" bytes of a document: pretty, keys addedAt, mime, name, original, size.
std::string meta_json(const std::string& added_at, const std::string& mime, const std::string& name,
                      std::uint64_t size);

}  // namespace quor_lib::ragstore::files
