#include "ragstore/embed/embed.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "common/json.hpp"
#include "downloads/library.hpp"
#include "net/answer.hpp"
#include "net/http.hpp"
#include "net/settings.hpp"
#include "platform/ports.hpp"
#include "ragstore/embed/embedder.hpp"
#include "runtime/choice.hpp"
#include "runtime/llm.hpp"
#include "runtime/provision.hpp"
#include "runtime/threads.hpp"
#include "shell/blocking_pool.hpp"
#include "shell/log.hpp"

namespace quor_lib::ragstore::embed {

namespace {

using namespace std::chrono_literals;

constexpr long kTagsTimeoutMs = 5'000;
constexpr long kPullTimeoutMs = 1'200'000;
constexpr long kOllamaEmbedTimeoutMs = 120'000;
constexpr long kHealthTimeoutMs = 2'000;
constexpr long kServerEmbedTimeoutMs = 180'000;
constexpr auto kReadyPoll = 500ms;

constexpr const char* kPullPending = "the embedding model is still downloading into ollama (one-time)";

// What an embedding call may wait for before it embeds.
enum class Caller {
    Indexing,   // waits for everything, a one-time pull included
    Retrieval,  // never waits for a pull
};

QuorError failure(const char* context, const std::string& cause) {
    return QuorError::workspace(std::string(context) + ": " + cause);
}

// What the peers' answers may reach: a tag list of a few thousand models; per text embedded,
// 768 numbers written out at length (about 17 KB).
constexpr std::size_t kMaxTagsBytes = 8u << 20;
constexpr std::size_t kMaxEmbedBaseBytes = 1u << 20;
constexpr std::size_t kMaxEmbedBytesPerText = 64u << 10;

std::size_t embed_answer_cap(const std::vector<std::string>& texts) {
    return kMaxEmbedBaseBytes + texts.size() * kMaxEmbedBytesPerText;
}

net::Request request(const std::string& method, const std::string& url, long timeout_ms,
                     const json::Json* body = nullptr) {
    net::Request req;
    req.method = method;
    req.url = url;
    req.timeout_ms = timeout_ms;
    if (body != nullptr) {
        req.headers = {{"Content-Type", "application/json"}};
        req.body = json::dump_compact(*body);
    }
    return req;
}

// A request with a whole-request limit (POSTs carry a JSON body) whose answer is kept, up to
// `max_bytes`.
Result<net::Response> send(const std::string& method, const std::string& url, long timeout_ms, const json::Json* body,
                           const net::Peer& peer, std::size_t max_bytes) {
    return net::fetch_answer(request(method, url, timeout_ms, body), peer, max_bytes);
}

bool is_2xx(int status) { return status >= 200 && status < 300; }

// The reply of a request that must succeed with a JSON body: the parsed value, or the cause.
Result<json::Json> json_reply(const Result<net::Response>& r, const net::Peer& peer, const char* context) {
    if (!r.ok()) return failure(context, r.error().payload_text());
    if (!is_2xx(r->head.status)) return failure(context, "HTTP status " + net::status_text(r->head.status));
    auto v = net::parse_answer(r->body, peer);
    if (!v.ok()) return failure(context, v.error().payload_text());
    return std::move(v).value();
}

// One vector: every number as a 32-bit float, anything else as 0.0.
Vector to_vector(const json::Json& numbers) {
    Vector v;
    v.reserve(numbers.size());
    for (const auto& n : numbers) v.push_back(n.is_number() ? n.get<float>() : 0.0f);
    return v;
}

// ---- Ollama ----

// The name to embed with when the tags list the model, else none. "nomic-embed-text" itself
// (Ollama reads it as "nomic-embed-text:latest") when that tag is listed; otherwise the first
// listed "nomic-embed-text:{tag}", by its full name, since Ollama refuses the bare name for a
// model it holds only under another tag. Names that merely begin with the same letters, such as
// "nomic-embed-text-v2-moe", are other models. The status is not examined.
Result<std::optional<std::string>> ollama_model_name() {
    const net::Peer peer{"Ollama", "/api/tags"};
    auto r = send("GET", net::ollama_base() + peer.path, kTagsTimeoutMs, nullptr, peer, kMaxTagsBytes);
    if (!r.ok()) return failure("ollama tags", r.error().payload_text());
    auto parsed = net::parse_answer(r->body, peer);
    if (!parsed.ok()) return failure("ollama tags", parsed.error().payload_text());
    json::Json& v = parsed.value();
    if (!v.is_object() || !v.contains("models") || !v["models"].is_array()) return std::optional<std::string>{};
    const std::string bare = kOllamaModel;
    const std::string tagged = bare + ":";
    std::optional<std::string> found;
    for (const auto& m : v["models"]) {
        if (!m.is_object() || !m.contains("name") || !m["name"].is_string()) continue;
        const auto& name = m["name"].get_ref<const std::string&>();
        if (name == bare || name == tagged + "latest") return std::optional<std::string>{bare};
        if (!found && name.size() > tagged.size() && name.compare(0, tagged.size(), tagged) == 0) found = name;
    }
    return found;
}

// Pulls the model into Ollama: announces it on the page, then waits for the whole pull.
Status ollama_pull(const AppHandle& app) {
    log::info("rag", "pulling ollama embedding model (one-time)");
    (void)app.emit(kEmbedModelEvent, json::Json("Downloading the embedding model into ollama (one-time)…"));
    json::Json body = json::Json::object();
    body["model"] = kOllamaModel;
    body["stream"] = false;
    // Only the status counts: the body is read and dropped.
    auto r = net::stream(
        request("POST", net::ollama_base() + "/api/pull", kPullTimeoutMs, &body),
        [](const net::ResponseHead&) { return true; }, [](std::string_view) { return true; });
    if (!r.ok()) return failure("ollama pull embed model", r.error().payload_text());
    if (!is_2xx(r->head.status)) {
        return failure("ollama pull embed model", "HTTP status " + net::status_text(r->head.status));
    }
    return Status{};
}

// A pull counted in the state for as long as it runs.
Status counted_pull(const AppHandle& app) {
    Embedder& state = app.state<Embedder>();
    Status st = ollama_pull(app);
    state.end_pull();
    return st;
}

// Starts the pull on the blocking pool unless one is in flight; it outlives the caller.
void pull_in_background(const AppHandle& app) {
    if (!app.state<Embedder>().try_begin_pull()) return;
    bool queued = shell::blocking_pool().spawn([app]() {
        Status st = counted_pull(app);
        if (!st.ok()) log::warn("rag", "{}", st.error().to_string());
    });
    if (!queued) app.state<Embedder>().end_pull();
}

Result<Vectors> ollama_embed(const std::vector<std::string>& texts, const std::string& model) {
    json::Json body = json::Json::object();
    body["input"] = texts;
    body["model"] = model;
    const net::Peer peer{"Ollama", "/api/embed"};
    auto r = send("POST", net::ollama_base() + peer.path, kOllamaEmbedTimeoutMs, &body, peer, embed_answer_cap(texts));
    QUOR_TRY(json::Json v, json_reply(r, peer, "ollama embed"));
    if (!v.is_object() || !v.contains("embeddings") || !v["embeddings"].is_array()) {
        return QuorError::workspace("ollama embed: no embeddings in reply");
    }
    Vectors out;
    for (const auto& e : v["embeddings"]) {
        if (!e.is_array()) return QuorError::workspace("embed: bad embedding shape");
        out.push_back(to_vector(e));
    }
    return out;
}

Result<Vectors> via_ollama(const AppHandle& app, const std::vector<std::string>& texts, Caller caller) {
    QUOR_TRY(std::optional<std::string> model, ollama_model_name());
    if (!model) {
        if (caller == Caller::Retrieval) {
            pull_in_background(app);
            return QuorError::workspace(kPullPending);
        }
        app.state<Embedder>().begin_pull();
        QUOR_TRY_STATUS(counted_pull(app));
        model = kOllamaModel;
    }
    return ollama_embed(texts, *model);
}

// ---- the own server ----

// Provisioning progress of the embedding server's runtime, written to the log.
void log_progress(const std::string& text) { log::info("rag", "{}", text); }

// Starts the server from the chosen runtime on a free port and waits, at most `ready_limit`,
// until it is ready; a server that does not become ready is killed and reaped, and `fault` says
// whether it ended by itself or was ended for not answering in time.
Result<EmbedServer> launch_server(const runtime::RuntimeChoice& choice, const std::string& model_path,
                                  std::chrono::milliseconds ready_limit, runtime::StartFault& fault) {
    auto free = platform::free_loopback_port();
    if (!free.ok()) return failure("no free port", free.error().payload_text());
    const std::uint16_t port = *free;

    if (choice.gpu()) log::info("rag", "embedding server on the GPU: {}", choice.device);
    log::info("rag", "starting embedding llama-server on port {}", port);
    const std::filesystem::path& exe = choice.executable;
    std::vector<std::string> argv{exe.string()};
    for (auto& a : server_arguments(model_path, port)) argv.push_back(std::move(a));
    platform::SpawnOptions options = runtime::server_spawn_options(exe);
    options.end_with_process = true;
    auto child = platform::spawn(argv, options);
    if (!child.ok()) return failure("embed server spawn", child.error().payload_text());

    Status ready = wait_embed_ready(*child, port, ready_limit);
    if (!ready.ok()) {
        fault = child->reaped() ? runtime::StartFault::Exited : runtime::StartFault::Unready;
        platform::send_signal(*child, SIGKILL);
        platform::wait(*child);
        return ready.error();
    }
    return EmbedServer{*child, -1, port, Clock::now()};
}

// The held server's port, starting one first when none is running. Starts are serialised by
// the state's start lock, so threads that arrive together share the first one's server.
Result<std::uint16_t> running_server(const AppHandle& app, const fs::path& root) {
    Embedder& state = app.state<Embedder>();
    if (auto port = state.running_port()) return *port;
    auto starting = state.start_lock();
    if (auto port = state.running_port()) return *port;  // started while this thread waited

    QUOR_TRY(auto models, downloads::list_library(root));
    const downloads::LibraryModel* model = nullptr;
    for (const auto& m : models) {
        if (m.entry_id == kModelEntryId && m.quant == kModelQuant) {
            model = &m;
            break;
        }
    }
    if (model == nullptr) {
        return QuorError::workspace("embedding model not downloaded — use “Download embedding model” in Files");
    }
    const std::chrono::milliseconds ready_limit = state.ready_limit();
    QUOR_TRY(EmbedServer server,
             runtime::start_server<EmbedServer>(root, log_progress,
                                                [&](const runtime::RuntimeChoice& choice, runtime::StartFault& fault) {
                                                    return launch_server(choice, model->path, ready_limit, fault);
                                                }));
    const std::uint16_t port = server.port;
    // What was held had ended (running_port reaped it) or was taken out by a stop meanwhile.
    (void)state.hold(std::move(server));
    return port;
}

Result<Vectors> server_embed(std::uint16_t port, const std::vector<std::string>& texts) {
    json::Json body = json::Json::object();
    body["input"] = texts;
    body["model"] = kServerModel;
    const net::Peer peer{"the embedding server", "/v1/embeddings"};
    auto r = send("POST", "http://127.0.0.1:" + std::to_string(port) + peer.path, kServerEmbedTimeoutMs, &body, peer,
                  embed_answer_cap(texts));
    QUOR_TRY(json::Json v, json_reply(r, peer, "metal embed"));
    if (!v.is_object() || !v.contains("data") || !v["data"].is_array()) {
        return QuorError::workspace("metal embed: no data in reply");
    }
    Vectors out;
    for (const auto& d : v["data"]) {
        if (!d.is_object() || !d.contains("embedding") || !d["embedding"].is_array()) {
            return QuorError::workspace("metal embed: no embedding");
        }
        out.push_back(to_vector(d["embedding"]));
    }
    return out;
}

Result<Vectors> embed(const AppHandle& app, const fs::path& root, const std::vector<std::string>& texts,
                      Caller caller) {
    if (texts.empty()) return Vectors{};
    Vectors vectors;
    if (runtime::probe_ollama()) {
        QUOR_TRY(vectors, via_ollama(app, texts, caller));
    } else {
        QUOR_TRY(std::uint16_t port, running_server(app, root));
        QUOR_TRY(vectors, server_embed(port, texts));
    }
    for (const auto& v : vectors) {
        if (v.size() != kEmbeddingDim) {
            return QuorError::workspace(
                fmt::format("embedding dim {} != {} — the embedding model changed; reindex", v.size(), kEmbeddingDim));
        }
    }
    touch_embedder(app);
    return vectors;
}

}  // namespace

Result<Vectors> embed_texts(const AppHandle& app, const fs::path& root, const std::vector<std::string>& texts) {
    return embed(app, root, texts, Caller::Indexing);
}

Result<Vectors> embed_query(const AppHandle& app, const fs::path& root, const std::vector<std::string>& texts) {
    return embed(app, root, texts, Caller::Retrieval);
}

EmbedFn index_embedder(const AppHandle& app, const fs::path& root) {
    return [app, root](const std::vector<std::string>& texts) { return embed_texts(app, root, texts); };
}

EmbedFn query_embedder(const AppHandle& app, const fs::path& root) {
    return [app, root](const std::vector<std::string>& texts) { return embed_query(app, root, texts); };
}

Status wait_embed_ready(platform::Child& child, std::uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health";
    for (;;) {
        if (Clock::now() >= deadline) return QuorError::workspace("embedding server did not become ready in time");
        if (platform::try_wait(child)) {
            return QuorError::workspace("embed server exited during startup (" +
                                        platform::describe_status(*child.status) + ")");
        }
        auto r = net::fetch(request("GET", health, kHealthTimeoutMs), 64u << 10);
        if (r.ok() && is_2xx(r->head.status)) return Status{};
        std::this_thread::sleep_for(kReadyPoll);
    }
}

Result<runtime::RuntimeChoice> provision_embed_runtime(const fs::path& root) {
    return runtime::choose_runtime(root, log_progress);
}

std::vector<std::string> server_arguments(const std::string& model_path, std::uint16_t port) {
    const std::string ctx = std::to_string(kServerContext);
    return {"--model",
            model_path,
            "--embedding",
            "--port",
            std::to_string(port),
            "--ctx-size",
            ctx,
            "--batch-size",
            ctx,
            "--ubatch-size",
            ctx,
            "--host",
            "127.0.0.1",
            "--n-gpu-layers",
            "99",
            "--threads",
            runtime::server_threads_arg(),
            "--poll",
            runtime::kServerPoll};
}

}  // namespace quor_lib::ragstore::embed
