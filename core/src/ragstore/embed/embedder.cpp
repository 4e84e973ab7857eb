/*
 * Keeps at most one embedding server in a mutex-guarded slot and ends it on request or once it has
 * been idle too long. Stopping takes two steps: a take empties the slot under the lock, then
 * end_server kills the process and waits for it with the lock released, so other threads meanwhile
 * find no server. Recording a use renews last_use, which restarts the idle period. The pull count
 * shares the mutex but does not depend on the server.
 */
#include "ragstore/embed/embedder.hpp"

#include <signal.h>
#include <unistd.h>

#include "shell/log.hpp"

namespace quor_lib::ragstore::embed {

namespace {

// Kills and reaps a server that has been taken out of the state.
void end_server(EmbedServer& server) {
    // SIGKILL cannot be caught or ignored, so the wait below does not depend on the server's
    // cooperation.
    platform::send_signal(server.child, SIGKILL);
    if (server.stdin_fd >= 0) ::close(server.stdin_fd);
    platform::wait(server.child);
    log::info("rag", "embedding server stopped");
}

}  // namespace

std::optional<EmbedServer> Embedder::take() {
    std::lock_guard<std::mutex> g(mu_);
    std::optional<EmbedServer> out;
    // Moving from an optional would leave it engaged; swapping with an empty one leaves server_
    // without a value.
    out.swap(server_);
    return out;
}

std::optional<EmbedServer> Embedder::take_if_idle(Clock::time_point now, std::chrono::seconds limit) {
    std::lock_guard<std::mutex> g(mu_);
    // A use recorded after the caller read its clock counts as recent.
    if (!server_ || server_->last_use > now) return std::nullopt;
    // The cast drops fractions: with a limit of 300, an idle time of 299.9 s counts as 299 and
    // keeps the server.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - server_->last_use) < limit) return std::nullopt;
    std::optional<EmbedServer> out;
    out.swap(server_);
    return out;
}

std::optional<EmbedServer> Embedder::hold(EmbedServer server) {
    std::lock_guard<std::mutex> g(mu_);
    std::optional<EmbedServer> out = std::move(server);
    out.swap(server_);
    return out;
}

bool Embedder::touch(Clock::time_point now) {
    std::lock_guard<std::mutex> g(mu_);
    if (!server_) return false;
    server_->last_use = now;
    return true;
}

std::optional<std::uint16_t> Embedder::port() const {
    std::lock_guard<std::mutex> g(mu_);
    if (!server_) return std::nullopt;
    return server_->port;
}

std::optional<std::uint16_t> Embedder::running_port() {
    std::lock_guard<std::mutex> g(mu_);
    if (!server_ || platform::try_wait(server_->child)) return std::nullopt;
    return server_->port;
}

void Embedder::begin_pull() {
    std::lock_guard<std::mutex> g(mu_);
    ++pulls_;
}

bool Embedder::try_begin_pull() {
    std::lock_guard<std::mutex> g(mu_);
    if (pulls_ > 0) return false;
    ++pulls_;
    return true;
}

// Pair each call with a begin_pull, or with a try_begin_pull that returned true: the count has no
// floor.
void Embedder::end_pull() {
    std::lock_guard<std::mutex> g(mu_);
    --pulls_;
}

bool Embedder::pulling() const {
    std::lock_guard<std::mutex> g(mu_);
    return pulls_ > 0;
}

void stop_embed_server(const AppHandle& app) {
    auto held = app.state<Embedder>().take();
    if (held) end_server(*held);
}

void stop_idle_embed_server(const AppHandle& app) { stop_idle_embed_server(app, Clock::now()); }

void stop_idle_embed_server(const AppHandle& app, Clock::time_point now) {
    auto idle = app.state<Embedder>().take_if_idle(now, std::chrono::seconds(kIdleLimitSeconds));
    if (!idle) return;
    log::info("rag", "embedding server idle > {}s — stopping", kIdleLimitSeconds);
    end_server(*idle);
}

void touch_embedder(const AppHandle& app) { (void)app.state<Embedder>().touch(Clock::now()); }

}  // namespace quor_lib::ragstore::embed
