/*
 * Decides whether this process becomes the primary instance, passes its launch to a running one,
 * or gives up. acquire() checks the socket directory, then alternates between trying the directory
 * lock and sending the launch over the socket until one succeeds or patience runs out. A process
 * that becomes primary tries to bind the socket and start a listener thread, which reads one JSON
 * line per connection, answers "ok" and calls the callback. The destructor wakes and joins that
 * thread before it closes the descriptors the thread uses.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"

namespace quor_lib::shell {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kIoTimeoutMs = 2000;

// Refuses a path that would leave no room for the terminating zero byte, which the cleared
// structure supplies. With a 108-byte sun_path, 107 bytes is the longest path accepted.
bool fill_addr(const fs::path& p, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = p.string();
    if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.data(), s.size());
    return true;
}

// The limit applies to each send or receive call, not to the whole exchange; 2000 ms becomes 2 s
// and 0 µs. It keeps a silent peer from blocking either side for good.
void set_timeouts(int fd) {
    timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that
        // has closed into an error return, where SIGPIPE would by default end the process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to the first newline (or the end of the stream); false on timeout or overflow.
bool read_line(int fd, std::string& out) {
    char buf[4096];
    // The size is tested before each receive, so a message may pass the cap by up to one buffer if
    // its newline arrives in that last piece. Bytes after the newline are dropped.
    while (out.size() <= kMaxMessage) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return !out.empty();
        out.append(buf, static_cast<std::size_t>(n));
        auto nl = out.find('\n');
        if (nl != std::string::npos) {
            out.resize(nl);
            return true;
        }
    }
    return false;
}

// One attempt to give the launch to the listener at `socket`.
bool hand_over(const fs::path& socket, const std::string& message) {
    sockaddr_un addr;
    if (!fill_addr(socket, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    set_timeouts(fd);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && send_all(fd, message)) {
        std::string reply;
        // Success needs the listener's answer, not just a completed send: a process that accepts
        // the connection but cannot decode the message closes it without "ok".
        ok = read_line(fd, reply) && reply == "ok";
    }
    ::close(fd);
    return ok;
}

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

DataRootLock::Attempt DataRootLock::try_acquire(const fs::path& dir) {
    (void)platform::create_dir_all(dir);
    // The flock belongs to this open directory descriptor and lasts until it is closed. O_CLOEXEC
    // keeps a program started later through exec from inheriting it and holding the lock on.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {Outcome::Unavailable, nullptr};
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Saved before close(), which may change errno.
        int err = errno;
        ::close(fd);
        return {err == EWOULDBLOCK ? Outcome::Busy : Outcome::Unavailable, nullptr};
    }
    return {Outcome::Held, std::unique_ptr<DataRootLock>(new DataRootLock(fd))};
}

DataRootLock::~DataRootLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> check_private_dir(const fs::path& dir) {
    const std::string shown = text::debug_quote(dir.string());
    // An existing entry is not an error here; the checks below decide whether it will do. The
    // parent must already exist, since mkdir creates one level.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fmt::format("cannot create {}: {}", shown, os_error(errno));
    }
    struct stat st {};
    // lstat does not follow a link, so a link to a proper directory fails the directory test.
    if (::lstat(dir.c_str(), &st) != 0) return fmt::format("cannot inspect {}: {}", shown, os_error(errno));
    if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a directory", shown);
    if (st.st_uid != ::geteuid()) return fmt::format("{} belongs to another user (uid {})", shown, st.st_uid);
    // Any group or other bit refuses the directory: 0750 & 077 is 050, so it is rejected, while
    // 0700 gives 0 and passes.
    if ((st.st_mode & 077) != 0) {
        return fmt::format("{} is open to other users (mode {:o})", shown, st.st_mode & 07777);
    }
    return std::nullopt;
}

namespace {

// A stable 64-bit digest of the guard's key (FNV-1a) as 16 hexadecimal digits. The socket's name
// only has to be the same for the same data root and user: no cryptographic digest is needed,
// and the first one OpenSSL computes loads its configuration and providers (a few milliseconds
// and megabytes) before the window exists.
std::string key_digest(std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Taking each byte as unsigned keeps values from 0x80 up from being sign-extended into the
    // high bits. The multiplication wraps modulo 2^64, as the hash expects.
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", h);
}

}  // namespace

GuardPaths guard_paths(std::string_view bundle_id, const std::optional<fs::path>& data_root,
                       const fs::path& runtime_dir) {
    GuardPaths p;
    // Normalising is purely textual: "/home/u/./data" and "/home/u/data" give one socket name, but
    // two paths joined by a link do not.
    std::string key = data_root ? data_root->lexically_normal().string() : std::string("<no data root>");
    // The zero byte cannot occur in a path, so it keeps path and user id apart: "/a1" with 2 and
    // "/a" with 12 stay different keys.
    key += '\0' + std::to_string(::getuid());
    const std::string digest = key_digest(key);
    p.socket = runtime_dir / fmt::format("{}-{}", bundle_id, ::getuid()) / fmt::format("{}-{}.sock", bundle_id, digest);
    p.lock_dir = data_root;
    return p;
}

std::string encode_handover(const std::vector<std::string>& args, const std::string& cwd) {
    json::Json j = json::Json::object();
    json::Json a = json::Json::array();
    // Arguments and directories may hold arbitrary bytes, while JSON text must be valid Unicode. A
    // newline inside an argument is escaped by JSON, so the final one alone ends the message for
    // read_line().
    for (const auto& s : args) a.push_back(text::sanitize_utf8(s));
    j["args"] = std::move(a);
    j["cwd"] = text::sanitize_utf8(cwd);
    return json::dump_compact(j) + "\n";
}

// Parsing without exceptions yields a non-object for malformed text, which the first test rejects.
// The outputs are meaningful only when the result is true, since a non-string argument is found
// after earlier ones were stored.
bool decode_handover(std::string_view line, std::vector<std::string>& args, std::string& cwd) {
    json::Json j = json::Json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("args") || !j["args"].is_array() || !j.contains("cwd") || !j["cwd"].is_string()) {
        return false;
    }
    args.clear();
    for (const auto& a : j["args"]) {
        if (!a.is_string()) return false;
        args.push_back(a.get<std::string>());
    }
    cwd = j["cwd"].get<std::string>();
    return true;
}

InstanceGuard::Acquired InstanceGuard::acquire(const GuardPaths& paths, const std::vector<std::string>& args,
                                               const std::string& cwd, SecondInstanceFn on_second,
                                               std::chrono::milliseconds patience) {
    const std::string message = encode_handover(args, cwd);
    // A socket in a directory that others can write to could be anyone's: never use it.
    const std::optional<std::string> dir_problem = check_private_dir(paths.socket.parent_path());
    auto hand_over_here = [&] { return !dir_problem && hand_over(paths.socket, message); };

    std::unique_ptr<DataRootLock> lock;
    if (paths.lock_dir) {
        const auto deadline = Clock::now() + patience;
        // Each round tries the lock first, so a launch can take over when the owner ends, and then
        // the socket, which an owner still starting up may not have bound yet. At least one round
        // runs even with zero patience. A holder without a socket, such as the headless driver,
        // leads to Refused once the time is up.
        for (;;) {
            auto attempt = DataRootLock::try_acquire(*paths.lock_dir);
            if (attempt.outcome != DataRootLock::Outcome::Busy) {
                lock = std::move(attempt.lock);  // ours, or no lock possible
                break;
            }
            if (hand_over_here()) return {Outcome::HandedOver, nullptr, {}};
            if (Clock::now() >= deadline) {
                std::string why = dir_problem ? "its hand-over socket cannot be used: " + *dir_problem
                                              : "it did not answer at " + text::debug_quote(paths.socket.string());
                return {Outcome::Refused, nullptr,
                        fmt::format("quor is already running with the data root {}, but {}; "
                                    "not starting a second instance on the same data",
                                    text::debug_quote(paths.lock_dir->string()), why)};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Without a lockable data root the socket is the only sign of a running instance.
    if (!lock && hand_over_here()) return {Outcome::HandedOver, nullptr, {}};

    std::unique_ptr<InstanceGuard> g(new InstanceGuard());
    g->lock_ = std::move(lock);
    g->on_second_ = std::move(on_second);
    g->socket_path_ = paths.socket;
    // Runs after the other members are set because it starts the thread that reads them. A failure
    // here still leaves this process primary; it merely cannot receive later launches.
    std::string problem = dir_problem ? *dir_problem : g->listen();
    if (!problem.empty()) {
        problem = fmt::format("single-instance socket {} not opened ({}); later launches cannot hand over to this one",
                              text::debug_quote(paths.socket.string()), problem);
    }
    return {Outcome::Primary, std::move(g), std::move(problem)};
}

std::string InstanceGuard::listen() {
    sockaddr_un addr;
    if (!fill_addr(socket_path_, addr)) return "the path does not fit a socket address";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "socket: " + os_error(errno);
    // A socket left by an instance that died is stale: whoever holds the lock owns the name.
    ::unlink(socket_path_.c_str());
    // The mask closes the new socket file to group and others from the moment bind creates it. It
    // is process-wide, so it is restored straight afterwards.
    mode_t old = ::umask(0077);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int bind_err = errno;
    ::umask(old);
    std::string failed;
    struct stat st {};
    if (rc != 0) {
        failed = "bind: " + os_error(bind_err);
    } else if (::listen(fd, 8) != 0) {
        failed = "listen: " + os_error(errno);
    } else if (::stat(socket_path_.c_str(), &st) != 0) {
        failed = "stat: " + os_error(errno);
    } else if (::pipe2(wake_, O_CLOEXEC) != 0) {
        wake_[0] = wake_[1] = -1;
        failed = "pipe: " + os_error(errno);
    }
    if (!failed.empty()) {
        ::close(fd);
        // The name is removed only if this bind created it.
        if (rc == 0) ::unlink(socket_path_.c_str());
        return failed;
    }
    listen_fd_ = fd;
    // The inode number lets the destructor recognise its own socket file. It and the descriptor
    // are set before the thread starts.
    socket_ino_ = st.st_ino;
    listener_ = std::thread([this] { listen_loop(); });
    return {};
}

void InstanceGuard::listen_loop() {
    for (;;) {
        // The second entry is the wake pipe, which lets the destructor end a wait that has no
        // timeout.
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0 || stopping_.load()) return;
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                // When descriptors run out the connection stays pending and poll would return at
                // once, so the pause prevents a busy loop.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;
        }
        set_timeouts(c);
        std::string line;
        std::vector<std::string> args;
        std::string cwd;
        bool ok = read_line(c, line) && decode_handover(line, args, cwd);
        // The answer goes out before the callback runs, so the later launch can exit without
        // waiting for it. The callback holds up further connections while it runs, and must not
        // destroy the guard, whose destructor joins this thread.
        if (ok) send_all(c, "ok\n");
        ::close(c);
        if (ok && on_second_) on_second_(std::move(args), std::move(cwd));
    }
}

InstanceGuard::~InstanceGuard() {
    stopping_.store(true);
    if (listen_fd_ >= 0) {
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
        // Joining before the close means the loop never polls or accepts on a closed descriptor.
        if (listener_.joinable()) listener_.join();
        ::close(listen_fd_);
        struct stat st {};
        // The file is removed only if it is still the one bound here, not one since bound by
        // another process under the same name. The data root lock is a member and is released
        // after this body, so the removal happens while it is still held.
        if (::stat(socket_path_.c_str(), &st) == 0 && st.st_ino == socket_ino_) ::unlink(socket_path_.c_str());
    }
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace quor_lib::shell
