#include "platform/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/keyed_locks.hpp"

namespace quor_lib::platform {

namespace {

// Attempts at a fresh temporary name before giving up (a name is only taken again when a
// process with the same id left one behind).
constexpr int kTempNameAttempts = 100;

// One lock per target path. The table is never destroyed, so writers on detached threads stay
// safe during process exit.
KeyedLocks& path_locks() {
    static auto* locks = new KeyedLocks();
    return *locks;
}

std::atomic<std::uint64_t> g_write_seq{0};

// Creates a temporary sibling that did not exist before: never an existing file, never a link.
Result<int> create_temp(const fs::path& target, fs::path& tmp) {
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        tmp = temp_sibling(target, std::to_string(::getpid()) + "-" + std::to_string(++g_write_seq));
        int fd = -1;
        if (auto f = fault::take(fault::Call::Open, tmp)) {
            errno = f->error;
        } else {
            fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        }
        if (fd >= 0) return fd;
        if (errno != EEXIST) return posix_error(tmp, errno);
    }
    return posix_error(tmp, EEXIST);
}

// `mode`: permission bits the new file takes in place of those of its creation.
Status write_locked(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode) {
    fs::path tmp;
    QUOR_TRY(int fd, create_temp(target, tmp));
    Status st;
    if (mode && ::fchmod(fd, *mode) != 0) st = posix_error(tmp, errno);
    if (st.ok()) st = write_all(fd, bytes, tmp);
    if (st.ok()) st = sync_fd(fd, tmp);
    ::close(fd);
    if (st.ok()) st = rename_replacing(tmp, target);
    if (!st.ok()) {
        (void)remove_file(tmp);
        return st;
    }
    // The rename is in place; a failed directory flush only weakens durability.
    (void)sync_dir(target.parent_path());
    return {};
}

Status write_durable(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode) {
    std::error_code ec;
    fs::path abs = fs::absolute(target, ec);
    KeyedLockGuard hold(path_locks(), (ec ? target : abs).lexically_normal().string());
    return write_locked(target, bytes, mode);
}

}  // namespace

fs::path temp_sibling(const fs::path& target, std::string_view tag) {
    std::string suffix = tag.empty() ? std::string("tmp~") : std::string(tag) + ".tmp~";
    fs::path tmp = target;
    if (target.has_extension()) {
        tmp.replace_extension(suffix);
    } else {
        tmp += "." + suffix;
    }
    return tmp;
}

Status write_file_durable(const fs::path& target, std::string_view bytes) {
    return write_durable(target, bytes, std::nullopt);
}

Status replace_file_durable(const fs::path& target, std::string_view bytes) {
    fs::path real = target;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) real = resolved;
    }
    std::optional<mode_t> mode;
    if (::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    return write_durable(real, bytes, mode);
}

}  // namespace quor_lib::platform
