// A private X display for window tests: Xvfb with openbox, child processes in their own
// process groups with bounded waits, and small X tools (xdotool, xprop, import) run against it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quor_test {

namespace fs = std::filesystem;

// A process started in its own process group; stopped (group-wide) when it goes.
class Child {
public:
    Child() = default;
    // Starts argv[0] (a path) with exactly the given environment; stdout and stderr go to files.
    static Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const fs::path& out, const fs::path& err, const fs::path& cwd = "/");
    // The same, with `fd3` given to the child as its descriptor 3.
    static Child spawn_with(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                            const fs::path& out, const fs::path& err, const fs::path& cwd, int fd3);
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    // The exit status (128 + signal for a signal), or nullopt if still running at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // SIGTERM to the group, then SIGKILL after a grace period; reaps the process.
    void stop();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class Desktop {
public:
    // Starts Xvfb on a free display and openbox on it; `ok()` is false when either is missing or
    // did not come up.
    Desktop();
    ~Desktop();
    bool ok() const { return ok_; }
    // True once Xvfb answered with its display: a window manager that then fails is a fault of
    // the machine under test, not a missing tool.
    bool display_started() const { return display_started_; }
    const std::string& display() const { return display_; }
    std::string why() const { return why_; }

    // Runs a command (argv) with DISPLAY set, bounded to 15 s; returns exit status and output.
    std::pair<int, std::string> run(const std::vector<std::string>& argv) const;
    // Ids of the visible windows with exactly this title.
    std::vector<std::string> windows(const std::string& title) const;
    // "Normal", "Iconic" or "" from WM_STATE.
    std::string wm_state(const std::string& window) const;

private:
    bool ok_ = false;
    bool display_started_ = false;
    std::string display_, why_;
    fs::path dir_;
    Child xvfb_, wm_;
};

}  // namespace quor_test
