#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace quor_lib::platform {

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = name_of(entry);
        bool replaced =
            std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return name_of(x) == name; });
        if (!replaced) out.push_back(std::move(entry));
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

namespace {

// Reports the child's exec failure through a close-on-exec pipe: an errno on failure,
// nothing (EOF) when exec succeeded.
[[noreturn]] void child_fail(int fd, int err) {
    ssize_t ignored = ::write(fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

// The thread that forks the children which must end with the process. The kernel sends a
// child's parent-death signal when the thread that forked it ends; pool threads end when idle,
// so those children are forked here instead: one thread, started on first use, that waits for
// work until the process ends. Never destroyed, so that no exit-time destructor runs under it.
class Spawner {
public:
    // The spawner, its thread started on the first call. Throws std::system_error when the
    // thread cannot be created (a later call tries again).
    static Spawner& get() {
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    // Runs `job` on the spawner thread and returns once it has run.
    void run(const std::function<void()>& job) {
        Task task{&job, false};
        std::unique_lock<std::mutex> g(mu_);
        queue_.push_back(&task);
        cv_.notify_all();
        cv_.wait(g, [&] { return task.done; });
    }

private:
    struct Task {
        const std::function<void()>* job;
        bool done;
    };

    Spawner() {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "spawner");
            loop();
        }).detach();
    }

    [[noreturn]] void loop() {
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            cv_.wait(g, [&] { return !queue_.empty(); });
            Task* task = queue_.front();
            queue_.pop_front();
            g.unlock();
            (*task->job)();
            g.lock();
            task->done = true;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Task*> queue_;  // guarded by mu_
};

Result<Child> spawn_here(const std::vector<std::string>& argv, const SpawnOptions& options) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Prepared before fork: the child makes only async-signal-safe calls.
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    if (!options.env.empty()) {
        env_strings = merged_environment(options.env);
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    const pid_t parent = ::getpid();

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return QuorError::last_os_error();

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return error::IoError::from_errno(err);
    }
    if (pid == 0) {
        ::close(pipefd[0]);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.new_session && ::setsid() < 0) child_fail(pipefd[1], errno);
        if (options.end_with_process) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(pipefd[1], errno);
            // The process may have ended before the signal was armed: then nobody waits here.
            if (::getppid() != parent) _exit(127);
        }
        if (options.null_stdio) {
            int devnull = ::open("/dev/null", O_RDWR);
            if (devnull < 0) child_fail(pipefd[1], errno);
            for (int fd = 0; fd < 3; ++fd) {
                if (::dup2(devnull, fd) < 0) child_fail(pipefd[1], errno);
            }
            if (devnull > 2) ::close(devnull);
        }
        if (options.stderr_fd >= 0 && ::dup2(options.stderr_fd, 2) < 0) child_fail(pipefd[1], errno);
        if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) child_fail(pipefd[1], errno);
        cloexec_above_stdio();
        if (envp.empty()) {
            ::execvp(args[0], args.data());
        } else {
            ::execvpe(args[0], args.data(), envp.data());
        }
        child_fail(pipefd[1], errno);
    }
    ::close(pipefd[1]);
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(pipefd[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(pipefd[0]);
    Child child{pid, std::nullopt};
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        wait(child);
        return error::IoError::from_errno(child_errno);
    }
    return child;
}

// The NUL-separated fields of a /proc file such as "cmdline".
std::vector<std::string> nul_fields(const std::string& all) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

void cloexec_above_stdio() {
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    struct rlimit rl;
    long top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? long(rl.rlim_cur) : 65536;
    for (long fd = 3; fd < std::min(top, 1L << 20); ++fd) {
        int flags = ::fcntl(int(fd), F_GETFD);
        if (flags >= 0) ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) return error::IoError::custom("no program given");
    if (!options.end_with_process) return spawn_here(argv, options);
    std::optional<Result<Child>> out;
    try {
        Spawner::get().run([&] { out.emplace(spawn_here(argv, options)); });
    } catch (const std::system_error& e) {
        return error::IoError::custom(std::string("no thread to start it from: ") + e.what());
    }
    return std::move(*out);
}

bool try_wait(Child& child) {
    if (child.reaped()) return true;
    int status = 0;
    pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) {
        child.status = status;
        return true;
    }
    return false;
}

bool has_ended(const Child& child) {
    if (child.reaped()) return true;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child.pid;
}

void wait(Child& child) {
    if (child.reaped()) return;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(child.pid, &status, 0);
        if (r == child.pid) {
            child.status = status;
            return;
        }
        if (r < 0 && errno == EINTR) continue;
        // ECHILD: someone else reaped it; nothing more can be learned.
        child.status = -1;
        return;
    }
}

void send_signal(const Child& child, int sig) {
    if (child.reaped() || child.pid <= 0) return;
    ::kill(child.pid, sig);
}

struct ExitWatch::Shared {
    int pidfd = -1;  // readable once the child has ended
    int stop = -1;   // an eventfd: readable once the watch is destroyed

    ~Shared() {
        if (pidfd >= 0) ::close(pidfd);
        if (stop >= 0) ::close(stop);
    }
};

