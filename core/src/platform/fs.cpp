#include "platform/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quor_lib::platform {

QuorError io_error(const std::error_code& ec) { return QuorError(error::IoError::from_errno(ec.value())); }

Status create_dir_all(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return io_error(ec);
    return {};
}

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return QuorError::last_os_error();
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            QuorError err = QuorError::last_os_error();
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status write_all(int fd, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return QuorError::last_os_error();
        }
        if (n == 0) return QuorError(error::IoError::custom("failed to write whole buffer"));
        off += static_cast<std::size_t>(n);
    }
    return {};
}

Status sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return QuorError::last_os_error();
    }
    return {};
}

Status sync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return QuorError::last_os_error();
    Status st = sync_fd(fd);
    ::close(fd);
    return st;
}

Status rename_noreplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return QuorError::last_os_error();
    // The file system cannot rename without replacing: link then unlink never replaces.
    if (::link(from.c_str(), to.c_str()) != 0) return QuorError::last_os_error();
    ::unlink(from.c_str());
    return {};
}

}  // namespace quor_lib::platform
