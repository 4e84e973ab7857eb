// Single-instance guard. The running instance holds an exclusive flock on its data root for
// its whole life; that lock alone decides which process owns the data root (the headless
// driver takes the same lock). Beside it, the owner listens on a Unix-domain socket in a
// private directory, through which a later launch hands over its arguments and working
// directory before it exits.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quor_lib::shell {

namespace fs = std::filesystem;

// An exclusive flock on the data root directory, held until the object is destroyed.
class DataRootLock {
public:
    enum class Outcome {
        Held,         // the lock is ours
        Busy,         // another process (the application or a driver) holds it
        Unavailable,  // the directory cannot be created, opened or locked
    };
    struct Attempt {
        Outcome outcome = Outcome::Unavailable;
        std::unique_ptr<DataRootLock> lock;  // set for Held
    };

    // Creates the directory when missing, then tries the lock once without waiting.
    static Attempt try_acquire(const fs::path& dir);

    ~DataRootLock();
    DataRootLock(const DataRootLock&) = delete;
    DataRootLock& operator=(const DataRootLock&) = delete;

private:
    explicit DataRootLock(int fd) : fd_(fd) {}
    int fd_;
};

// Called on the guard's listener thread for every later launch.
using SecondInstanceFn = std::function<void(std::vector<std::string> args, std::string cwd)>;

struct GuardPaths {
    fs::path socket;                   // <runtime dir>/<bundle id>-<uid>/<bundle id>-<digest>.sock
    std::optional<fs::path> lock_dir;  // the data root; none when it cannot be resolved
};

// The socket lives in a directory of the user's own under the runtime directory
// ($XDG_RUNTIME_DIR, else the shared temporary folder), and is named after the bundle
// identifier and a digest of the data root, so two data roots (two homes) never meet on one
// socket.
GuardPaths guard_paths(std::string_view bundle_id, const std::optional<fs::path>& data_root,
                       const fs::path& runtime_dir);

// Creates the socket's directory (mode 0700) when missing and checks it: a real directory
// (not a link), owned by this user, with no access for group or others. Returns why it
// refuses the directory, or nothing when it may be used.
std::optional<std::string> check_private_dir(const fs::path& dir);

class InstanceGuard {
public:
    enum class Outcome {
        Primary,     // this process owns the data root and listens for later launches
        HandedOver,  // a running instance took the launch: exit 0
        Refused,     // another process owns the data root and did not answer: exit non-zero
    };
    struct Acquired {
        Outcome outcome = Outcome::Refused;
        std::unique_ptr<InstanceGuard> guard;  // set for Primary
        std::string message;                   // set for Refused; for Primary, why it does not
                                               // listen (empty when it does), for the log
    };

    // Takes the lock or hands the launch over. A launch that finds the lock held keeps
    // trying to reach the owner (and to take the lock, should the owner end) for up to
    // `patience` before it gives up. Nothing is sent to, or bound in, a socket directory
    // that check_private_dir refuses.
    static Acquired acquire(const GuardPaths& paths, const std::vector<std::string>& args, const std::string& cwd,
                            SecondInstanceFn on_second, std::chrono::milliseconds patience = std::chrono::seconds(5));

    ~InstanceGuard();  // stops listening, removes its socket, then releases the lock
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    // True when this process holds the data root's lock (false when none could be taken).
    bool holds_data_root() const { return lock_ != nullptr; }

private:
    InstanceGuard() = default;
    // Binds the socket and starts the listener thread; the failure's text, or empty.
    std::string listen();
    void listen_loop();

    std::unique_ptr<DataRootLock> lock_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    fs::path socket_path_;
    std::uint64_t socket_ino_ = 0;
    SecondInstanceFn on_second_;
    std::atomic<bool> stopping_{false};
    std::thread listener_;
};

// The hand-over message: {"args": [...], "cwd": "..."} on one line.
std::string encode_handover(const std::vector<std::string>& args, const std::string& cwd);
bool decode_handover(std::string_view line, std::vector<std::string>& args, std::string& cwd);

}  // namespace quor_lib::shell
