// Embeddings: texts in, vectors of 768 floats out, through one of two backends chosen anew on
// every call: the local Ollama service when it answers (the model "nomic-embed-text" under any
// tag Ollama lists, else pulled into it once), otherwise the application's own embedding server,
// a llama-server on a loopback port running the library's "nomic-embed-text-v1.5" F16 file, kept
// between calls in `Embedder` (embedder.hpp) and stopped when idle or at exit. Logs under "rag".
//
// Two entry points, one per caller:
// - embed_texts, for indexing: waits for whatever the backend needs first, a one-time Ollama
//   pull included (up to 20 minutes);
// - embed_query, for a chat turn's retrieval: the same, except that it never waits for an
//   Ollama pull. When the model must first be pulled, it starts the pull in the background
//   (unless one is already running) and fails at once; the turn then answers without excerpts
//   and a later turn finds the model in place.
//
// Both run on the caller's thread (a blocking-pool worker or the chat worker), take the
// `Embedder` state lock only to read or replace its content, and may run on many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "platform/process.hpp"
#include "runtime/choice.hpp"
#include "shell/app.hpp"

namespace quor_lib::ragstore::embed {

namespace fs = std::filesystem;

using Vector = std::vector<float>;
using Vectors = std::vector<Vector>;

// What indexing and retrieval take to turn texts into vectors: the texts in, one vector per
// text as the backend answered them (pair by position and use the shorter list), or an error.
// Copies may be called from any thread; a bound application handle stays alive in the copy.
using EmbedFn = std::function<Result<Vectors>(const std::vector<std::string>& texts)>;

inline constexpr std::size_t kEmbeddingDim = 768;
inline constexpr const char* kOllamaModel = "nomic-embed-text";
inline constexpr const char* kServerModel = "nomic-embed-text-v1.5";
inline constexpr const char* kModelEntryId = "nomic-embed-text-v1.5";
inline constexpr const char* kModelQuant = "F16";
inline constexpr int kServerContext = 4096;
inline constexpr const char* kEmbedModelEvent = "rag://embed-model";

// The vectors of the texts, each of 768 floats. No texts: an empty list at once. Errors are
// Workspace ones ("ollama tags: {}", "ollama pull embed model: {}", "ollama embed: {}",
// "embedding model not downloaded — use “Download embedding model” in Files", "no free port: {}",
// "embed server spawn: {}", the readiness failures of wait_embed_ready, "metal embed: {}",
// "embedding dim {} != 768 — the embedding model changed; reindex"), or those of the model
// library and of provisioning, passed on. A success records now as the server's last use.
// `root` is the data root whose library holds the model and whose runtimes serve it.
Result<Vectors> embed_texts(const AppHandle& app, const fs::path& root, const std::vector<std::string>& texts);

// embed_texts for a chat turn's retrieval: never waits for a one-time Ollama pull. When Ollama
// answers without the model, it starts the pull on the blocking pool unless one is in flight
// (that pull emits "rag://embed-model" like any other) and fails with Workspace
// "the embedding model is still downloading into ollama (one-time)".
Result<Vectors> embed_query(const AppHandle& app, const fs::path& root, const std::vector<std::string>& texts);

// embed_texts / embed_query bound to the application and a copy of the data root.
EmbedFn index_embedder(const AppHandle& app, const fs::path& root);
EmbedFn query_embedder(const AppHandle& app, const fs::path& root);

// Waits until the server answers GET /health with 2xx, probing every 500 ms with a 2-second
// limit. Workspace "embedding server did not become ready in time" after `limit` (the state's
// Embedder::ready_limit, 120 seconds unless set); "embed server exited during startup ({})" with
// the exit status as text when the child ends first (it is then reaped).
Status wait_embed_ready(platform::Child& child, std::uint16_t port, std::chrono::milliseconds limit);

// The runtime the embedding server starts from, chosen as the chat engine's is (the Vulkan one
// on a machine with a usable GPU, else the CPU one; runtime/choice.hpp) and provisioned when
// missing, with its progress texts written to the log under "rag". The server itself starts
// through runtime::start_server, as the engine's does: a Vulkan server that exits while it starts
// or does not become ready in time is followed by one start on the CPU runtime, the note in the
// log, and one that did not become ready is not tried again until the process ends.
Result<runtime::RuntimeChoice> provision_embed_runtime(const fs::path& root);

// The own server's arguments after the executable: the model, embedding mode, the port, a
// context of 4096 tokens and batches as large (so every input that fits the context embeds),
// loopback only, every layer on the GPU.
std::vector<std::string> server_arguments(const std::string& model_path, std::uint16_t port);

}  // namespace quor_lib::ragstore::embed
