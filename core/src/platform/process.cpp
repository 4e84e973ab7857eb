#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quor_lib::platform {

namespace {

// Reports the child's exec failure through a close-on-exec pipe: an errno on failure,
// nothing (EOF) when exec succeeded.
[[noreturn]] void child_fail(int fd, int err) {
    ssize_t ignored = ::write(fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

}  // namespace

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
        if (options.new_session && ::setsid() < 0) child_fail(pipefd[1], errno);
        if (options.null_stdio) {
            int devnull = ::open("/dev/null", O_RDWR);
            if (devnull < 0) child_fail(pipefd[1], errno);
            for (int fd = 0; fd < 3; ++fd) {
                if (::dup2(devnull, fd) < 0) child_fail(pipefd[1], errno);
            }
            if (devnull > 2) ::close(devnull);
        }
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

Result<pid_t> spawn_detached(const std::vector<std::string>& argv) {
    QUOR_TRY(Child child, spawn(argv));
    pid_t pid = child.pid;
    try {
        std::thread([child]() mutable { wait(child); }).detach();
    } catch (const std::system_error&) {
        // No thread to wait with: wait here rather than leave a zombie behind.
        wait(child);
    }
    return pid;
}

}  // namespace quor_lib::platform
