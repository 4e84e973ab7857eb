// The setup hook the shell runs once its event loop is ready, and the three background
// threads it starts.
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

// Resolves the data root once, starts "hw-telemetry", "housekeeping" (with that root) and
// "embed-housekeeping", and logs the start-up line. Always succeeds.
Status setup_app(const std::shared_ptr<shell::App>& app);
Status setup_app(const std::shared_ptr<shell::App>& app, const ThreadStarter& start);

// "quor 0.1.5 online (data root: Some(\"/path\"))", or "... None)".
std::string startup_line(const std::optional<std::filesystem::path>& data_root);

void hw_telemetry_thread(AppHandle app);
// The trash purge and the index check under the data root; nothing without one.
void housekeeping_thread(AppHandle app, const std::optional<std::filesystem::path>& root);
void embed_housekeeping_thread(AppHandle app);

// Sleeps the whole duration on the monotonic clock, resuming after interruptions.
void sleep_full(std::chrono::nanoseconds d);

}  // namespace quor_lib
