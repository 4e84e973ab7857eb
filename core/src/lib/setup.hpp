// The setup hook the shell runs once its event loop is ready, and the three background
// threads it starts. The headless driver starts through the same hook, so that it begins its
// work on the data root as the application does.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "shell/app.hpp"

namespace quor_lib {

// Starts a detached thread under the given name (cut to the 15 bytes the system keeps),
// with the given stack size (0: the platform default). Returns the system's error text when
// the thread cannot be created.
using ThreadStarter = std::function<std::optional<std::string>(const std::string& name, std::function<void()> body)>;
std::optional<std::string> start_detached_thread(const std::string& name, std::function<void()> body,
                                                 std::size_t stack_bytes = 0);

// How a process starts its work on the data root.
struct StartUp {
    // This process holds the data root's lock (shell::DataRootLock): only then is what an
    // earlier run left behind its own to clean up.
    bool holds_data_root = false;
    // Starts "hw-telemetry" (the headless driver runs it only when asked: its samples become
    // output lines).
    bool telemetry = true;
};

// Resolves the data root once; when this process holds it, ends the servers an earlier run
// left running (runtime::end_leftover_servers) and settles the index runs it left unfinished
// (ragstore::index::settle_interrupted_runs), both before any command can run; then starts
// "hw-telemetry", "housekeeping" (with that root) and "embed-housekeeping", and logs the
// start-up line. Always succeeds.
Status setup_app(const std::shared_ptr<shell::App>& app, const StartUp& how);
Status setup_app(const std::shared_ptr<shell::App>& app, const StartUp& how, const ThreadStarter& start);

// "quor 0.1.5 online (data root: Some(\"/path\"))", or "... None)".
std::string startup_line(const std::optional<std::filesystem::path>& data_root);

void hw_telemetry_thread(AppHandle app);
// The trash purge and the index check under the data root; nothing without one.
void housekeeping_thread(AppHandle app, const std::optional<std::filesystem::path>& root);
void embed_housekeeping_thread(AppHandle app);

// Sleeps the whole duration on the monotonic clock, resuming after interruptions.
void sleep_full(std::chrono::nanoseconds d);

}  // namespace quor_lib
