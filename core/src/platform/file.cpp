/*
 * Owns one descriptor open for writing and hands it, with its path, to the shared write and flush
 * helpers.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fault.hpp"
#include "platform/fs.hpp"

namespace quor_lib::platform {

Result<OutFile> OutFile::open(const fs::path& path, Mode mode) {
    if (auto f = fault::take(fault::Call::Open, path)) return posix_error(path, f->error);
    // Append leaves out O_CREAT, so a missing file fails with ENOENT; O_APPEND puts each write at
    // the current end.
    int flags = O_WRONLY | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : O_CREAT | O_TRUNC);
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return posix_error(path, errno);
    return OutFile(fd, path);
}

// The source is left with -1, so its destructor closes nothing and the descriptor is closed once.
OutFile::OutFile(OutFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

OutFile& OutFile::operator=(OutFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}

OutFile::~OutFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status OutFile::write(std::string_view data) { return write_all(fd_, data, path_); }

Status OutFile::sync() { return sync_fd(fd_, path_); }

Result<std::uint64_t> available_space(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return posix_error(path, errno);
    // Widened before multiplying so that a 32-bit product cannot wrap: 2,000,000 blocks of 4096
    // bytes give 8,192,000,000.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace quor_lib::platform
