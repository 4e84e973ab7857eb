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

struct EmbedServer {
    platform::Child child;
    int stdin_fd = -1;  // the child's input when the core holds it open, else -1
    std::uint16_t port = 0;
    std::chrono::steady_clock::time_point last_use;
};

// A mutex over the optional running embedding server.
struct Embedder {
    std::mutex mu;
    std::optional<EmbedServer> server;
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
