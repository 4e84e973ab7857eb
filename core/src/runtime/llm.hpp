// The shared inference-engine state and the operations that read or end it: stop, status,
// api_info, and the "runtime://server" event.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "platform/process.hpp"
#include "shell/app.hpp"

namespace quor_lib::runtime {

// The engine that is held: a llama-server child ("metal") or the local Ollama service.
struct LlmServer {
    std::string backend;  // "metal" or "ollama"
    std::string model_sha;
    std::string model_name;
    std::optional<platform::Child> child;  // absent for "ollama"
    std::optional<std::uint16_t> port;
    bool gpu_active = true;
};

// A mutex over the optional held engine. Users hold `mu` for one read or replacement only.
struct Llm {
    std::mutex mu;
    std::optional<LlmServer> server;
};

// The payload of "runtime://server".
struct ServerEvent {
    std::string phase;  // "starting", "ready", "stopped"
    std::optional<std::string> model_sha;
    std::optional<std::string> model_name;
    std::optional<std::uint16_t> port;
    std::optional<std::string> backend;
    bool gpu_active = false;
    std::optional<std::uint64_t> vram_at_load_bytes;
    std::string detail;
};
json::Json to_json(const ServerEvent& e);

// The reply of get_api_info.
struct ApiInfo {
    bool expose = false;
    bool running = false;
    std::string base_url;
    std::string api_key;
    std::optional<std::string> model_name;
};
json::Json to_json(const ApiInfo& info);

inline constexpr const char* kOllamaBase = "http://localhost:11434";

// Takes the held engine out and ends its child: SIGTERM, up to 20 polls 100 ms apart, then
// SIGKILL and a blocking wait. Never fails; returns at once when nothing or Ollama is held.
void stop(Llm& llm);
// "ready" with the held engine's fields, or "stopped" / "no model loaded".
ServerEvent status(Llm& llm);
ServerEvent starting_event(const std::string& sha, const std::string& name, const std::string& detail);
// Emits "runtime://server"; a failure to deliver is dropped.
void emit_server_event(const AppHandle& app, const ServerEvent& event);
ApiInfo api_info(Llm& llm);

}  // namespace quor_lib::runtime
