#include "platform/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/fault.hpp"
#include "platform/fs.hpp"

namespace quor_lib::platform {

namespace {

// Attempts at a fresh temporary name before giving up (a name is only taken again when a
// process with the same id left one behind).
constexpr int kTempNameAttempts = 100;

// One lock per target path, kept only while someone holds or waits for it. The table is
// never destroyed, so writers on detached threads stay safe during process exit.
class PathLocks {
public:
    void lock(const std::string& key) {
        std::unique_lock<std::mutex> g(mu_);
        Entry& e = entries_[key];
        ++e.users;
        cv_.wait(g, [&] { return !e.held; });
        e.held = true;
    }
    void unlock(const std::string& key) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = entries_.find(key);
        assert(it != entries_.end() && it->second.held);  // only the holder unlocks
        it->second.held = false;
        if (--it->second.users == 0) entries_.erase(it);
        cv_.notify_all();
    }

private:
    struct Entry {
        int users = 0;
        bool held = false;
    };
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

PathLocks& path_locks() {
    static auto* locks = new PathLocks();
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

Status write_locked(const fs::path& target, std::string_view bytes) {
    fs::path tmp;
    QUOR_TRY(int fd, create_temp(target, tmp));
    Status st = write_all(fd, bytes, tmp);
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
    std::error_code ec;
    fs::path abs = fs::absolute(target, ec);
    std::string key = (ec ? target : abs).lexically_normal().string();
    path_locks().lock(key);
    Status st = write_locked(target, bytes);
    path_locks().unlock(key);
    return st;
}

}  // namespace quor_lib::platform
