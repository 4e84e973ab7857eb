#include "platform/dir_watch.hpp"

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#endif

namespace quor_lib::platform {

#if defined(__linux__)

namespace {

// File systems whose every change goes through this kernel, so that a watch sees it. Network
// and user-space file systems can change under the watch. An overlay is watched through its own
// mount; changing its layers beside it is not supported by the overlay itself.
bool local_file_system(int dir_fd) {
    struct statfs sf {};
    if (::fstatfs(dir_fd, &sf) != 0) return false;
    switch (static_cast<unsigned long>(sf.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC: return true;
        default: return false;
    }
}

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

DirWatches::~DirWatches() {
    if (fd_ >= 0) ::close(fd_);
}

int DirWatches::arm(int dir_fd) {
    if (dir_fd < 0 || !local_file_system(dir_fd)) return -1;
    if (!tried_) {
        tried_ = true;
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (fd_ < 0) return -1;
    // The directory already open, not its path, which may name another one by now.
    const std::string self = "/proc/self/fd/" + std::to_string(dir_fd);
    return ::inotify_add_watch(fd_, self.c_str(), kMask);
}

void DirWatches::disarm(int id) {
    if (fd_ >= 0 && id >= 0) ::inotify_rm_watch(fd_, id);
}

void DirWatches::drain(const std::function<void(int id, bool gone)>& changed, const std::function<void()>& lost) {
    if (fd_ < 0) return;
    alignas(inotify_event) char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) lost();
            return;
        }
        if (n == 0) {
            lost();
            return;
        }
        for (ssize_t at = 0; at < n;) {
            inotify_event ev;
            std::memcpy(&ev, buf + at, sizeof ev);
            at += static_cast<ssize_t>(sizeof ev + ev.len);
            if ((ev.mask & IN_Q_OVERFLOW) != 0) {
                lost();
            } else {
                changed(ev.wd, (ev.mask & IN_IGNORED) != 0);
            }
        }
    }
}

#else

DirWatches::~DirWatches() = default;
int DirWatches::arm(int) { return -1; }
void DirWatches::disarm(int) {}
void DirWatches::drain(const std::function<void(int, bool)>&, const std::function<void()>&) {}

#endif

}  // namespace quor_lib::platform
