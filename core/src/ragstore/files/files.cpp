/*
 * Keeps the document library: imports files, lists them, moves them to the trash and shows their
 * folder. A document is identified by the SHA-256 of its content, which names its directory under
 * "files" and keys its index row. An import writes the stored copy, then the meta file, then the
 * row, so a row appears only once its files are in place. Removal runs the other way, index data
 * first and the directory last. Both announce the change with emit_snapshot once they have
 * completed it.
 */
#include "ragstore/files/files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/desktop.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"
#include "ragstore/graph/graph.hpp"
#include "ragstore/index/vectors.hpp"
#include "shell/log.hpp"
#include "workspaces/data_root.hpp"
#include "workspaces/store.hpp"
#include "workspaces/trash.hpp"

namespace quor_lib::ragstore::files {

namespace {

struct ExtMime {
    std::string_view ext;
    std::string_view mime;
};
// Extensions stand without the dot and in lower case, the form extension_of returns. "docx" is
// matched separately in mime_for_path.
constexpr std::array<ExtMime, 10> kMimeByExt{{
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/csv"},
    {"json", "application/json"},
    {"pdf", "application/pdf"},
    {"htm", "text/html"},
    {"html", "text/html"},
}};

// The raw last component: trailing separators and "." components dropped; nothing for a path
// that ends in ".." or is only the root (or empty).
std::optional<std::string_view> last_component(std::string_view rest) {
    // Each round strips the trailing slashes and then one "/.": "a/b/./" becomes "a/b/.", then
    // "a/b", and the result is "b".
    for (;;) {
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        if (rest == ".") return std::nullopt;
        if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "/.") {
            rest.remove_suffix(2);
            continue;
        }
        break;
    }
    auto slash = rest.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last.empty() || last == "..") return std::nullopt;
    return last;
}

// The extension of the last component, lower-cased: after its last "." unless that "." is the
// name's first character; empty when there is none or it is not UTF-8.
std::string extension_of(std::string_view path) {
    auto name = last_component(path);
    if (!name) return {};
    auto dot = name->rfind('.');
    // ".profile" has no extension, "a.tar.gz" has "gz", and "name." gives an empty one.
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string_view ext = name->substr(dot + 1);
    if (!text::is_valid_utf8(ext)) return {};
    return text::ascii_lower(ext);
}

// Size in megabytes (10^6 bytes) with one decimal.
std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f}", double(bytes) / 1'000'000.0); }

QuorError not_regular(const std::string& path) {
    return QuorError::workspace("cannot read " + path + ": not a regular file");
}

QuorError too_large(std::uint64_t size) {
    return QuorError::workspace("file is " + megabytes(size) + " MB \u2014 the v1 cap is 200 MB per file");
}

}  // namespace

// Invalid UTF-8 is replaced, so the result is fit for display and records but may differ from the
// name on disk.
std::optional<std::string> file_name_of(std::string_view path) {
    auto name = last_component(path);
    if (!name) return std::nullopt;
    return text::sanitize_utf8(*name);
}

// Decides by the extension alone, without opening the file: "notes.MD" gives "text/markdown". A
// path without an extension matches no entry and ends in the error, with nothing after the dot.
Result<std::string> mime_for_path(std::string_view path) {
    const std::string ext = extension_of(path);
    for (const auto& e : kMimeByExt) {
        if (e.ext == ext) return std::string(e.mime);
    }
    if (ext == "docx") return std::string(kDocxMime);
    return QuorError::workspace("unsupported file type ." + ext +
                                " \u2014 v1 accepts txt, md, code files, csv, json, pdf (text layer), and docx");
}

std::string meta_json(const std::string& added_at, const std::string& mime, const std::string& name,
                      std::uint64_t size) {
    json::Json meta = json::Json::object();
    meta["addedAt"] = added_at;
    meta["mime"] = mime;
    meta["name"] = name;
    // Must stay the same expression as the one add uses to name the stored copy, because read_meta
    // finds the copy through this field.
    meta["original"] = "original." + ext_for_mime(mime);
    meta["size"] = size;
    return json::dump_pretty(meta);
}

// The digest is checked before it becomes a path component. Only the shared "files" directory is
// created here; the document's own may be absent, and callers that need it create it or test for
// it.
Result<fs::path> file_dir(const fs::path& root, const ids::Digest& sha256) {
    if (!sha256.valid()) return QuorError::workspace("invalid file sha256: " + sha256.sent());
    fs::path files = root / "files";
    QUOR_TRY_STATUS(platform::create_dir_all(files));
    return files / sha256.key();
}

