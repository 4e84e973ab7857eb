#include "ragstore/retrieve/retrieve.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"
#include "ragstore/embed/embedder.hpp"
#include "ragstore/graph/expand.hpp"
#include "ragstore/index/db.hpp"
#include "ragstore/index/vectors.hpp"
#include "shell/log.hpp"

namespace quor_lib::ragstore::retrieve {

namespace {

namespace fs = std::filesystem;

using index::ChunkHit;

std::optional<std::uint32_t> min_page(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

std::optional<std::uint32_t> max_page(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
    if (a && b) return std::max(*a, *b);
    return a ? a : b;
}

// The walk over the hits, nearest first: hits of other documents are skipped, a hit that
// directly follows the last kept hit of the same document is merged into it, and the walk
// stops once 24 hits are kept.
std::vector<ChunkHit> walk(std::vector<ChunkHit> hits, const std::set<std::string>& workspace) {
    std::vector<ChunkHit> kept;
    for (ChunkHit& hit : hits) {
        if (workspace.count(hit.file_sha) == 0) continue;
        if (!kept.empty()) {
            ChunkHit& last = kept.back();
            if (last.file_sha == hit.file_sha && std::uint64_t(last.seq) + 1 == hit.seq) {
                last.text += '\n';
                last.text += hit.text;
                last.distance = std::min(last.distance, hit.distance);
                last.page_start = min_page(last.page_start, hit.page_start);
                last.page_end = max_page(last.page_end, hit.page_end);
                continue;
            }
        }
        kept.push_back(std::move(hit));
        if (kept.size() == kMaxKept) break;
    }
    return kept;
}

// The index connection of a chat turn, kept from one turn to the next. A connection opened for
// one search starts with nothing of the file mapped or cached: on a large index that costs more
// than the search itself (every page it reaches is faulted in anew and every vector BLOB's
// page chain walked from cold). One idle connection is kept; a turn takes it when it still
// names the file at the index's path (a quarantined or replaced file is never read through an
// old connection) and gives it back when it ends. Turns running at the same time open their
// own. The kept connection never deletes the index's log files when it closes (they may by
// then belong to a newer file at the same path).
class TurnConnections {
public:
    Result<index::Connection> take(const fs::path& data_root) {
        QUOR_TRY(fs::path path, index::index_db_path(data_root));
        auto id = platform::file_id(path);
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (idle_ && id.ok() && idle_->path == path && idle_->device == id->device && idle_->inode == id->inode) {
                index::Connection conn = std::move(idle_->conn);
                idle_.reset();
                return conn;
            }
            idle_.reset();
        }
        QUOR_TRY(index::Connection conn, index::connect_index(data_root));
        int persist = 1;
        (void)sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        // The search reads vectors spread over a large file: mapped pages are reached without
        // a read call each. A refusal only costs speed.
        (void)conn.exec("PRAGMA mmap_size = 2147418112");
        return conn;
    }

    // Keeps the connection for the next turn when none is kept, as the file it was opened on.
    void give_back(const fs::path& data_root, index::Connection conn) {
        auto path = index::index_db_path(data_root);
        if (!path.ok()) return;
        auto id = platform::file_id(*path);
        if (!id.ok()) return;
        std::lock_guard<std::mutex> lock(mu_);
        if (idle_) return;
        idle_.emplace(Idle{std::move(conn), *path, id->device, id->inode});
    }

private:
    struct Idle {
        index::Connection conn;
        fs::path path;
        std::uint64_t device;
        std::uint64_t inode;
    };
    std::mutex mu_;
    std::optional<Idle> idle_;
};

TurnConnections& turn_connections() {
    static TurnConnections* kept = new TurnConnections();  // never destroyed: turns may run at exit
    return *kept;
}

std::optional<std::int32_t> page_of(std::optional<std::uint32_t> page) {
    if (!page) return std::nullopt;
    return static_cast<std::int32_t>(*page);
}

}  // namespace

void push_source(std::string& context, std::vector<Source>& sources, std::set<std::int64_t>& used,
                 const std::string& sha, const std::string& name, const std::string& heading_path, float distance,
                 std::int64_t chunk_id, std::uint32_t seq, const std::string& text,
                 std::optional<std::uint32_t> page_start, std::optional<std::uint32_t> page_end, std::size_t budget) {
    if (!used.insert(chunk_id).second) return;
    std::size_t len = context.size();
    if (len >= budget) return;
    std::string label = heading_path.empty() ? name : name + " › " + heading_path;
    context += "[source: ";
    context += label;
    context += "]\n";
    context += text::take_chars(text, budget - len);
    context += "\n\n";

    Source s;
    s.doc_id = sha;
    s.doc_name = std::move(label);
    s.chunk_index = static_cast<std::int32_t>(seq);  // kGraphSeq reads as -1
    s.score = 1.0F / (1.0F + distance);
    s.excerpt = text::take_chars(text, kExcerptChars);
    s.page_start = page_of(page_start);
    s.page_end = page_of(page_end);
    s.file_name = name;
    sources.push_back(std::move(s));
}

RetrievedContext assemble(const std::vector<Excerpt>& excerpts, std::size_t budget) {
    RetrievedContext out;
    std::set<std::int64_t> used;
    budget = std::min(budget, kContextBudget);
    for (const Excerpt& e : excerpts) {
        push_source(out.context, out.sources, used, e.sha, e.name, e.heading_path, e.distance, e.chunk_id, e.seq,
                    e.text, e.page_start, e.page_end, budget);
    }
    out.excerpts = excerpts;
    return out;
}

namespace {

// The turn past the connection: the plan, the embedding, the search, the walk, the graph and
// the context.
Result<std::optional<RetrievedContext>> search(const AppHandle& app, index::Connection& conn,
                                               const std::set<std::string>& workspace, const std::string& refs_json,
                                               const std::string& query, const EmbedTexts& embed) {
    using Absent = std::optional<RetrievedContext>;
    // Where the workspace's vectors lie is worked out before the embedding server is asked:
    // a workspace without any stored vector answers absent without it.
    QUOR_TRY(index::SearchPlan plan, index::plan_search_in(conn, refs_json));
    if (plan.way == index::SearchPlan::Way::Nothing) return Absent();

    auto vectors = embed({query});
    if (!vectors.ok()) {
        log::warn("rag", "retrieval unavailable: {}", vectors.error().to_string());
        return Absent();
    }
    if (vectors->empty()) return Absent();
    const std::vector<float>& q = vectors->front();
    embed::touch_embedder(app);

    QUOR_TRY(std::vector<ChunkHit> hits, index::knn_planned(conn, plan, q, kSearchK));
    std::vector<ChunkHit> kept = walk(std::move(hits), workspace);
    if (kept.empty()) return Absent();

    std::vector<std::int64_t> seeds;
    for (const ChunkHit& h : kept) seeds.push_back(h.chunk_id);
    QUOR_TRY(std::vector<graph::ExpansionRow> related, graph::expand_with_graph(conn, workspace, seeds));

    std::vector<Excerpt> excerpts;
    for (ChunkHit& h : kept) {
        excerpts.push_back({std::move(h.file_sha), std::move(h.file_name), std::move(h.heading_path), h.distance,
                            h.chunk_id, h.seq, std::move(h.text), h.page_start, h.page_end});
    }
    for (graph::ExpansionRow& r : related) {
        excerpts.push_back({std::move(r.file_sha), std::move(r.file_name), std::move(r.heading_path), kGraphDistance,
                            r.chunk_id, kGraphSeq, std::move(r.text), std::nullopt, std::nullopt});
    }
    RetrievedContext out = assemble(excerpts, kContextBudget);
    if (out.context.empty()) return Absent();
    return Absent(std::move(out));
}

}  // namespace

Result<std::optional<RetrievedContext>> retrieve(const AppHandle& app, const std::filesystem::path& root,
                                                 const workspaces::Workspace& w, const std::string& query,
                                                 const EmbedTexts& embed) {
    using Absent = std::optional<RetrievedContext>;
    if (!w.rag_on || w.file_refs.empty()) return Absent();

    // Documents are stored under their lower-case sha, the references' key; a reference written
    // in capitals names the same document.
    std::set<std::string> workspace;
    json::Json refs = json::Json::array();
    for (const ids::Digest& ref : w.file_refs) {
        refs.push_back(ref.key());
        workspace.insert(ref.key());
    }
    std::string refs_json = json::dump_compact(refs);

    QUOR_TRY(index::Connection conn, turn_connections().take(root));
    auto found = search(app, conn, workspace, refs_json, query, embed);
    // A connection that met an error is not kept.
    if (found.ok()) turn_connections().give_back(root, std::move(conn));
    return found;
}

}  // namespace quor_lib::ragstore::retrieve
