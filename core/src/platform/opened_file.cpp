/*
 * Opens a regular file once and keeps its descriptor, so the size check and later readings act on
 * the same file. Readings use pread with their own offset and leave the descriptor's position
 * alone, so each call to read_pieces starts again at byte 0. An fd_ of -1 marks a moved-from
 * object, which has nothing to close.
 */
#include "platform/opened_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/fs.hpp"

namespace quor_lib::platform {

Result<OpenedFile> OpenedFile::open(const fs::path& path, std::uint64_t max_bytes) {
    // Without blocking, so that a FIFO swapped in for the file is refused instead of waited on.
    QuorError err = not_regular_error(path);
    int fd = open_regular(path, err);
    if (fd < 0) return err;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The error is built before close, which may overwrite errno.
        QuorError failed = posix_error(path, errno);
        ::close(fd);
        return failed;
    }
    if (std::uint64_t(st.st_size) > max_bytes) {
        ::close(fd);
        return too_large_error(path, max_bytes);
    }
    return OpenedFile(fd, path, max_bytes);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), max_bytes_(other.max_bytes_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        max_bytes_ = other.max_bytes_;
    }
    return *this;
}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status OpenedFile::read_pieces(std::size_t piece, const std::function<bool(std::string_view)>& sink) const {
    // A piece of 0 becomes 1, since an empty buffer would end the reading before any byte was
    // read.
    std::string buf(std::max<std::size_t>(piece, 1), '\0');
    std::uint64_t offset = 0;
    bool more = true;
    while (more) {
        std::size_t filled = 0;
        while (filled < buf.size()) {  // a piece is filled whole unless the file ends
            ssize_t n = ::pread(fd_, buf.data() + filled, buf.size() - filled, off_t(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                return posix_error(path_, errno);
            }
            if (n == 0) {
                more = false;
                break;
            }
            filled += static_cast<std::size_t>(n);
            offset += std::uint64_t(n);
        }
        // An 8-byte file read in pieces of 4 gets here on the third round: the sink never sees an
        // empty piece.
        if (filled == 0) break;
        // With a cap of 10 and pieces of 4, those ending at 4 and 8 are delivered and one ending
        // at 12 is refused.
        if (offset > max_bytes_) return too_large_error(path_, max_bytes_);  // it grew
        if (!sink(std::string_view(buf.data(), filled))) break;
    }
    return {};
}

}  // namespace quor_lib::platform