// An unreadable file or broken JSON is an error, but a missing or non-string field falls back to
// its default: {"mime":"text/csv"} gives "original.txt" with "text/csv". The stored copy itself is
// not checked for existence.
Result<std::pair<fs::path, std::string>> read_meta(const fs::path& doc_dir) {
    QUOR_TRY(std::string bytes, platform::read_file(doc_dir / kMetaFile, kMaxMetaFileBytes));
    auto doc = json::parse(bytes);
    if (!doc.ok()) return QuorError::workspace("file meta.json unreadable: " + doc.error().payload_text());
    std::string original = "original.txt";
    std::string mime = "text/plain";
    const json::Json& root = doc->value;
    if (root.is_object()) {
        if (auto it = root.find("original"); it != root.end() && it->is_string()) original = it->get<std::string>();
        if (auto it = root.find("mime"); it != root.end() && it->is_string()) mime = it->get<std::string>();
    }
    // A damaged or planted record must not make a reader open another file.
    QUOR_TRY(std::string name, checked_stored_copy_name(original));
    return std::make_pair(doc_dir / name, std::move(mime));
}

// Returns the content's SHA-256, for a new document and for one already in the library. In the
// second case nothing is written, so the name and time of the first import stay. `cancel` is
// consulted only while the file is being read; after that the import runs to its end.
Result<std::string> add(const AppHandle& app, const fs::path& root, const std::string& path,
                        const std::atomic<bool>* cancel) {
    QUOR_TRY(std::string mime, mime_for_path(path));

    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes the type check below.
    if (::stat(path.c_str(), &st) != 0) {
        return QuorError::workspace("cannot read " + path + ": " + platform::posix_error(path, errno).payload_text());
    }
    // A FIFO or a device would hold the import, or feed it without end; examining it does not.
    if (!S_ISREG(st.st_mode)) return not_regular(path);
    const auto size = std::uint64_t(st.st_size);
    if (size > kMaxFileBytes) return too_large(size);
    if (size > kLargeFileBytes) {
        log::warn("rag", "{} is {} MB \u2014 indexing large files takes a while", path, megabytes(size));
    }

    // The cap holds for what is read, whatever the size said: the file may grow meanwhile.
    auto read = platform::read_regular_file(path, kMaxFileBytes, cancel);
    // The path may have come to name something else since stat. This has to precede QUOR_TRY,
    // which would return the reader's own error instead of the message used above.
    if (!read.ok() && platform::is_not_regular(read.error())) return not_regular(path);
    QUOR_TRY(platform::BoundedRead got, std::move(read));
    if (got.end == platform::ReadEnd::Cancelled) return QuorError::workspace(std::string(kImportCancelled));
    if (got.end == platform::ReadEnd::TooLarge) return too_large(got.bytes.size());
    std::string bytes = std::move(got.bytes);
    // Taken from the bytes read, not from stat, so the recorded size agrees with the hash and the
    // stored copy.
    const std::uint64_t stored_size = bytes.size();
    const std::string sha = ids::sha256_hex(bytes);

    {
        QUOR_TRY(index::Connection conn, index::connect_index(root));
        // Only the index row counts as present. An import that broke off before writing its row is
        // not found here, and importing the same content again rewrites its files.
        QUOR_TRY(bool exists, index::file_exists(conn, sha));
        if (exists) {
            log::info("rag", "file already in library ({}); dedupe no-op", sha);
            return sha;
        }
    }

    QUOR_TRY(fs::path dir, file_dir(root, ids::Digest(sha)));
    QUOR_TRY_STATUS(platform::create_dir_all(dir));
    const std::string name = file_name_of(path).value_or("untitled");
    // The copy gets a fixed name with an extension chosen by the MIME type; the user's file name
    // goes only into the records and never becomes part of a path.
    QUOR_TRY_STATUS(platform::write_file_durable(dir / ("original." + ext_for_mime(mime)), bytes));
    // Releases the content, up to kMaxFileBytes, before the remaining steps; its size and hash
    // were taken above.
    bytes = std::string();

    const std::string added_at = time::now_rfc3339();
    QUOR_TRY_STATUS(workspaces::write_json_atomic(dir / kMetaFile, meta_json(added_at, mime, name, stored_size)));

    {
        QUOR_TRY(index::Connection conn, index::connect_index(root));
        QUOR_TRY_STATUS(index::upsert_file(conn, sha, name, mime, stored_size, added_at));
    }
    log::info("rag", "imported {} ({})", name, sha);
    emit_snapshot(app, root);
    return sha;
}

Result<std::vector<index::IndexedFile>> list(const fs::path& root) { return index::list_documents(root); }

// files_changed returns a callable, which is invoked here at once.
void emit_snapshot(const AppHandle& app, const fs::path& root) { index::files_changed(app, root)(); }

