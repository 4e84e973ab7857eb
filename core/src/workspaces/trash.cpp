#include "workspaces/trash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/fs.hpp"
#include "shell/log.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib::workspaces {

namespace {

// Removes one trash entry as a tree without following symbolic links: a link goes itself, a
// directory with everything below it. Anything else is refused as not a directory.
Status remove_entry(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return QuorError::last_os_error();
    if (S_ISLNK(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return QuorError::last_os_error();
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return QuorError(error::IoError::from_errno(ENOTDIR));
    std::error_code ec;
    fs::remove_all(path, ec);  // never follows links below the entry
    if (ec) return platform::io_error(ec);
    return {};
}

}  // namespace

Result<fs::path> trash_dir(const AppHandle& app) {
    QUOR_TRY(auto root, data_root(app));
    fs::path dir = root / ".trash";
    QUOR_TRY_STATUS(platform::create_dir_all(dir));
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

void purge_trash_at(const AppHandle& app, std::int64_t now_seconds) {
    auto dir = trash_dir(app);
    if (!dir.ok()) return;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return;
    const std::int64_t cutoff = now_seconds - kTrashRetentionSeconds;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // the listing cannot go on
        const fs::path path = it->path();
        const std::string name = text::sanitize_utf8(path.filename().string());
        auto seconds = trash_entry_seconds(name);
        if (!seconds || *seconds >= cutoff) continue;
        Status st = remove_entry(path);
        if (st.ok()) {
            log::info("ws", "purged trashed workspace {}", name);
        } else {
            log::warn("ws", "trash purge of {} failed: {}", name, st.error().payload_text());
        }
    }
}

void purge_trash(const AppHandle& app) { purge_trash_at(app, time::unix_seconds()); }

}  // namespace quor_lib::workspaces
