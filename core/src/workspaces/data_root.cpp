#include "workspaces/data_root.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace quor_lib::workspaces {

Result<fs::path> data_root(const AppHandle& /*app*/) {
    auto base = platform::data_home();
    if (!base) return QuorError::path("unknown path");
    fs::path root = *base / kBundleId;
    QUOR_TRY_STATUS(platform::create_dir_all(root / "workspaces"));
    return root;
}

fs::path temp_sibling(const fs::path& target) {
    fs::path tmp = target;
    if (target.has_extension()) {
        tmp.replace_extension("tmp~");
    } else {
        tmp += ".tmp~";
    }
    return tmp;
}

namespace {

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
    std::unordered_map<std::string, Entry> entries_;
};

PathLocks& path_locks() {
    static auto* locks = new PathLocks();
    return *locks;
}

Status write_locked(const fs::path& target, std::string_view bytes) {
    fs::path tmp = temp_sibling(target);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return QuorError::last_os_error();
    Status st = platform::write_all(fd, bytes);
    if (st.ok()) st = platform::sync_fd(fd);
    ::close(fd);
    if (!st.ok()) return st;
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        QuorError err = QuorError::last_os_error();
        ::unlink(tmp.c_str());
        return err;
    }
    // The rename is in place; a failed directory flush only weakens durability.
    (void)platform::sync_dir(target.parent_path());
    return {};
}

}  // namespace

Status write_json_atomic(const fs::path& target, std::string_view bytes) {
    std::error_code ec;
    fs::path abs = fs::absolute(target, ec);
    std::string key = (ec ? target : abs).lexically_normal().string();
    path_locks().lock(key);
    Status st = write_locked(target, bytes);
    path_locks().unlock(key);
    return st;
}

}  // namespace quor_lib::workspaces
