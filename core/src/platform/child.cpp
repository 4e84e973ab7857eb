/*
 * Runs a helper program with bounds on time, output and optionally address space, and collects
 * what it prints. run_bounded() prepares everything in a ChildPlan, forks, and lets run_child()
 * set up the new process and exec. A separate close-on-exec pipe tells the parent whether that
 * setup worked. After that one poll loop feeds the input, gathers the output and watches for the
 * deadline and the child's exit. current_exe_dir() is independent of this and finds the running
 * program's directory.
 */
#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/process.hpp"

namespace quor_lib::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none. It cannot be copied, so no descriptor is closed twice,
// and each early return below closes what was opened so far.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int* out() { return &fd_; }

private:
    int fd_ = -1;
};

// Everything the child needs, prepared before fork so that the child itself only makes
// async-signal-safe calls.
struct ChildPlan {
    // These pointers borrow from strings held by run_bounded() and its caller. Both lists end in a
    // null pointer, as exec requires.
    std::vector<char*> argv;
    std::vector<char*> envp;  // empty: the parent's environment
    int stdin_fd;
    int stdout_fd;
    int err_fd;
    pid_t parent;
    bool limit_as;
    struct rlimit as_limit;
    bool stderr_to_output;
};

// Sends the raw errno to the parent, which takes a full int as a failed start. _exit skips the
// exit handlers and stdio buffers copied from the parent, which would otherwise run or be flushed
// twice.
[[noreturn]] void child_fail(int fd, int err) {
    ssize_t ignored = ::write(fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

[[noreturn]] void run_child(const ChildPlan& p) {
    // Blocked signals and an ignored SIGPIPE both survive exec, so they are put back to normal for
    // the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(p.err_fd, errno);
    // A parent that died before prctl took effect would trigger no signal; the changed parent id
    // reveals that case.
    if (::getppid() != p.parent) _exit(127);  // the starting thread is already gone
    // dup2 clears close-on-exec on the copy, so 0 and 1 survive the exec while the originals
    // close.
    if (::dup2(p.stdin_fd, 0) < 0 || ::dup2(p.stdout_fd, 1) < 0) child_fail(p.err_fd, errno);
    if (p.stderr_to_output) {
        if (::dup2(p.stdout_fd, 2) < 0) child_fail(p.err_fd, errno);
    } else {
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull < 0 || ::dup2(devnull, 2) < 0) child_fail(p.err_fd, errno);
    }
    if (p.limit_as && ::setrlimit(RLIMIT_AS, &p.as_limit) != 0) child_fail(p.err_fd, errno);
    cloexec_above_stdio();
    if (p.envp.empty()) {
        ::execv(p.argv[0], p.argv.data());
    } else {
        ::execve(p.argv[0], p.argv.data(), p.envp.data());
    }
    // Reached only when exec failed, since a successful exec does not return.
    child_fail(p.err_fd, errno);
}

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads what the pipe holds now. False once it reached end of file or failed.
bool read_available(int fd, std::string& out, std::size_t cap) {
    // Stops at the first read that passes the cap, so out can exceed it by at most this buffer's
    // size. Callers compare out.size() with the cap to notice.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, std::size_t(n));
            if (out.size() > cap) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// The negative pid addresses the whole process group, so grandchildren that stayed in it die as
// well.
void kill_group(Child& child) {
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);  // in case it had not yet made its own group
    wait(child);
}

}  // namespace

