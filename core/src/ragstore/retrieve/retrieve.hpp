// Retrieval for one chat turn: the excerpts of a workspace's documents nearest to the turn's
// question, widened through the entity graph, as one context text for the prompt and the
// sources the reply cites. Runs on the turn's thread with an index connection that no other
// turn uses at the same time (kept from one turn to the next, see retrieve.cpp) and takes no
// lock of its own besides the one that hands that connection over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "shell/app.hpp"
#include "workspaces/store.hpp"

namespace quor_lib::ragstore::retrieve {

inline constexpr std::uint32_t kSearchK = 96;
inline constexpr std::size_t kMaxKept = 24;
inline constexpr float kGraphDistance = 0.1F;
inline constexpr std::uint32_t kGraphSeq = 0xFFFFFFFFU;  // a chunk index of -1 in its source
inline constexpr std::size_t kContextBudget = 8000;      // bytes of context already built
inline constexpr std::size_t kExcerptChars = 240;

// One excerpt block's document and place, as a reply cites it.
struct Source {
    std::string doc_id;    // the document's sha
    std::string doc_name;  // its name, and " › {heading path}" when the chunk has one
    std::int32_t chunk_index = 0;
    float score = 0.0F;
    std::string excerpt;
    std::optional<std::int32_t> page_start;
    std::optional<std::int32_t> page_end;
    std::optional<std::string> file_name;

    bool operator==(const Source&) const = default;
};

// One chunk retrieval chose for a turn, whole, before the budget cut it: a kept hit (merged
// with the hits that followed it) or a chunk related through the graph (seq kGraphSeq, no pages).
struct Excerpt {
    std::string sha;
    std::string name;
    std::string heading_path;
    float distance = 0.0F;
    std::int64_t chunk_id = 0;
    std::uint32_t seq = 0;
    std::string text;
    std::optional<std::uint32_t> page_start;
    std::optional<std::uint32_t> page_end;

    bool operator==(const Excerpt&) const = default;
};

// The excerpt blocks for the prompt and one source per block, in block order, with the chunks
// they were cut from (so that a smaller budget can be applied afterwards, see assemble).
struct RetrievedContext {
    std::string context;
    std::vector<Source> sources;
    std::vector<Excerpt> excerpts;

    bool operator==(const RetrievedContext&) const = default;
};

// Embeds the texts, one vector each in order. The application's is the embedding service's
// (embed::embed_query bound to the application handle and the data root); tests pass a
// deterministic one. Called on the turn's thread.
using EmbedTexts = std::function<Result<std::vector<std::vector<float>>>(const std::vector<std::string>&)>;

// Retrieval for `query` in workspace `w`. Absent when retrieval is off, no document is
// attached, none of them has a stored vector, the embedding fails (warned as "retrieval
// unavailable: ...") or answers no vector, or nothing is found. Only the workspace's documents
// (its references compared lower-cased) are searched: the 96 nearest of their chunks, walked
// into at most 24 kept hits (a hit directly following the last kept one of its document is
// merged into it), then up to 8 chunks related through the graph. Records the embedding
// server's use when a vector came. Errors are the index database's and the graph's. `root` is
// the data root whose index is searched.
Result<std::optional<RetrievedContext>> retrieve(const AppHandle& app, const std::filesystem::path& root,
                                                 const workspaces::Workspace& w, const std::string& query,
                                                 const EmbedTexts& embed);

// Adds one chunk: nothing when its id is in `used` (it is recorded there) or the context holds
// `budget` bytes or more; otherwise the block "[source: {label}]\n{text}\n\n" with the text cut
// to `budget` - (context bytes) characters, and its source (score 1/(1+distance), the first 240
// characters of the whole text, chunk index -1 for seq kGraphSeq).
// `budget` is that limit (kContextBudget unless a smaller one is given).
void push_source(std::string& context, std::vector<Source>& sources, std::set<std::int64_t>& used,
                 const std::string& sha, const std::string& name, const std::string& heading_path, float distance,
                 std::int64_t chunk_id, std::uint32_t seq, const std::string& text,
                 std::optional<std::uint32_t> page_start, std::optional<std::uint32_t> page_end,
                 std::size_t budget = kContextBudget);

// The context and sources of the excerpts, in order, under a budget of `budget` bytes (at
// most kContextBudget) as push_source applies it; the excerpts are kept whole beside them.
// Retrieval's own result is assemble(excerpts, kContextBudget). A budget of 0 gives an empty
// context and no sources.
RetrievedContext assemble(const std::vector<Excerpt>& excerpts, std::size_t budget);

}  // namespace quor_lib::ragstore::retrieve
