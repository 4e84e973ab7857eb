// The shared inference-engine state and the operations on it: ensure (make the engine ready
// for a model), stop, status, api_info, and the "runtime://server" event.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "error/error.hpp"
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

// What readers may know of the held engine: everything but its process.
struct EngineInfo {
    std::string backend;
    std::string model_sha;
    std::string model_name;
    std::optional<std::uint16_t> port;
    bool gpu_active = true;
};

// The shared inference-engine state: the engine that is held, if any. One object, registered
// at start-up and looked up through the application handle; safe to use from any thread.
// Each method takes the mutex for one read or replacement and releases it before it returns,
// so no caller ever holds it across a probe, a process start, a signal or a wait.
class Llm {
public:
    // Takes the held engine out, leaving none held. The caller owns its process from then on.
    std::optional<LlmServer> take();
    // Holds `server` in place of whatever was held, and returns what was held (not stopped).
    std::optional<LlmServer> hold(LlmServer server);
    // The held engine's description, or none.
    std::optional<EngineInfo> held() const;

private:
    mutable std::mutex mu_;
    std::optional<LlmServer> server_;  // guarded by mu_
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
// Stops the engine, then emits the stopped status on "runtime://server".
void stop_and_announce(const AppHandle& app, Llm& llm);

// Makes the engine ready for the model: reuses the held engine when it serves that model,
// otherwise stops it and starts one (the local Ollama service when it answers, else
// llama-server on the library's file), reporting each phase on "runtime://server". Runs on a
// blocking-pool worker. Not built yet: it answers that the engine is not available.
Status ensure(const AppHandle& app, Llm& llm, const std::string& sha, const std::string& name);

}  // namespace quor_lib::runtime