Result<std::unique_ptr<ExitWatch>> watch_exit(const Child& child, std::function<void()> on_end) {
    if (child.reaped() || child.pid <= 0) return error::IoError::custom("the child has already been reaped");
    auto shared = std::make_shared<ExitWatch::Shared>();
    // The child is not reaped, so its pid cannot have passed to another process.
    shared->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
    if (shared->pidfd < 0) return QuorError::last_os_error();  // closed at exec by itself
    shared->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->stop < 0) return QuorError::last_os_error();
    std::unique_ptr<ExitWatch> watch(new ExitWatch());
    watch->shared_ = shared;
    try {
        watch->thread_ = std::make_unique<std::thread>([shared, on_end = std::move(on_end)] {
            pthread_setname_np(pthread_self(), "exit-watch");
            pollfd fds[2] = {{shared->pidfd, POLLIN, 0}, {shared->stop, POLLIN, 0}};
            for (;;) {
                int n = ::poll(fds, 2, -1);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 || fds[1].revents != 0) return;  // stopped (or no way left to watch)
                if (fds[0].revents != 0) break;
            }
            on_end();
        });
    } catch (const std::system_error& e) {
        return error::IoError::custom(std::string("no thread to watch the child from: ") + e.what());
    }
    watch->thread_id_ = watch->thread_->get_id();
    return watch;
}

ExitWatch::~ExitWatch() {
    if (!thread_) return;
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(shared_->stop, &one, sizeof one);
    (void)ignored;
    if (std::this_thread::get_id() == thread_id_) {
        thread_->detach();  // destroyed from its own on_end: the thread ends when it returns
    } else {
        thread_->join();
    }
}

std::string describe_status(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        int sig = WTERMSIG(wait_status);
        const char* abbrev = sigabbrev_np(sig);
        std::string s = "signal: " + std::to_string(sig);
        if (abbrev != nullptr) s += std::string(" (SIG") + abbrev + ")";
        return s;
    }
    return "unknown wait status " + std::to_string(wait_status);
}

namespace {

// At most `cap` bytes of the file `name` in the process folder `dir`; none when it cannot be
// opened or read (the process has ended). `cut` is set when the file held more.
std::optional<std::string> read_proc_file(int dir, const char* name, std::size_t cap, bool* cut = nullptr) {
    int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        const std::size_t room = cap - out.size();
        if (static_cast<std::size_t>(n) > room) {
            out.append(buf, room);
            if (cut != nullptr) *cut = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return out;
}

// The real user id from the text of a "status" file: the first number of its "Uid:" line.
std::optional<uid_t> real_uid_in(std::string_view status) {
    std::size_t at = status.find("\nUid:");
    if (at == std::string_view::npos) return std::nullopt;
    at += 5;
    while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) ++at;
    uid_t uid = 0;
    const char* first = status.data() + at;
    const char* last = status.data() + status.size();
    auto [end, ec] = std::from_chars(first, last, uid);
    if (ec != std::errc() || end == first) return std::nullopt;
    return uid;
}

}  // namespace

std::optional<ProcessEntry> read_process(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    // Every file is opened through the folder's descriptor: once the process has ended, they all
    // fail, even when its pid has passed to another process meanwhile.
    const std::string folder = "/proc/" + std::to_string(pid);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::nullopt;
    std::optional<ProcessEntry> out;
    ProcessEntry entry;
    entry.pid = pid;
    char link[8192];
    ssize_t n = ::readlinkat(dir, "exe", link, sizeof link);
    // A full buffer may hold a cut path; the kernel writes none that long.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof link) {
        entry.exe.assign(link, static_cast<std::size_t>(n));
        auto status = read_proc_file(dir, "status", 64 * 1024);
        auto comm = read_proc_file(dir, "comm", 64);
        auto cmdline = read_proc_file(dir, "cmdline", kMaxCommandLine, &entry.args_cut);
        std::optional<uid_t> uid;
        if (status) uid = real_uid_in(*status);
        if (uid && comm && cmdline) {
            entry.uid = *uid;
            entry.name = std::move(*comm);
            if (!entry.name.empty() && entry.name.back() == '\n') entry.name.pop_back();
            entry.args = nul_fields(*cmdline);
            out = std::move(entry);
        }
    }
    ::close(dir);
    return out;
}

namespace {

// Whether the kernel names the process `name` (its comm, which the kernel cuts to 15 bytes).
bool named_so(pid_t pid, std::string_view name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    char buf[64];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    std::string_view comm(buf, static_cast<std::size_t>(n));
    if (comm.back() == '\n') comm.remove_suffix(1);
    return comm == name.substr(0, 15);
}

}  // namespace

std::vector<ProcessEntry> readable_processes(std::optional<std::string_view> named) {
    namespace fs = std::filesystem;
    std::vector<ProcessEntry> out;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        if (named && !named_so(pid, *named)) continue;
        if (auto entry = read_process(pid)) out.push_back(std::move(*entry));
    }
    return out;
}

uid_t real_uid() { return ::getuid(); }

bool signal_if_unchanged(const ProcessEntry& entry, int sig) {
    if (entry.pid <= 0) return false;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0));
    if (pidfd < 0) return false;
    // Pinned: from here on the pid cannot pass to another process unseen.
    auto now = read_process(entry.pid);
    bool sent = now && *now == entry && ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
    ::close(pidfd);
    return sent;
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv) {
    QUOR_TRY(Child child, spawn(argv));
    pid_t pid = child.pid;
    reap_in_background(child);
    return pid;
}

void reap_in_background(Child child) {
    try {
        std::thread([child]() mutable { wait(child); }).detach();
    } catch (const std::system_error&) {
        // No thread to wait with: wait here rather than leave a zombie behind.
        wait(child);
    }
}

}  // namespace quor_lib::platform
