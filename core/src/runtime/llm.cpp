#include "runtime/llm.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include "net/settings.hpp"

namespace quor_lib::runtime {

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

std::optional<LlmServer> Llm::take() {
    std::lock_guard<std::mutex> g(mu_);
    std::optional<LlmServer> out;
    out.swap(server_);
    return out;
}

std::optional<LlmServer> Llm::hold(LlmServer server) {
    std::lock_guard<std::mutex> g(mu_);
    std::optional<LlmServer> out = std::move(server);
    out.swap(server_);
    return out;
}

bool Llm::drop_exited_locked() {
    if (!server_ || !server_->child) return false;
    // A non-blocking wait: it only reaps a child that has already ended.
    if (!platform::try_wait(*server_->child)) return false;
    server_.reset();
    return true;
}

bool Llm::drop_exited() {
    std::lock_guard<std::mutex> g(mu_);
    return drop_exited_locked();
}

std::optional<EngineInfo> Llm::held() {
    std::lock_guard<std::mutex> g(mu_);
    drop_exited_locked();
    if (!server_) return std::nullopt;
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
