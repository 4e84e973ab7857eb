// The shared embedding-server state and the stops that end its server: the idle stop of the
// housekeeping thread and the stop at exit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/process.hpp"
#include "shell/app.hpp"

namespace quor_lib::ragstore::embed {

using Clock = std::chrono::steady_clock;

struct EmbedServer {
    platform::Child child;
    int stdin_fd = -1;  // the child's input when the core holds it open, else -1
    std::uint16_t port = 0;
    Clock::time_point last_use;
};

// The shared embedding-server state: the running server, if any, and the bookkeeping that
// keeps its starts and the one-time Ollama pulls from overlapping. One object, registered at
// start-up and looked up through the application handle; safe to use from any thread.
//
// Locks: the state mutex is taken by each method below for one read or replacement and
// released before it returns, so no caller ever holds it across a request, a kill or a wait.
// The start lock (start_lock) is held by the one thread that starts a server, across the
// library listing, provisioning and the readiness wait; requests to a running server and the
// stops never take it. Order: start lock before state mutex, never the reverse.
class Embedder {
public:
    // Takes the server out, leaving none. The caller owns its process from then on.
    std::optional<EmbedServer> take();
    // Takes the server out only when `limit` or more whole seconds have passed between its
    // last use and `now`; checked and taken in one step, so a use in between keeps it.
    std::optional<EmbedServer> take_if_idle(Clock::time_point now, std::chrono::seconds limit);
    // Holds `server` in place of whatever was held, and returns what was held (not stopped).
    std::optional<EmbedServer> hold(EmbedServer server);
    // Records `now` as the held server's last use; false when none is held.
    bool touch(Clock::time_point now);
    // The held server's port, or none.
    std::optional<std::uint16_t> port() const;
    // The held server's port when its process has not been seen to end (a non-blocking wait
    // that reaps it when it has; a failing wait counts as running), else none.
    std::optional<std::uint16_t> running_port();

    // Serialises server starts: at most one thread at a time runs a start, so concurrent first
    // calls leave one server process. Hold the returned lock for the whole start.
    std::unique_lock<std::mutex> start_lock() { return std::unique_lock<std::mutex>(start_mu_); }
    // How long a start waits for its server to answer its health check: 120 s unless set.
    std::chrono::milliseconds ready_limit() const { return std::chrono::milliseconds(ready_limit_ms_.load()); }
    void set_ready_limit(std::chrono::milliseconds limit) { ready_limit_ms_.store(limit.count()); }

    // One-time Ollama pulls in flight. begin_pull counts one in; try_begin_pull does so only
    // when none is in flight (true when it did); end_pull counts one out.
    void begin_pull();
    bool try_begin_pull();
    void end_pull();
    bool pulling() const;

private:
    mutable std::mutex mu_;
    std::optional<EmbedServer> server_;  // guarded by mu_
    int pulls_ = 0;                      // guarded by mu_
    std::mutex start_mu_;                // the start lock; taken before mu_
    std::atomic<long long> ready_limit_ms_{120'000};
};

inline constexpr std::int64_t kIdleLimitSeconds = 300;

// Takes the server out; kills and reaps its process; logs "embedding server stopped".
// With no server it does nothing and logs nothing.
void stop_embed_server(const AppHandle& app);
// Stops the server when 300 whole seconds or more have passed since its last use, as seen at
// `now` (the housekeeping thread passes the monotonic clock's now; tests pass a later time).
void stop_idle_embed_server(const AppHandle& app, Clock::time_point now);
void stop_idle_embed_server(const AppHandle& app);
// Records now as the held server's last use.
void touch_embedder(const AppHandle& app);

}  // namespace quor_lib::ragstore::embed
