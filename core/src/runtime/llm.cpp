#include "runtime/llm.hpp"

#include <signal.h>

#include <chrono>
#include <thread>
#include <utility>

#include "net/settings.hpp"
#include "shell/log.hpp"

namespace quor_lib::runtime {

namespace {
constexpr const char* kLog = "quor_lib::runtime";
}  // namespace

const char* backend_text(Backend backend) {
    switch (backend) {
        case Backend::Metal: return "metal";
        case Backend::Ollama: return "ollama";
    }
    return "metal";
}

json::Json to_json(const ServerEvent& e) {
    json::Json j = json::Json::object();
    j["phase"] = e.phase;
    j["modelSha"] = json::opt(e.model_sha);
    j["modelName"] = json::opt(e.model_name);
    j["port"] = json::opt(e.port);
    j["backend"] = e.backend ? json::Json(backend_text(*e.backend)) : json::Json(nullptr);
    j["gpuActive"] = e.gpu_active;
    j["vramAtLoadBytes"] = json::opt(e.vram_at_load_bytes);
    j["detail"] = e.detail;
    return j;
}

json::Json to_json(const ApiInfo& info) {
    json::Json j = json::Json::object();
    j["expose"] = info.expose;
    j["running"] = info.running;
    j["baseUrl"] = info.base_url;
    j["apiKey"] = info.api_key;
    j["modelName"] = json::opt(info.model_name);
    return j;
}

namespace {
// The state whose end this thread is announcing (inside the announcement, with its start lock
// held), set back to none when that state is destroyed meanwhile.
thread_local const Llm* t_announcing = nullptr;
}  // namespace

Llm::~Llm() {
    std::unique_ptr<platform::ExitWatch> watch;
    if (t_announcing == this) {
        // Destroyed from within its own end announcement: the announcement held the last
        // handle on the application. This thread holds the start lock, so it is not waited for
        // (it never would be given); it is released here, and the announcement, told by
        // t_announcing, touches nothing of this state any more.
        t_announcing = nullptr;
        start_mu_.unlock();
        std::lock_guard<std::mutex> g(mu_);
        ++generation_;
        watch = std::move(watch_);
        return;
    }
    {
        // The start lock first: a watch that is announcing an end holds it until it is done.
        std::lock_guard<std::mutex> starts(start_mu_);
        std::lock_guard<std::mutex> g(mu_);
        ++generation_;
        watch = std::move(watch_);
    }
    // Destroyed without the locks: a watch waiting for them sees the new generation and ends.
}

std::unique_ptr<platform::ExitWatch> Llm::replace_locked(std::optional<LlmServer> server) {
    std::unique_ptr<platform::ExitWatch> old = std::move(watch_);
    server_ = std::move(server);
    const std::uint64_t generation = ++generation_;
    if (server_ && server_->child && !server_->child->reaped()) {
        auto watch = platform::watch_exit(*server_->child, [this, generation] { child_ended(generation); });
        if (watch.ok()) {
            watch_ = std::move(*watch);
        } else {
            // Without a watch the end is still seen, later: by the next reader and start.
            log::warn(kLog, "runtime: the engine's server is not watched: {}", watch.error().payload_text());
        }
    }
    return old;
}

void Llm::child_ended(std::uint64_t generation) {
    for (;;) {
        // The start lock first, as everywhere; a start that holds it takes or drops the engine
        // itself, and then this watch is over.
        std::unique_lock<std::mutex> starts(start_mu_, std::try_to_lock);
        std::unique_lock<std::mutex> g(mu_);
        if (generation != generation_) return;  // taken, replaced or dropped meanwhile
        if (starts.owns_lock() && server_ && server_->child && platform::try_wait(*server_->child)) {
            LlmServer gone = std::move(*server_);
            // This watch is destroyed here, on its own thread: it only stops.
            std::unique_ptr<platform::ExitWatch> self = replace_locked(std::nullopt);
            EndFn on_end = on_end_;
            g.unlock();
            self.reset();
            if (on_end) {
                t_announcing = this;
                // The copy goes with the call: a handle it holds is let go inside, too.
                std::exchange(on_end, nullptr)(gone);
                // The state was destroyed in the call (it released the start lock itself).
                if (t_announcing != this) {
                    starts.release();
                    return;
                }
                t_announcing = nullptr;
            }
            return;
        }
        g.unlock();
        starts = {};
        // A start runs, or the child's last threads are still ending: look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<LlmServer> Llm::take() {
    std::unique_ptr<platform::ExitWatch> watch;
    std::optional<LlmServer> out;
    {
        std::lock_guard<std::mutex> g(mu_);
        out.swap(server_);
        watch = replace_locked(std::nullopt);
    }
    return out;
}

std::optional<LlmServer> Llm::hold(LlmServer server) {
    std::unique_ptr<platform::ExitWatch> watch;
    std::optional<LlmServer> out;
    {
        std::lock_guard<std::mutex> g(mu_);
        out.swap(server_);
        watch = replace_locked(std::move(server));
    }
    return out;
}

std::optional<LlmServer> Llm::drop_exited() {
    std::unique_ptr<platform::ExitWatch> watch;
    std::optional<LlmServer> out;
    {
        std::lock_guard<std::mutex> g(mu_);
        // A non-blocking wait: it only reaps a child that has already ended.
        if (!server_ || !server_->child || !platform::try_wait(*server_->child)) return std::nullopt;
        out.swap(server_);
        watch = replace_locked(std::nullopt);
    }
    return out;
}

void Llm::announce_ends_with(EndFn on_end) {
    std::lock_guard<std::mutex> g(mu_);
    on_end_ = std::move(on_end);
}

std::optional<EngineInfo> Llm::held() {
    std::lock_guard<std::mutex> g(mu_);
    // A child that has ended is left to its watch (or the next start), which announce it.
    if (!server_ || (server_->child && platform::has_ended(*server_->child))) return std::nullopt;
    return EngineInfo{server_->backend,    server_->model_sha, server_->model_name,    server_->port,
                      server_->gpu_active, server_->note,      server_->context_tokens};
}

void end_engine(LlmServer& server) {
    if (!server.child) return;
    platform::Child& child = *server.child;
    platform::send_signal(child, SIGTERM);
    for (int i = 0; i < 20; ++i) {
        if (platform::try_wait(child)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    platform::send_signal(child, SIGKILL);
    platform::wait(child);
}

void stop(Llm& llm) {
    if (std::optional<LlmServer> held = llm.take()) end_engine(*held);
}

ServerEvent status(Llm& llm) {
    ServerEvent e;
    auto held = llm.held();
    if (!held) {
        e.phase = "stopped";
        e.detail = "no model loaded";
        return e;
    }
    const EngineInfo& s = *held;
    e.phase = "ready";
    e.model_sha = s.model_sha;
    e.model_name = s.model_name;
    e.port = s.port;
    e.backend = s.backend;
    e.gpu_active = s.gpu_active;
    e.detail = s.note;
    return e;
}

ServerEvent ended_event(const LlmServer& gone) {
    ServerEvent e;
    e.phase = "stopped";
    const bool known = gone.child && gone.child->status && *gone.child->status >= 0;
    e.detail = "llama-server exited (" +
               (known ? platform::describe_status(*gone.child->status) : std::string("how is not known")) + ")";
    return e;
}

ServerEvent starting_event(const std::string& sha, const std::string& name, const std::string& detail) {
    ServerEvent e;
    e.phase = "starting";
    e.model_sha = sha;
    e.model_name = name;
    e.backend = Backend::Metal;
    e.detail = detail;
    return e;
}

void emit_server_event(const AppHandle& app, const ServerEvent& event) { app.emit("runtime://server", to_json(event)); }

void stop_and_announce(const AppHandle& app, Llm& llm) {
    stop(llm);
    emit_server_event(app, status(llm));
}

ApiInfo api_info(Llm& llm) {
    auto held = llm.held();
    ApiInfo info;
    info.running = held.has_value();
    if (held && held->backend == Backend::Metal) {
        info.base_url = "http://127.0.0.1:" + std::to_string(held->port.value_or(8080));
    } else {
        info.base_url = net::ollama_base();
    }
    if (held) info.model_name = held->model_name;
    return info;
}

}  // namespace quor_lib::runtime
