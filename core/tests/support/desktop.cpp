/*
 * Brings up an Xvfb server and openbox for window tests and runs small X tools against them. The
 * constructor finds the tools on PATH, starts Xvfb, reads its display number from a pipe, starts
 * openbox there and probes with xprop until a window manager answers or openbox exits. Both
 * servers run as children leading their own process groups, so stopping one signals its whole
 * group. Window queries go through a shell command whose text output is parsed, so they need a
 * display number first.
 */
#include "support/desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "support/test_support.hpp"

namespace quor_test {

using namespace std::chrono_literals;

namespace {

// Builds the null-terminated pointer array that posix_spawn takes. The pointers lead into the
// strings of `v`, so `v` must outlive the result and stay unchanged while it is in use.
std::vector<char*> cstrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::optional<fs::path> which(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // With `<=` an empty last entry is tried too. For "/a:/b" (size 5) the starts are 0 and 3,
    // then 6 ends the loop.
    while (start <= all.size()) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        fs::path p = fs::path(all.substr(start, end - start)) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
        start = end + 1;
    }
    return std::nullopt;
}

// Makes one word for the shell that popen starts. A single quote cannot stand inside single
// quotes, so it closes them, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

}  // namespace

Child Child::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const fs::path& out, const fs::path& err, const fs::path& cwd) {
    return spawn_with(argv, env, out, err, cwd, -1);
}

Child Child::spawn_with(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                        const fs::path& out, const fs::path& err, const fs::path& cwd, int fd3) {
    std::vector<std::string> args = argv;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    auto a = cstrings(args);
    auto e = cstrings(envs);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    // File actions run in the order they were added. Changing directory last lets relative `out`
    // and `err` paths resolve against the caller's directory, not against `cwd`.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child the leader of a new group numbered like its pid; the kills of
    // `-pid_` rely on this.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    // A blocked or ignored signal would pass from the test process to the child through exec. The
    // empty mask and the default actions make sure that the SIGTERM of stop() is not held back by
    // such a setting.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    Child c;
    // The pid is unspecified after a failed spawn, so it is set to -1, which wait_exit() and
    // stop() take as no process.
    if (posix_spawn(&c.pid_, a[0], &fa, &attr, a.data(), e.data()) != 0) c.pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return c;
}

// The source gives up the pid, or its destructor would stop the process that now belongs to this
// object.
Child::Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        stop();
        pid_ = o.pid_;
        status_ = o.status_;
        o.pid_ = -1;
    }
    return *this;
}

Child::~Child() { stop(); }

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    // A reaped pid is not waited for again; the stored status answers, and still does after stop()
    // has set the pid to -1.
    if (status_ || pid_ < 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An exit with status 3 gives 3, an end by SIGTERM (15) gives 143.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Whatever the process left behind in its group goes with it.
            ::kill(-pid_, SIGKILL);
            return status_;
        }
        // The deadline is tested after waitpid, so a limit of 0 ms still checks once. The openbox
        // probe in Desktop uses that.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

void Child::stop() {
    if (pid_ < 0) return;
    // Once a status is stored the process has been reaped and its number may belong to another, so
    // no signal is sent. Otherwise this can take up to about 20 s, 10 s for each signal.
    if (!status_) {
        ::kill(-pid_, SIGTERM);
        if (!wait_exit(10s)) {
            ::kill(-pid_, SIGKILL);
            wait_exit(10s);
        }
    }
    pid_ = -1;
}

