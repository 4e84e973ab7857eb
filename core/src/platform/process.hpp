// Child processes: start, non-blocking and blocking waits, signals, and fire-and-forget
// starts whose children are reaped in the background.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error/error.hpp"

namespace quor_lib::platform {

// A started child. `status` holds the wait status once the child has been reaped.
struct Child {
    pid_t pid = -1;
    std::optional<int> status;

    bool reaped() const { return status.has_value(); }
};

struct SpawnOptions {
    bool null_stdio = false;   // stdin, stdout and stderr on the null device (else inherited)
    int stderr_fd = -1;        // when set, the child's standard error (over the null device, too)
    bool new_session = false;  // setsid() in the child before exec
    // The child is killed (SIGKILL) when this process ends, however it ends, kill -9 included.
    // Such children are forked by one thread that lives as long as the process: the kernel
    // sends the parent-death signal when the forking thread ends, not the process.
    bool end_with_process = false;
    std::string working_dir;  // the child's working directory; empty keeps the parent's
    // "NAME=value" entries added to the inherited environment, replacing a variable of that name.
    std::vector<std::string> env;
};

// Starts argv[0] (searched on PATH) with the arguments. The child inherits only the three
// standard descriptors: every other one is closed at exec, and starts with no signal blocked.
// The error carries the reason the program could not be started, including a failed setsid,
// prctl, chdir or exec. Any thread may wait for or signal the child.
Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Reaps the child if it has ended, without blocking. True once it has been reaped; a failing
// wait counts as still running.
bool try_wait(Child& child);

// True once the child has ended (a zombie whose threads have all ended) or been reaped; it is
// not reaped here, so its owner's wait still sees how it ended.
bool has_ended(const Child& child);

// Blocks until the child has ended, retrying waits cut short by a signal.
void wait(Child& child);

// Sends a signal unless the child has been reaped; failures are ignored.
void send_signal(const Child& child, int sig);

// Watches one child for its end. `on_end` is called once, on the watch's own thread, as soon as
// the child has ended; the child is left unreaped, for its owner's wait. Destroying the watch
// stops it: once the destructor returns, `on_end` is not running and will not be called (a watch
// destroyed from within its own `on_end` only stops; its thread then ends by itself).
class ExitWatch {
public:
    ~ExitWatch();
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    struct Shared;  // the descriptors the watch and its thread share

private:
    friend Result<std::unique_ptr<ExitWatch>> watch_exit(const Child& child, std::function<void()> on_end);
    ExitWatch() = default;

    std::shared_ptr<Shared> shared_;
    std::thread::id thread_id_;
    std::unique_ptr<std::thread> thread_;
};

// Starts watching `child`, which must not have been reaped. Errors (Io): the system offers no
// process descriptor for it, or no thread can be started.
Result<std::unique_ptr<ExitWatch>> watch_exit(const Child& child, std::function<void()> on_end);

// "exit status: 1" or "signal: 9 (SIGKILL)".
std::string describe_status(int wait_status);

// A process as /proc shows it. Every field comes from the one process the pid named when it
// was read: a process that ends while it is read is not described at all.
struct ProcessEntry {
    pid_t pid = -1;
    // Its executable as the kernel resolved it (no symbolic link left in it); it ends in
    // " (deleted)" when the file was removed or replaced since the process started it.
    std::string exe;
    // Its arguments, from the start of a command line cut at kMaxCommandLine bytes.
    std::vector<std::string> args;
    bool args_cut = false;               // the command line was longer: the last argument may be partial
    std::string name;                    // the kernel's name for it ("comm": the program's file name, cut at 15 bytes)
    uid_t uid = static_cast<uid_t>(-1);  // its real user

    bool operator==(const ProcessEntry&) const = default;
};
// How much of a process's command line is read.
inline constexpr std::size_t kMaxCommandLine = 64 * 1024;
// The process's entry; none when it is gone or not readable (another user's process without
// the privilege to read it, a kernel thread).
std::optional<ProcessEntry> read_process(pid_t pid);
// Every process whose executable this process may read, itself excluded. Processes that end
// while the list is read are left out. With `named`, only those the kernel names so (comm):
// the others' files are not read at all (a command line is read under its process's memory
// lock, slow to get from a busy process).
std::vector<ProcessEntry> readable_processes(std::optional<std::string_view> named = std::nullopt);
// The real user id of this process.
uid_t real_uid();
// Sends `sig` to the process only while it is still the one `entry` describes (every field the
// same; the process is pinned first, so a reused pid is never hit). True when the signal was sent.
bool signal_if_unchanged(const ProcessEntry& entry, int sig);

// The parent's environment with `extra` ("NAME=value") replacing or adding variables.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra);

// For a forked child before exec: marks every descriptor from 3 up close-on-exec.
// Async-signal-safe.
void cloexec_above_stdio();

// Starts a program that nobody waits for (a file manager, say). A background thread reaps
// it when it ends, so no zombie is left behind.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv);

// Leaves a started child to a background thread that reaps it when it ends (or reaps it here,
// blocking, when no thread can be started).
void reap_in_background(Child child);

}  // namespace quor_lib::platform
