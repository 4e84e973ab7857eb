#include "platform/run_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

namespace quor_lib::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a killed child may take to be reaped before a background thread takes it over.
constexpr std::chrono::milliseconds kKillGrace{500};

// Makes `fd` the descriptor `target` and leaves it open across exec. Async-signal-safe.
bool place(int fd, int target) {
    if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

[[noreturn]] void child_fail(int fd, int err) {
    ssize_t ignored = ::write(fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

QuorError timed_out(std::chrono::milliseconds limit) {
    return error::IoError::custom("timed out after " + std::to_string(limit.count()) + " ms");
}

// Milliseconds left until the deadline, at least 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Reaps the child without blocking past `deadline`. True when it was reaped.
bool reap_until(pid_t pid, int& status, Clock::time_point deadline) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {  // ECHILD: reaped elsewhere
            status = -1;
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Kills the child's process group and reaps it within the grace period, else hands it to a
// background thread so that no zombie is left and the caller does not wait.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    if (reap_until(pid, status, Clock::now() + kKillGrace)) return;
    try {
        std::thread([pid] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the zombie stays until the process ends; the caller must not wait.
    }
}

}  // namespace

Result<Captured> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const CaptureLimits& limits) {
    if (!program.is_absolute()) return error::IoError::custom("not an absolute program path: " + program.string());
    const auto deadline = Clock::now() + limits.timeout;

    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return QuorError::last_os_error();
    if (::pipe2(report, O_CLOEXEC) != 0) {
        QuorError e = QuorError::last_os_error();
        close_fd(out[0]);
        close_fd(out[1]);
        return e;
    }
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        QuorError e = QuorError::last_os_error();
        for (int* fd : {&out[0], &out[1], &report[0], &report[1]}) close_fd(*fd);
        return e;
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        QuorError e = QuorError::last_os_error();
        for (int* fd : {&out[0], &out[1], &report[0], &report[1], &devnull}) close_fd(*fd);
        return e;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::setpgid(0, 0);
        sigset_t none;  // the caller's blocked signals are not the program's business
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!place(devnull, 0) || !place(out[1], 1) || !place(devnull, 2)) child_fail(report[1], errno);
        // Every other descriptor closes on exec; the report pipe stays open until then.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(argv[0], argv.data());
        child_fail(report[1], errno);
    }
    ::setpgid(pid, pid);  // also from here, so the group exists whichever side runs first
    close_fd(out[1]);
    close_fd(report[1]);
    close_fd(devnull);

    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close_fd(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        close_fd(out[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return error::IoError::from_errno(child_errno);
    }

    Captured result;
    char buf[16384];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            close_fd(out[0]);
            kill_and_reap(pid);
            return timed_out(limits.timeout);
        }
        ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // end of output (or a read error, treated alike)
        if (result.out.size() + static_cast<std::size_t>(got) > limits.max_output) {
            close_fd(out[0]);
            kill_and_reap(pid);
            return error::IoError::custom("output exceeds " + std::to_string(limits.max_output) + " bytes");
        }
        result.out.append(buf, static_cast<std::size_t>(got));
    }
    close_fd(out[0]);
    // The output has ended; the program may still be running (it closed its output early).
    if (!reap_until(pid, result.status, deadline)) {
        kill_and_reap(pid);
        return timed_out(limits.timeout);
    }
    return result;
}

}  // namespace quor_lib::platform
