// The shared inference-engine state and the operations on it: ensure (make the engine ready
// for a model), stop, status, api_info, and the "runtime://server" event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
// A held child is watched: the moment it ends by itself (a crash, a kill from outside) it is
// reaped and dropped, and the function given to announce_ends_with is called. Until then a held
// child that has ended is never handed out: readers see nothing held.
// Lock order: the start lock (ensure's, for a whole start) before the record mutex.
class Llm {
public:
    // Called when a held child has ended by itself, on the watch's thread, after the engine was
    // reaped and dropped, with the start lock held (no start runs meanwhile). `gone` is the
    // dropped engine; its child's status tells how it ended.
    using EndFn = std::function<void(const LlmServer& gone)>;

    Llm() = default;
    // Stops watching; a held child is left as it is. Waits for an end announcement running on
    // another thread; when run from within the announcement itself (its callback let go of the
    // last handle on the application that owns this state), it waits for nothing.
    ~Llm();
    Llm(const Llm&) = delete;
    Llm& operator=(const Llm&) = delete;

    // Takes the held engine out, leaving none held. The caller owns its process from then on.
    std::optional<LlmServer> take();
    // Holds `server` in place of whatever was held, and returns what was held (not stopped). Its
    // child, if any, is watched from now on.
    std::optional<LlmServer> hold(LlmServer server);
    // The held engine's description, or none (also when its child has ended).
    std::optional<EngineInfo> held();
    // Reaps and drops a held child that has ended: the dropped engine (its child's status says
    // how it ended), or none.
    std::optional<LlmServer> drop_exited();
    // What is called when a held child ends by itself, from now on (replacing the earlier one).
    void announce_ends_with(EndFn on_end);
    // Serialises engine starts: ensure holds it for its whole call.
    std::unique_lock<std::mutex> lock_starts() { return std::unique_lock<std::mutex>(start_mu_); }
    // How long a start waits for its server to answer its health check: 180 s unless set.
    std::chrono::milliseconds ready_limit() const { return std::chrono::milliseconds(ready_limit_ms_.load()); }
    void set_ready_limit(std::chrono::milliseconds limit) { ready_limit_ms_.store(limit.count()); }

private:
    // Replaces the record (with mu_ held) and returns the watch of the one it replaced, to be
    // destroyed once mu_ is released (destroying a watch waits for its thread).
    std::unique_ptr<platform::ExitWatch> replace_locked(std::optional<LlmServer> server);
    void child_ended(std::uint64_t generation);  // on the watch's thread

    std::mutex start_mu_;
    std::mutex mu_;
    std::optional<LlmServer> server_;             // guarded by mu_
    std::uint64_t generation_ = 0;                // guarded by mu_; counts the records held
    std::unique_ptr<platform::ExitWatch> watch_;  // guarded by mu_; watches server_'s child
    EndFn on_end_;                                // guarded by mu_
    std::atomic<long long> ready_limit_ms_{180'000};
};

// The payload of "runtime://server".
struct ServerEvent {
    std::string phase;  // "starting", "ready", "stopped"
    // The detail of "stopped": "no model loaded" after a stop, or why the engine's server ended
    // by itself.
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

// Ends the process of an engine taken out of Llm, as stop does; nothing for Ollama. Returns
// within about two seconds whatever the server does with SIGTERM.
void end_engine(LlmServer& server);
// Takes the held engine out and ends its child: SIGTERM, up to 20 polls 100 ms apart, then
// SIGKILL and a blocking wait. Never fails; returns at once when nothing or Ollama is held.
void stop(Llm& llm);
// "ready" with the held engine's fields (its detail is the note on an unusable GPU, else
// empty), or "stopped" / "no model loaded".
ServerEvent status(Llm& llm);
ServerEvent starting_event(const std::string& sha, const std::string& name, const std::string& detail);
// "stopped" with the reason the held server ended by itself: "llama-server exited ({how})",
// the way its status reads ("signal: 9 (SIGKILL)", "exit status: 1").
ServerEvent ended_event(const LlmServer& gone);
// Emits "runtime://server"; a failure to deliver is dropped.
void emit_server_event(const AppHandle& app, const ServerEvent& event);
ApiInfo api_info(Llm& llm);
// Stops the engine, then emits the stopped status on "runtime://server".
void stop_and_announce(const AppHandle& app, Llm& llm);

// The Ollama base (QUOR_OLLAMA_BASE) when GET "/api/tags" answers 2xx within 2 s, else none;
// the body is not read. The one test of whether Ollama is there: the embeddings choose it by
// this, and the page's status (get_ollama_status) reports it.
std::optional<std::string> probe_ollama();
// The service's tag list: the "models" array of its answer to GET "/api/tags" when that
// answers 2xx within 2 s with an object holding one (at most 8 MiB, nesting at most 32 deep;
// an answer past those bounds is logged). None otherwise.
std::optional<json::Json> ollama_tags();
// True when the Ollama service answers "/api/tags" with a list naming this model ("llama3"
// and "llama3:latest" name the same model). False when it does not answer or lists it not.
bool ollama_lists(const std::string& model_name);

// Makes the engine ready for the model `sha` of the library, reporting each phase on
// "runtime://server" and ending with "ready". The held engine is reused when it serves that
// model and is alive; a held child that has exited is reaped first ("stopped" is emitted, with
// the reason). From here on the held server's own end is announced the same way the moment it
// happens (Llm::announce_ends_with).
// Otherwise the held engine is stopped and a new one started: the Ollama service when the
// library entry's source is "ollama" and the service lists the entry's display name (held
// under that name), else llama-server on the entry's file, on a free loopback port, from the
// runtime that choose_runtime picks (provisioned first). A server of the Vulkan runtime that
// exits during start-up or does not become ready in time is followed by one start on the CPU
// runtime, the reason held as the engine's note (one that did not become ready, like a device
// listing that hung, is not tried again until the process ends: runtime/choice.hpp); "gpuActive" is true exactly when
// the held server runs on a Vulkan device. A ready server is asked once what context one request may fill (held as
// context_tokens). Calls are serialised: one start at a time, so at most one engine process runs. Blocks (up to the 600
// s download and the readiness wait, Llm::ready_limit, per server started); call it from a blocking-pool worker.
// Errors: the library's, Runtime "model {} not found in library — download it first", provisioning's, "no free port:
// {}", "failed to spawn llama-server: {}", "llama-server exited during startup ({})", "llama-server did not become
// ready in time"; after a failure nothing is held. `root` is the data root, whose library holds the model and whose
// runtimes serve it.
Status ensure(const AppHandle& app, Llm& llm, const fs::path& root, const std::string& sha, const std::string& name);

}  // namespace quor_lib::runtime