namespace {

// Moves the document's directory into the trash as "file-{sha}-{seconds}"; when an earlier
// removal of the same document took that name in the same second, as "file-{sha}.{n}-{seconds}"
// with the first free n (the seconds stay last, where the purge reads them). Nothing when the
// directory has gone meanwhile (another removal moved it).
Result<std::optional<fs::path>> move_to_trash(const fs::path& dir, const fs::path& trash, const std::string& sha) {
    const std::string seconds = std::to_string(time::unix_seconds());
    for (int n = 0; n <= 1000; ++n) {
        const std::string base = n == 0 ? "file-" + sha : "file-" + sha + "." + std::to_string(n);
        fs::path target = trash / (base + "-" + seconds);
        // The rename refuses an existing target, so testing the name and taking it are one step,
        // and two removals cannot end up with the same one.
        Status moved = platform::rename_noreplace(dir, target);
        if (moved.ok()) return std::optional<fs::path>(std::move(target));
        const auto* io = moved.error().io();
        if (io != nullptr && io->os_code == ENOENT) return std::optional<fs::path>();
        // Only a taken name leads to the next try; any other failure, or one without a system
        // code, ends the move.
        if (io == nullptr || io->os_code != EEXIST) {
            return QuorError::workspace("file trash move failed: " + moved.error().payload_text());
        }
    }
    // Reached when all 1001 names, the plain one and .1 to .1000, are taken.
    return QuorError::workspace("file trash move failed: " + platform::posix_error(dir, EEXIST).payload_text());
}

}  // namespace

// Returns the list as it stands after the removal. The attachment check comes before any deletion,
// so a refused removal leaves index and directory untouched.
Result<std::vector<index::IndexedFile>> remove(const AppHandle& app, const fs::path& root, const ids::Digest& sha256) {
    QUOR_TRY(fs::path dir, file_dir(root, sha256));
    const std::string& sha = sha256.key();

    QUOR_TRY(workspaces::WorkspaceList all, workspaces::list(root));
    const auto holders =
        std::count_if(all.workspaces.begin(), all.workspaces.end(), [&](const workspaces::Workspace& w) {
            // Counts workspaces, not references: one that lists the file twice adds 1.
            return std::any_of(w.file_refs.begin(), w.file_refs.end(),
                               [&](const ids::Digest& r) { return r.key() == sha; });
        });
    if (holders > 0) {
        return QuorError::workspace("file is attached to " + std::to_string(holders) +
                                    " workspace(s) \u2014 detach first");
    }

    {
        QUOR_TRY(index::Connection conn, index::connect_index(root));
        // The graph rows go first: they are found through the chunks.
        QUOR_TRY_STATUS(graph::delete_file_graph(conn, sha));
        QUOR_TRY_STATUS(index::delete_file_chunks(conn, sha));
        // The row goes last: if an earlier deletion fails, the document is still listed and its
        // removal can be repeated.
        QUOR_TRY_STATUS(index::delete_file_row(conn, sha));
    }

    std::error_code ec;
    // symlink_status does not follow links, so a dangling link in this place is still moved away.
    // A missing directory is no error, as the index data is already gone. If the status cannot be
    // read, the type is not not_found, and the move is tried and reports the cause.
    if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found) {
        QUOR_TRY(fs::path trash, workspaces::trash_dir(root));
        QUOR_TRY(std::optional<fs::path> target, move_to_trash(dir, trash, sha));
        if (target) log::info("rag", "file {} moved to trash ({})", sha, text::debug_quote(target->string()));
    }
    emit_snapshot(app, root);
    return list(root);
}

Status reveal(const fs::path& root, const ids::Digest& sha256) {
    QUOR_TRY(fs::path dir, file_dir(root, sha256));
    std::error_code ec;
    // file_dir only builds the path, so presence is tested here; a failure of the test itself also
    // counts as absent.
    if (!fs::is_directory(dir, ec)) return QuorError::workspace("file " + sha256.sent() + " not in library");
    QUOR_TRY(auto stored, read_meta(dir));
    // The file manager opens the folder that holds the stored copy; when nothing can, the
    // caller hears why, with the folder's path.
    const fs::path folder = stored.first.parent_path();
    auto opened = platform::open_folder(folder);
    if (!opened.ok()) return QuorError::workspace(opened.error().payload_text());
    // An opener that has not exited yet counts as success and is only logged.
    if (*opened == platform::FolderOpened::StillRunning) {
        log::info("rag", "xdg-open still running for {}: taken as showing the folder",
                  text::debug_quote(folder.string()));
    }
    return {};
}

}  // namespace quor_lib::ragstore::files
