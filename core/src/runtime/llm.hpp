// The shared inference-engine state and the operations on it: ensure (make the engine ready
// for a model), stop, status, api_info, and the "runtime://server" event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "error/error.hpp"
#include "platform/process.hpp"
#include "shell/app.hpp"

namespace quor_lib::runtime {

namespace fs = std::filesystem;

// What serves the held model: a llama-server child of the core, or the local Ollama service.
enum class Backend { Metal, Ollama };
// "metal", "ollama".
const char* backend_text(Backend backend);

// The engine that is held.
struct LlmServer {
    Backend backend = Backend::Metal;
    std::string model_sha;
    std::string model_name;
    std::optional<platform::Child> child;  // absent for Ollama
    std::optional<std::uint16_t> port;
    bool gpu_active = false;  // true only when the engine offloads to a GPU
    std::string note;         // why a GPU that was seen is not used ("GPU not usable: …"), or empty
    // The tokens one request may fill, as the server reported them once it was ready; none when
    // it did not say (and for Ollama, which cuts a long prompt itself).
    std::optional<std::uint32_t> context_tokens;
};

// What readers may know of the held engine: everything but its process.
struct EngineInfo {
    Backend backend = Backend::Metal;
    std::string model_sha;
    std::string model_name;
    std::optional<std::uint16_t> port;
    bool gpu_active = false;  // true only when the engine offloads to a GPU
    std::string note;
    std::optional<std::uint32_t> context_tokens;  // as in LlmServer
};

// The shared inference-engine state: the engine that is held, if any. One object, registered
// at start-up and looked up through the application handle; safe to use from any thread.
// Each record method takes the record mutex for one read or replacement and releases it before
// it returns, so no caller ever holds it across a probe, a process start, a signal or a wait.
// A held child that has exited is never handed out: the methods that read the record reap it
// and drop it, so that readers see nothing held.
// Lock order: the start lock (ensure's, for a whole start) before the record mutex.
class Llm {
public:
    // Takes the held engine out, leaving none held. The caller owns its process from then on.
    std::optional<LlmServer> take();
    // Holds `server` in place of whatever was held, and returns what was held (not stopped).
    std::optional<LlmServer> hold(LlmServer server);
    // The held engine's description, or none (also when its child had exited: it is reaped and
    // dropped).
    std::optional<EngineInfo> held();
    // Reaps and drops a held child that has exited. True when it did.
    bool drop_exited();
    // Serialises engine starts: ensure holds it for its whole call.
    std::unique_lock<std::mutex> lock_starts() { return std::unique_lock<std::mutex>(start_mu_); }

private:
    bool drop_exited_locked();  // with mu_ held

    std::mutex start_mu_;
    std::mutex mu_;
    std::optional<LlmServer> server_;  // guarded by mu_
};

// The payload of "runtime://server".
struct ServerEvent {
    std::string phase;  // "starting", "ready", "stopped"
    std::optional<std::string> model_sha;
    std::optional<std::string> model_name;
    std::optional<std::uint16_t> port;
    std::optional<Backend> backend;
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

// Ends the process of an engine taken out of Llm, as stop does; nothing for Ollama.
void end_engine(LlmServer& server);
// Takes the held engine out and ends its child: SIGTERM, up to 20 polls 100 ms apart, then
// SIGKILL and a blocking wait. Never fails; returns at once when nothing or Ollama is held.
void stop(Llm& llm);
// "ready" with the held engine's fields (its detail is the note on an unusable GPU, else
// empty), or "stopped" / "no model loaded".
ServerEvent status(Llm& llm);
ServerEvent starting_event(const std::string& sha, const std::string& name, const std::string& detail);
// Emits "runtime://server"; a failure to deliver is dropped.
void emit_server_event(const AppHandle& app, const ServerEvent& event);
ApiInfo api_info(Llm& llm);
// Stops the engine, then emits the stopped status on "runtime://server".
void stop_and_announce(const AppHandle& app, Llm& llm);

// The Ollama base (QUOR_OLLAMA_BASE) when GET "/api/tags" answers 2xx within 2 s, else none.
std::optional<std::string> probe_ollama();
// True when the Ollama service answers "/api/tags" with a list naming this model ("llama3"
// and "llama3:latest" name the same model). False when it does not answer or lists it not.
bool ollama_lists(const std::string& model_name);

// Makes the engine ready for the model `sha` of the library, reporting each phase on
// "runtime://server" and ending with "ready". The held engine is reused when it serves that
// model and is alive; a held child that has exited is reaped first ("stopped" is emitted).
// Otherwise the held engine is stopped and a new one started: the Ollama service when the
// library entry's source is "ollama" and the service lists the entry's display name (held
// under that name), else llama-server on the entry's file, on a free loopback port, from the
// runtime that choose_runtime picks (provisioned first). A server of the Vulkan runtime that
// exits during start-up is followed by one start on the CPU runtime, the reason held as the
// engine's note; "gpuActive" is true exactly when the held server runs on a Vulkan device. A
// ready server is asked once what context one request may fill (held as context_tokens).
// Calls are serialised: one start at a time, so at most one engine process runs. Blocks (up
// to the 600 s download and the 180 s readiness wait); call it from a blocking-pool worker.
// Errors: the library's, Runtime "model {} not found in library — download it first",
// provisioning's, "no free port: {}", "failed to spawn llama-server: {}", "llama-server exited
// during startup ({})", "llama-server did not become ready in time"; after a failure nothing
// is held. `root` is the data root, whose library holds the model and whose runtimes serve it.
Status ensure(const AppHandle& app, Llm& llm, const fs::path& root, const std::string& sha, const std::string& name);

}  // namespace quor_lib::runtime