Desktop::Desktop() {
    auto xvfb = which("Xvfb");
    auto openbox = which("openbox");
    if (!xvfb || !openbox || !which("xdotool") || !which("xprop")) {
        why_ = "Xvfb, openbox, xdotool or xprop is missing";
        return;
    }
    // The display and its window manager end with this process, even when it dies abnormally.
    std::vector<std::string> guard;
    // setpriv replaces itself with the command, so the pid and exit status are those of the
    // server. Without setpriv the guard stays empty and the servers start directly.
    if (auto setpriv = which("setpriv")) guard = {setpriv->string(), "--pdeathsig", "KILL", "--"};
    auto guarded = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), guard.begin(), guard.end());
        return argv;
    };
    std::string tmpl = (fs::temp_directory_path() / "quor-desktop-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    int fds[2];
    if (::pipe(fds) != 0) return;
    xvfb_ = Child::spawn_with(
        guarded({xvfb->string(), "-displayfd", "3", "-noreset", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}),
        {{"PATH", "/usr/bin:/bin"}}, dir_ / "xvfb.out", dir_ / "xvfb.err", "/", fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The number may arrive in pieces, so reading goes on until the newline. The 200 ms poll
    // returns often enough to test the deadline.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 200) > 0) {
            char buf[32];
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            // End of file comes when no process holds the write end any more, as after an early
            // exit of Xvfb, and saves waiting the full 60 s.
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        why_ = "Xvfb did not start";
        return;
    }
    // The text "99\n" gives the display ":99".
    display_ = ":" + number.substr(0, number.find('\n'));
    display_started_ = true;
    // A loaded machine can take many seconds to bring openbox up: wait long, but not for ever,
    // and stop waiting as soon as it has exited. The probes below connect and disconnect while it
    // starts; without -noreset above, each probe that left the server without clients reset it,
    // and openbox connecting during a reset could not open the display.
    wm_ = Child::spawn(guarded({openbox->string(), "--sm-disable"}),
                       {{"DISPLAY", display_}, {"PATH", "/usr/bin:/bin"}, {"HOME", dir_.string()}}, dir_ / "wm.out",
                       dir_ / "wm.err");
    std::optional<int> exited;
    auto managed_or_gone = [&] {
        if (run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).second.find("window id") != std::string::npos)
            return true;
        exited = wm_.wait_exit(0ms);
        return exited.has_value();
    };
    // The wait also ends with true when openbox has exited, so `exited` must be empty for success.
    ok_ = eventually(90s, managed_or_gone) && !exited;
    if (!ok_) {
        why_ = (exited ? "openbox on " + display_ + " exited with status " + std::to_string(*exited)
                       : "openbox on " + display_ + " did not start within 90 s");
        // Everything it said (its messages may begin with an empty line), and the server's own.
        for (const char* name : {"wm.err", "wm.out", "xvfb.err"}) {
            std::string text = read_text(dir_ / name);
            auto first = text.find_first_not_of('\n');
            // Strips newlines at both ends: for "\n\nabc\n" first is 2 and the last other
            // character is at 4, so 4 + 1 - 2 = 3 characters are kept.
            text = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of('\n') + 1 - first);
            if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
            why_ += "\n" + std::string(name) + (text.empty() ? " (empty)" : ":\n" + text);
        }
    }
}

Desktop::~Desktop() {
    // The window manager goes before its server, and the directory last, since both write their
    // logs there. After an early return the children hold no process and stop() does nothing.
    wm_.stop();
    xvfb_.stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// The output holds stdout and stderr together. The status is -1 when the shell could not be
// started or did not exit normally; timeout itself reports 124 when the 15 s run out.
std::pair<int, std::string> Desktop::run(const std::vector<std::string>& argv) const {
    std::string cmd = "DISPLAY=" + display_ + " timeout 15";
    for (const auto& a : argv) cmd += " " + shell_quote(a);
    cmd += " 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return {-1, ""};
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    int st = ::pclose(f);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::vector<std::string> Desktop::windows(const std::string& title) const {
    auto [st, out] = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        // Error messages are mixed into the output, so only lines made entirely of digits count as
        // ids. With no match the list is empty, whatever the exit status.
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) ids.push_back(line);
        start = end + 1;
    }
    return ids;
}

std::string Desktop::wm_state(const std::string& window) const {
    auto out = run({"xprop", "-id", window, "WM_STATE"}).second;
    auto at = out.find("window state: ");
    if (at == std::string::npos) return "";
    auto end = out.find('\n', at);
    // "window state: " is 14 characters long. With `at` 2 and the newline at 22, the state is the
    // 6 characters from 16, as in "Iconic".
    return out.substr(at + 14, end - at - 14);
}

}  // namespace quor_test
