// The shared embedding-server state and the stops that end its server: the idle stop of the
// housekeeping thread and the stop at exit.
#pragma once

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

// The shared embedding-server state: the running server, if any. One object, registered at
// start-up and looked up through the application handle; safe to use from any thread. Each
// method takes the mutex for one read or replacement and releases it before it returns, so no
// caller ever holds it across a request, a kill or a wait.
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

private:
    mutable std::mutex mu_;
    std::optional<EmbedServer> server_;  // guarded by mu_
};

inline constexpr std::int64_t kIdleLimitSeconds = 300;

// Takes the server out; kills and reaps its process; logs "embedding server stopped".
// With no server it does nothing and logs nothing.
void stop_embed_server(const AppHandle& app);
// Stops the server when 300 whole seconds or more have passed since its last use.
void stop_idle_embed_server(const AppHandle& app);
// Records now as the held server's last use.
void touch_embedder(const AppHandle& app);

}  // namespace quor_lib::ragstore::embed
