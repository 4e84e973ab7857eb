#include "platform/tree.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace quor_lib::platform {

namespace {

// Closes a descriptor when it goes.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

const char* special_name(mode_t mode) {
    if (S_ISBLK(mode)) return "block device";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    return "special file";
}

// The text of the link `name` in the folder open at dir_fd; `size` is what lstat said of it.
Result<std::string> link_text(int dir_fd, const std::string& name, const fs::path& path, off_t size) {
    std::string text(static_cast<std::size_t>(size > 0 ? size : 255) + 1, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir_fd, name.c_str(), text.data(), text.size());
        if (n < 0) return posix_error(path, errno);
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);  // it grew since lstat
    }
}

Status walk_at(int dir_fd, const fs::path& dir, const fs::path& relative,
               const std::function<Status(const TreeEntry&)>& visit) {
    QUOR_TRY(auto names, list_dir_at(dir_fd, dir));
    for (const auto& listed : names) {
        const std::string& name = listed.name;
        TreeEntry entry;
        entry.path = dir / name;
        entry.relative = relative.empty() ? fs::path(name) : relative / name;
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return posix_error(entry.path, errno);
        entry.mode = static_cast<unsigned>(st.st_mode) & 07777u;
        if (S_ISDIR(st.st_mode)) {
            entry.kind = FileKind::Directory;
        } else if (S_ISREG(st.st_mode)) {
            entry.kind = FileKind::Regular;
        } else if (S_ISLNK(st.st_mode)) {
            entry.kind = FileKind::Symlink;
            QUOR_TRY(entry.target, link_text(dir_fd, name, entry.path, st.st_size));
        } else {
            entry.special = special_name(st.st_mode);
        }
        QUOR_TRY_STATUS(visit(entry));
        if (entry.kind != FileKind::Directory) continue;
        Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd < 0) return posix_error(entry.path, errno);
        QUOR_TRY_STATUS(walk_at(sub.fd, entry.path, entry.relative, visit));
    }
    return {};
}

}  // namespace

Status walk_tree(const fs::path& dir, const std::function<Status(const TreeEntry&)>& visit) {
    Fd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.fd < 0) return posix_error(dir, errno);
    return walk_at(top.fd, dir, {}, visit);
}

Status create_dir_with_mode(const fs::path& dir, unsigned mode) {
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) return posix_error(dir, errno);
    return {};
}

Status set_mode_nofollow(const fs::path& path, unsigned mode) {
    // O_PATH opens nothing for reading: a device or a FIFO sees no open, and a file without read
    // permission can still be named. Its mode is then changed through the descriptor's own entry
    // in /proc, which names exactly the file opened (fchmod does not take O_PATH descriptors).
    Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return posix_error(path, errno);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return posix_error(path, errno);
    if (S_ISLNK(st.st_mode)) return posix_error(path, ELOOP);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_regular_error(path);
    const std::string self = "/proc/self/fd/" + std::to_string(fd.fd);
    if (::chmod(self.c_str(), static_cast<mode_t>(mode)) != 0) return posix_error(path, errno);
    return {};
}

Result<fs::path> real_path(const fs::path& path) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return posix_error(path, errno);
    return fs::path(resolved.get());
}

void remove_dir_if_empty(const fs::path& dir) { (void)::rmdir(dir.c_str()); }

}  // namespace quor_lib::platform
