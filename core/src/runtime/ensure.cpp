// Starting the engine: the reuse check, the choice between the Ollama service and llama-server,
// the child's start on a free loopback port and the wait for its health endpoint.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "downloads/library.hpp"
#include "net/http.hpp"
#include "net/settings.hpp"
#include "platform/ports.hpp"
#include "runtime/choice.hpp"
#include "runtime/llm.hpp"
#include "runtime/provision.hpp"
#include "runtime/served_context.hpp"
#include "runtime/threads.hpp"
#include "shell/log.hpp"

namespace quor_lib::runtime {

namespace {

constexpr const char* kLog = "quor_lib::runtime";
constexpr auto kHealthPause = std::chrono::milliseconds(500);
constexpr long kHealthTimeoutMs = 2000;
constexpr const char* kContextSize = "8192";
constexpr const char* kGpuLayers = "99";

bool healthy(std::uint16_t port) {
    net::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    req.timeout_ms = kHealthTimeoutMs;
    req.connect_timeout_ms = kHealthTimeoutMs;
    auto got = net::fetch(req, 64 * 1024);
    return got && got->head.status >= 200 && got->head.status <= 299;
}

// Kills a child that did not become ready and reaps it.
void discard(platform::Child& child) {
    platform::send_signal(child, SIGKILL);
    platform::wait(child);
}

// Starts llama-server from `choice` for the model file and waits, at most `ready_limit`, until
// its health endpoint answers. On a failure `fault` tells whether the child ended, or was ended
// for not answering in time, before it was ready.
Result<LlmServer> launch(const RuntimeChoice& choice, const downloads::LibraryModel& model, const std::string& sha,
                         const std::string& name, std::chrono::milliseconds ready_limit, StartFault& fault) {
    auto free = platform::free_loopback_port();
    if (!free.ok()) return QuorError::runtime("no free port: " + free.error().payload_text());
    const std::uint16_t port = free.value();

    const fs::path& exe = choice.executable;
    platform::SpawnOptions opts = server_spawn_options(exe);
    opts.new_session = true;       // out of the application's process group
    opts.end_with_process = true;  // but never outliving the application
    auto spawned = platform::spawn(
        {exe.string(), "--model", model.path, "--port", std::to_string(port), "--ctx-size", kContextSize, "--host",
         "127.0.0.1", "--n-gpu-layers", kGpuLayers, "--threads", server_threads_arg(), "--poll", kServerPoll},
        opts);
    if (!spawned) return QuorError::runtime("failed to spawn llama-server: " + spawned.error().payload_text());
    platform::Child child = *spawned;

    const auto deadline = std::chrono::steady_clock::now() + ready_limit;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            discard(child);
            fault = StartFault::Unready;
            return QuorError::runtime("llama-server did not become ready in time");
        }
        if (platform::try_wait(child)) {
            fault = StartFault::Exited;
            return QuorError::runtime("llama-server exited during startup (" +
                                      platform::describe_status(*child.status) + ")");
        }
        if (healthy(port)) break;
        std::this_thread::sleep_for(kHealthPause);
    }
    LlmServer server;
    server.backend = Backend::Metal;
    server.model_sha = sha;
    server.model_name = name;
    server.child = child;
    server.port = port;
    server.gpu_active = choice.gpu();
    server.note = choice.note;
    server.context_tokens = served_context(port);
    return server;
}

// Chooses the runtime and starts llama-server from it (start_server: a Vulkan server that does
// not come up is followed by one start on the CPU runtime).
Result<LlmServer> start_llama_server(const AppHandle& app, const fs::path& root, const downloads::LibraryModel& model,
                                     const std::string& sha, const std::string& name,
                                     std::chrono::milliseconds ready_limit) {
    auto starting = [&](const std::string& detail) { emit_server_event(app, starting_event(sha, name, detail)); };
    starting("preparing llama.cpp runtime…");
    return start_server<LlmServer>(root, starting, [&](const RuntimeChoice& choice, StartFault& fault) {
        starting("starting llama-server (loading model)…");
        return launch(choice, model, sha, name, ready_limit, fault);
    });
}

// The port of an "http://host:port" base; 11434, Ollama's own, when it names none.
std::uint16_t port_of(const std::string& base) {
    auto colon = base.rfind(':');
    auto scheme = base.find("://");
    if (colon == std::string::npos || scheme == std::string::npos || colon < scheme + 3) return 11434;
    try {
        unsigned long p = std::stoul(base.substr(colon + 1));
        if (p > 0 && p <= 65535) return static_cast<std::uint16_t>(p);
    } catch (const std::exception&) {
    }
    return 11434;
}

}  // namespace

Status ensure(const AppHandle& app, Llm& llm, const fs::path& root, const std::string& sha, const std::string& name) {
    // One start at a time: a second caller waits, then finds the engine the first one started.
    auto starts = llm.lock_starts();

    // The held server's own end is announced when it happens, also while no start runs.
    llm.announce_ends_with([weak = WeakAppHandle(app)](const LlmServer& gone) {
        const ServerEvent ended = ended_event(gone);
        log::warn(kLog, "runtime: {} (it served {})", ended.detail, gone.model_name);
        if (auto app = weak.lock()) emit_server_event(*app, ended);
    });
    if (auto gone = llm.drop_exited()) {
        const ServerEvent ended = ended_event(*gone);
        log::warn(kLog, "runtime: {}; starting afresh", ended.detail);
        emit_server_event(app, ended);
    }
    if (auto held = llm.held(); held && held->model_sha == sha) {
        emit_server_event(app, status(llm));
        return {};
    }
    stop(llm);

    QUOR_TRY(auto found, downloads::find_model(root, sha));
    if (!found) return QuorError::runtime("model " + sha + " not found in library — download it first");
    const downloads::LibraryModel& model = *found;

    // Only a model taken over from Ollama is served by it, and only when it still lists it.
    if (model.source == "ollama" && ollama_lists(model.display_name)) {
        const std::string& base = net::ollama_base();
        log::info(kLog, "runtime: using ollama at {} for {}", base, model.display_name);
        LlmServer server;
        server.backend = Backend::Ollama;
        server.model_sha = sha;
        server.model_name = model.display_name;
        server.port = port_of(base);
        server.gpu_active = true;
        llm.hold(std::move(server));
        emit_server_event(app, status(llm));
        return {};
    }

    QUOR_TRY(LlmServer server, start_llama_server(app, root, model, sha, name, llm.ready_limit()));
    log::info(kLog, "runtime: llama-server ready on port {} for {} ({})", *server.port, name,
              server.gpu_active ? "GPU" : "CPU");
    // Starts are serialised, so nothing should be held here; whatever is, is stopped, never
    // left running unseen.
    if (auto displaced = llm.hold(std::move(server))) end_engine(*displaced);
    emit_server_event(app, status(llm));
    return {};
}

}  // namespace quor_lib::runtime
