#include "workspaces/trash.hpp"

#include <cerrno>
#include <limits>
#include <string>

#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/fs.hpp"
#include "shell/log.hpp"

namespace quor_lib::workspaces {

namespace {

using platform::FileKind;
using platform::Links;

// Removes one trash entry as a tree without following symbolic links: a link goes itself, a
// directory with everything below it. Anything else is refused as not a directory.
Status remove_entry(const fs::path& path) {
    QUOR_TRY(FileKind kind, platform::file_kind(path, Links::NoFollow));
    switch (kind) {
        case FileKind::Symlink: return platform::remove_file(path);
        case FileKind::Directory: return platform::remove_tree(path);
        default: return platform::posix_error(path, ENOTDIR);
    }
}

}  // namespace

Result<fs::path> trash_dir(const fs::path& root) {
    fs::path dir = root / ".trash";
    QUOR_TRY_STATUS(platform::create_dir_all(dir));
    // create_dir_all is content with a link to a directory; the trash must be the real thing.
    QUOR_TRY(FileKind kind, platform::file_kind(dir, Links::NoFollow));
    if (kind != FileKind::Directory) return platform::posix_error(dir, ENOTDIR);
    return dir;
}

std::optional<std::int64_t> trash_entry_seconds(std::string_view name) {
    auto dash = name.rfind('-');
    std::string_view num = dash == std::string_view::npos ? name : name.substr(dash + 1);
    if (!num.empty() && num.front() == '+') num.remove_prefix(1);
    if (num.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : num) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

void purge_trash_at(const fs::path& root, std::int64_t now_seconds) {
    auto dir = trash_dir(root);
    if (!dir.ok()) {
        auto kind = platform::file_kind(root / ".trash", Links::NoFollow);
        if (kind.ok() && *kind != FileKind::Directory) {
            log::warn("ws", "trash {} is not a directory; left alone",
                      text::debug_quote(text::sanitize_utf8((root / ".trash").string())));
        }
        return;
    }
    // Opened without following a link, should ".trash" have been swapped for one meanwhile.
    auto names = platform::list_dir(*dir, {Links::NoFollow, true});
    if (!names.ok()) return;
    const std::int64_t cutoff = now_seconds - kTrashRetentionSeconds;
    for (const std::string& raw : *names) {
        const std::string name = text::sanitize_utf8(raw);
        auto seconds = trash_entry_seconds(name);
        if (!seconds || *seconds >= cutoff) continue;
        Status st = remove_entry(*dir / raw);
        if (st.ok()) {
            log::info("ws", "purged trashed workspace {}", name);
        } else {
            log::warn("ws", "trash purge of {} failed: {}", name, st.error().payload_text());
        }
    }
}

void purge_trash(const fs::path& root) { purge_trash_at(root, time::unix_seconds()); }

}  // namespace quor_lib::workspaces
