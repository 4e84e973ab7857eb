#include "ragstore/embed/embedder.hpp"

#include <signal.h>
#include <unistd.h>

#include "shell/log.hpp"

namespace quor_lib::ragstore::embed {

void stop_embed_server(const AppHandle& app) {
    Embedder& emb = app.state<Embedder>();
    std::optional<EmbedServer> held;
    {
        std::lock_guard<std::mutex> g(emb.mu);
        held.swap(emb.server);
    }
    if (!held) return;
    platform::send_signal(held->child, SIGKILL);
    if (held->stdin_fd >= 0) ::close(held->stdin_fd);
    platform::wait(held->child);
    log::info("rag", "embedding server stopped");
}

void stop_idle_embed_server(const AppHandle& app) {
    Embedder& emb = app.state<Embedder>();
    {
        std::lock_guard<std::mutex> g(emb.mu);
        if (!emb.server) return;
        auto now = std::chrono::steady_clock::now();
        if (emb.server->last_use > now) return;
        auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - emb.server->last_use).count();
        if (idle < kIdleLimitSeconds) return;
    }
    log::info("rag", "embedding server idle > {}s — stopping", kIdleLimitSeconds);
    stop_embed_server(app);
}

void touch_embedder(const AppHandle& app) {
    Embedder& emb = app.state<Embedder>();
    std::lock_guard<std::mutex> g(emb.mu);
    if (emb.server) emb.server->last_use = std::chrono::steady_clock::now();
}

}  // namespace quor_lib::ragstore::embed
