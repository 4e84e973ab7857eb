// The entity graph of the document index: the deep-indexing pass that asks the held chat engine
// for the entities and relations of a document's chunks, three chunks at a time, and stores them
// as nodes, edges and mentions; the removal of a document's graph rows. The expansion that reads
// the graph at chat time is in expand.hpp. Logs under "rag".
//
// Everything runs on the caller's thread with the caller's connection. The pass reads the
// shared `runtime::Llm` once, under its own lock, and never starts an engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "ops/ops.hpp"
#include "ragstore/graph/expand.hpp"
#include "ragstore/index/sqlite.hpp"
#include "runtime/llm.hpp"
#include "shell/app.hpp"

namespace quor_lib::ragstore::graph {

inline constexpr std::size_t kChunksPerBatch = 3;
inline constexpr std::size_t kMaxBatchBytes = 6000;
inline constexpr std::size_t kMaxNameBytes = 80;
inline constexpr long kChatTimeoutMs = 90'000;
inline constexpr const char* kNoEngine = "deep indexing needs the chat engine running \u2014 load a model first";
inline constexpr const char* kRetrySuffix = "\n\nReturn ONLY the JSON object.";
// The system message of every extraction request.
extern const char* const kExtractionPrompt;

struct ExtractedEntity {
    std::string name;
    std::string kind;
    bool operator==(const ExtractedEntity&) const = default;
};

struct ExtractedRelation {
    std::string src;
    std::string rel;
    std::string dst;
    bool operator==(const ExtractedRelation&) const = default;
};

// What one reply of the engine holds.
struct Extraction {
    std::vector<ExtractedEntity> entities;
    std::vector<ExtractedRelation> relations;
    bool operator==(const Extraction&) const = default;
};

// Where the pass sends its requests: copied from the held engine once per pass.
struct ChatTarget {
    runtime::Backend backend = runtime::Backend::Metal;  // Metal: llama-server's OpenAI-style endpoint
    std::string endpoint;
    std::string model;
};

// The target of the engine `runtime::Llm` holds now, or Workspace kNoEngine.
Result<ChatTarget> held_chat_target(const AppHandle& app);

// Sends the prompt and `text` to the target at temperature 0 with a 90-second limit and answers
// the reply's text unchanged. Workspace "graph chat: {}" for a transport failure, a status of 400
// or more or a body that is not JSON; "graph chat: empty reply" when the content is missing.
Result<std::string> extract_graph_chat(const ChatTarget& target, const std::string& text);

// Strips blanks and a ``` / ```json fence, decodes the text from the first "{" to the last "}".
// Workspace "graph json: no object in reply", or "graph json: {}" with the decoder's text.
Result<Extraction> parse_graph_reply(std::string_view reply);

// The name trimmed of white space and lower-cased by the Unicode rules.
std::string normalise_name(std::string_view name);

// The concatenated "text\n" of the chunks, cut to the longest prefix of at most 6000 bytes that
// ends on a character boundary.
std::string batch_text(const std::vector<std::string>& texts);

// Stores "graph_skipped" in meta as decimal text; a failure is the SQLite error itself.
Status write_graph_skipped(index::Connection& conn, std::uint64_t skipped);

// The graph pass over the document's chunks, in batches of 3, reporting progress on the
// operation "idx:{sha}" (which the caller has begun and ends). A batch whose request fails, or
// whose reply does not parse twice, is skipped. Cancelled between batches: graph status
// "pending" with "cancelled" and no error. Errors: Workspace kNoEngine (nothing written),
// "graph chunks: {}", "node insert: {}", "node id: {}", and, when the document had chunks and
// not one batch could be read, "graph pass: the chat engine gave no usable reply ({} batches
// skipped)". `root` is the data root whose document list a cancelled pass pushes to the page.
Status build_file_graph(const AppHandle& app, const std::filesystem::path& root, index::Connection& conn,
                        const std::string& sha, const ops::CancelToken& cancel);

// Deletes the mentions and edges of the document's stored chunks, then the nodes those mentions
// named that no other mention keeps; in one transaction. Call it before the chunks go.
Status delete_file_graph(index::Connection& conn, const std::string& sha);

}  // namespace quor_lib::ragstore::graph