Result<BoundedRun> run_bounded(const std::vector<std::string>& argv, std::string_view input,
                               const BoundedLimits& limits) {
    if (argv.empty()) return error::IoError::custom("no program given");
    // Taken before the fork, so the time to start the program counts against the limit.
    const auto deadline = Clock::now() + limits.time_limit;

    ChildPlan plan{};
    for (const auto& a : argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    if (!limits.env.empty()) {
        // The strings are complete before pointers to them are taken, and they live until this
        // function returns, well past the fork.
        env_strings = merged_environment(limits.env);
        for (auto& e : env_strings) plan.envp.push_back(e.data());
        plan.envp.push_back(nullptr);
    }
    plan.parent = ::getpid();
    plan.limit_as = limits.address_space > 0;
    plan.as_limit.rlim_cur = plan.as_limit.rlim_max = limits.address_space;
    plan.stderr_to_output = limits.stderr_to_output;

    int sv[2];
    // Input uses a socket pair and not a pipe because send() with MSG_NOSIGNAL works only on
    // sockets. A child that closes its input then causes an error here, not a SIGPIPE in this
    // process.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return QuorError::last_os_error();
    Fd in_parent(sv[0]), in_child(sv[1]);
    int pp[2];
    if (::pipe2(pp, O_CLOEXEC) != 0) return QuorError::last_os_error();
    Fd out_parent(pp[0]), out_child(pp[1]);
    if (::pipe2(pp, O_CLOEXEC) != 0) return QuorError::last_os_error();
    Fd err_parent(pp[0]), err_child(pp[1]);
    plan.stdin_fd = in_child.get();
    plan.stdout_fd = out_child.get();
    plan.err_fd = err_child.get();

    pid_t pid = ::fork();
    if (pid < 0) return QuorError::last_os_error();
    if (pid == 0) run_child(plan);
    ::setpgid(pid, pid);  // also done by the child; whichever runs first wins the race
    Child child{pid, std::nullopt};
    // The parent has to close its copies of the child's ends. While it held err_child, the read
    // below could never see end of file, and out_child would do the same to the output.
    in_child.reset();
    out_child.reset();
    err_child.reset();

    int child_errno = 0;
    ssize_t n;
    do {
        // Blocks until the child has either called exec, which closes the pipe and gives 0 bytes,
        // or sent its errno, for instance ENOENT for a program that does not exist.
        n = ::read(err_parent.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(sizeof child_errno)) {
        // Collects the ended child so that it does not remain a zombie.
        wait(child);
        return error::IoError::from_errno(child_errno);
    }
    err_parent.reset();

    // read_available() reads until the pipe would block; on a blocking descriptor it would hang
    // there and miss the deadline.
    if (!set_nonblocking(in_parent.get()) || !set_nonblocking(out_parent.get())) {
        QuorError err = QuorError::last_os_error();
        kill_group(child);
        return err;
    }

    BoundedRun run;
    std::size_t sent = 0;
    // With nothing to send, the child sees end of input at once.
    if (input.empty()) in_parent.reset();
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) {
            kill_group(child);
            run.end = BoundedEnd::TimedOut;
            break;
        }
        // The child's own exit ends the run, even when a grandchild still has the output open.
        if (try_wait(child)) {
            // Whatever the child wrote before it ended is in the pipe already.
            if (out_parent.open()) read_available(out_parent.get(), run.out, limits.max_output);
            run.end = run.out.size() > limits.max_output ? BoundedEnd::OutputTooLarge : BoundedEnd::Exited;
            break;
        }
        pollfd fds[2];
        nfds_t nfds = 0;
        if (out_parent.open()) fds[nfds++] = {out_parent.get(), POLLIN, 0};
        // Closed ends are left out of the array, so the input sits at 1 while the output is open
        // and at 0 afterwards. With both closed, poll serves as a plain sleep.
        int in_slot = -1;
        if (in_parent.open()) {
            in_slot = int(nfds);
            fds[nfds++] = {in_parent.get(), POLLOUT, 0};
        }
        // With 250 ms left the wait is 100, with 40 it is 40. A remainder under 1 ms rounds down
        // to 0 and is raised to 1, so the loop does not spin.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // Wake now and then to notice an exit while a grandchild still holds the output open.
        int timeout = int(std::min<long long>(std::max<long long>(left, 1), 100));
        int ready = ::poll(nfds > 0 ? fds : nullptr, nfds, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            QuorError err = QuorError::last_os_error();
            kill_group(child);
            return err;
        }
        // Any event counts, a hang-up included; the read then finds the last bytes or the end of
        // file.
        if (out_parent.open() && fds[0].revents != 0) {
            if (!read_available(out_parent.get(), run.out, limits.max_output)) out_parent.reset();
            if (run.out.size() > limits.max_output) {
                kill_group(child);
                run.end = BoundedEnd::OutputTooLarge;
                break;
            }
        }
        if (in_slot >= 0 && fds[in_slot].revents != 0) {
            while (sent < input.size()) {
                ssize_t w =
                    ::send(in_parent.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) {
                    sent += std::size_t(w);
                    continue;
                }
                if (w < 0 && errno == EINTR) continue;
                // The socket buffer is full; sending resumes from sent after a later poll.
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                // Counting everything as sent closes the input below. The run goes on, since a
                // program may finish without reading all its input.
                sent = input.size();  // the child stopped reading: it gets no more
            }
            if (sent == input.size()) in_parent.reset();
        }
    }
    // Cuts off the excess of the last read, so the caller gets exactly max_output bytes when the
    // output was too large.
    if (run.out.size() > limits.max_output) run.out.resize(limits.max_output);
    // Stays -1 when no exit status was recorded.
    run.wait_status = child.status.value_or(-1);
    return run;
}

// The kernel keeps /proc/self/exe pointing at the running program, so the answer depends on
// neither argv[0] nor the working directory.
Result<fs::path> current_exe_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return QuorError(error::IoError::from_errno(ec.value()));
    return exe.parent_path();
}

}  // namespace quor_lib::platform
