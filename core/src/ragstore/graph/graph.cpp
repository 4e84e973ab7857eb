/*
 * Builds a document's entity graph with the held chat engine and deletes it again.
 * build_file_graph reads the chunks in batches through ChunkReader, sends each batch's text to the
 * engine through Pass::ask, and hands the parsed reply to Pass::store, which writes nodes, edges
 * and mentions. Nodes are shared between documents through their normalised name, while edges and
 * mentions belong to a chunk; delete_file_graph relies on that to find what is the document's own.
 * A batch without a usable reply is counted and passed over, but a failed chunk read or node write
 * ends the pass.
 */
#include "ragstore/graph/graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"
#include "net/answer.hpp"
#include "net/http.hpp"
#include "net/settings.hpp"
#include "ragstore/index/documents.hpp"
#include "ragstore/index/errors.hpp"
#include "ragstore/index/index.hpp"
#include "runtime/llm.hpp"
#include "shell/log.hpp"

namespace quor_lib::ragstore::graph {

// The keys named here are the ones read_extraction and its helpers look up, so the prompt and the
// readers must change together. "Verbatim" matters because store links a relation only when both
// its names match entities of the same reply.
const char* const kExtractionPrompt =
    "You extract a factual graph from text. Return ONLY a JSON object of the form "
    "{\"entities\":[{\"name\":\"...\",\"kind\":\"person|org|place|concept|tech|other\"}],"
    "\"relations\":[{\"src\":\"...\",\"rel\":\"...\",\"dst\":\"...\"}]}. Names must be short canonical forms "
    "(no articles). Relations connect entity names verbatim. If nothing is extractable return "
    "{\"entities\":[],\"relations\":[]}.";

namespace {

using index::Connection;
using index::Statement;
using index::detail::with_context;

QuorError chat_failure(const std::string& cause) { return QuorError::workspace("graph chat: " + cause); }

// ---- reply records ----

std::string optional_text(const json::Object& o, const char* key) {
    // An absent key reads as empty text, so a reply that leaves out an optional field can still be
    // used.
    auto v = o.get(key);
    return v ? v->as_string() : std::string();
}

ExtractedEntity read_entity(const json::Value& v) {
    json::Object o = v.as_object("struct ExtractedEntity");
    ExtractedEntity e;
    // The name is the one required field of an entity: without it the whole reply fails to parse,
    // and ask sends its second request.
    e.name = o.required("name").as_string();
    e.kind = optional_text(o, "kind");
    return e;
}

ExtractedRelation read_relation(const json::Value& v) {
    json::Object o = v.as_object("struct ExtractedRelation");
    ExtractedRelation r;
    // Missing ends or a missing relation name come out empty here and do not fail the reply; store
    // then drops that relation alone, since an empty name matches no stored entity and an empty
    // relation does not fit.
    r.src = optional_text(o, "src");
    r.rel = optional_text(o, "rel");
    r.dst = optional_text(o, "dst");
    return r;
}

Extraction read_extraction(const json::Value& v) {
    json::Object o = v.as_object("struct Extraction");
    Extraction x;
    // Either list may be absent and then stays empty, so "{}" is a valid extraction that stores
    // nothing.
    if (auto list = o.get("entities")) {
        for (const auto& e : list->as_array()) x.entities.push_back(read_entity(e));
    }
    if (auto list = o.get("relations")) {
        for (const auto& r : list->as_array()) x.relations.push_back(read_relation(r));
    }
    return x;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// ---- graph rows ----

struct ChunkRow {
    std::int64_t id = 0;
    std::string text;
};

// The document's chunks in seq order, read a window at a time, so that a pass over a large
// document holds a few hundred of them and never all. Each window continues after the last row
// read (seq, then id, the order of the chunks' index).
class ChunkReader {
public:
    // The sha is held by reference, so the caller's string must outlive the reader.
    ChunkReader(Connection& conn, const std::string& sha) : conn_(conn), sha_(sha) {}

    // How many chunks the document has.
    Result<std::uint64_t> count() {
        auto stmt = conn_.prepare("SELECT count(*) FROM chunks WHERE file_sha=?1");
        if (!stmt.ok()) return with_context("graph chunks", stmt.error());
        Status st = stmt->bind_text(1, sha_);
        if (!st.ok()) return with_context("graph chunks", st.error());
        auto row = stmt->step();
        if (!row.ok()) return with_context("graph chunks", row.error());
        if (!*row) return std::uint64_t{0};
        auto n = stmt->uint64(0);
        if (!n.ok()) return with_context("graph chunks", n.error());
        return *n;
    }

    // The next `n` chunks in order; fewer only where the document's chunks end.
    Result<std::vector<ChunkRow>> next(std::size_t n) {
        while (ahead_.size() < n && !done_) QUOR_TRY_STATUS(fill());
        // At this point the queue holds at least `n` rows or the document has ended. Rows beyond
        // `n` stay queued for the next call, so a window can serve several batches.
        std::vector<ChunkRow> out;
        while (out.size() < n && !ahead_.empty()) {
            out.push_back(std::move(ahead_.front()));
            ahead_.pop_front();
        }
        return out;
    }

private:
    static constexpr std::int64_t kWindow = 256;

    Status fill() {
        // The position is the pair (seq, id), so rows sharing a seq are neither lost nor read
        // twice at a window's edge: after a last row of seq 255 and id 900, the next window takes
        // seq 255 with a higher id, then seq 256 on. The statement lives only within this call, so
        // the pass does not hold it while it waits for the engine or writes.
        auto stmt = conn_.prepare(
            "SELECT id, seq, text FROM chunks WHERE file_sha=?1 AND (seq > ?2 OR (seq = ?2 AND id > ?3)) "
            "ORDER BY seq, id LIMIT ?4");
        if (!stmt.ok()) return with_context("graph chunks", stmt.error());
        Status st = stmt->bind_text(1, sha_);
        if (st.ok()) st = stmt->bind_int64(2, last_seq_);
        if (st.ok()) st = stmt->bind_int64(3, last_id_);
        if (st.ok()) st = stmt->bind_int64(4, kWindow);
        if (!st.ok()) return with_context("graph chunks", st.error());
        std::int64_t read = 0;
        QUOR_TRY_STATUS(index::detail::for_each_row(*stmt, "graph chunks", "graph chunks", [&](Statement& s) -> Status {
            ChunkRow row;
            QUOR_TRY(row.id, s.int64(0));
            QUOR_TRY(last_seq_, s.int64(1));
            QUOR_TRY(row.text, s.text(2));
            // The id moves on together with last_seq_ for each row, so after the loop both
            // describe the last row read, which is where the next window starts.
            last_id_ = row.id;
            ahead_.push_back(std::move(row));
            ++read;
            return {};
        }));
        // A short window proves the end. A document of exactly 256 chunks leaves this false after
        // its first window, and only a request for more rows would find the end, through an empty
        // window.
        done_ = read < kWindow;
        return {};
    }

    Connection& conn_;
    const std::string& sha_;
    std::deque<ChunkRow> ahead_;
    std::int64_t last_seq_ = -1;  // before every seq (they start at 0)
    std::int64_t last_id_ = 0;
    bool done_ = false;
};

// Inserts the node or replaces the kind of the one with its normalised name; answers its id.
Result<std::int64_t> upsert_node(Connection& conn, const std::string& name, const std::string& kind,
                                 const std::string& norm) {
    // On a conflict only the kind is replaced, so the node keeps the spelling of the name it was
    // first stored with.
    QUOR_TRY_STATUS(index::detail::run_statement(conn,
                                                 "INSERT INTO nodes(name, kind, name_norm) VALUES (?1, ?2, ?3) "
                                                 "ON CONFLICT(name_norm) DO UPDATE SET kind=excluded.kind",
                                                 "node insert", [&](Statement& s) -> Status {
                                                     QUOR_TRY_STATUS(s.bind_text(1, name));
                                                     QUOR_TRY_STATUS(s.bind_text(2, kind));
                                                     return s.bind_text(3, norm);
                                                 }));
    std::int64_t id = 0;
    // The id is read back by name because SQLite's last insert id does not change when the upsert
    // takes its update branch.
    QUOR_TRY(bool found, index::detail::select_row(
                             conn, "SELECT id FROM nodes WHERE name_norm=?1", "node id",
                             [&](Statement& s) { return s.bind_text(1, norm); },
                             [&](Statement& s) -> Status {
                                 QUOR_TRY(id, s.int64(0));
                                 return {};
                             }));
    if (!found) return QuorError::workspace("node id: Query returned no rows");
    return id;
}

// The outcome is dropped on purpose of the call's void form: a failed edge does not fail the
// batch. The same relation stored again for the same chunk adds to its weight, so a reply that
// lists it twice leaves 2.0 on a new edge.
void insert_edge(Connection& conn, std::int64_t src, std::int64_t dst, const std::string& relation,
                 std::int64_t chunk_id) {
    (void)index::detail::run_statement(conn,
                                       "INSERT INTO edges(src, dst, relation, weight, chunk_id) "
                                       "VALUES (?1, ?2, ?3, 1.0, ?4) "
                                       "ON CONFLICT(src, dst, relation, chunk_id) DO UPDATE SET weight=weight+1",
                                       "edge insert", [&](Statement& s) -> Status {
                                           QUOR_TRY_STATUS(s.bind_int64(1, src));
                                           QUOR_TRY_STATUS(s.bind_int64(2, dst));
                                           QUOR_TRY_STATUS(s.bind_text(3, relation));
                                           return s.bind_int64(4, chunk_id);
                                       });
}

// Failures are dropped as for edges. An existing pair is ignored, which lets store pass the same
// node twice when a reply repeats an entity.
void insert_mention(Connection& conn, std::int64_t node_id, std::int64_t chunk_id) {
    (void)index::detail::run_statement(conn, "INSERT OR IGNORE INTO mentions(node_id, chunk_id) VALUES (?1, ?2)",
                                       "mention insert", [&](Statement& s) -> Status {
                                           QUOR_TRY_STATUS(s.bind_int64(1, node_id));
                                           return s.bind_int64(2, chunk_id);
                                       });
}

// The limit counts bytes, so a name in a non-Latin script reaches it with fewer characters.
bool name_fits(const std::string& s) { return !s.empty() && s.size() <= kMaxNameBytes; }

// One pass's state: the engine target, the name cache and the counters.
class Pass {
public:
    Pass(Connection& conn, ChatTarget target) : conn_(conn), target_(std::move(target)) {}

    // The reply of the batch, asked once more when the first does not parse; nothing when the
    // batch is to be skipped.
    std::optional<Extraction> ask(const std::string& text) {
        // Only a reply that does not parse is worth asking again, with the suffix added to the
        // text. A failed request is not repeated, so a batch costs at most two chat calls.
        auto reply = extract_graph_chat(target_, text);
        if (!reply.ok()) return std::nullopt;
        auto parsed = parse_graph_reply(*reply);
        if (parsed.ok()) return std::move(parsed).value();
        auto retry = extract_graph_chat(target_, text + kRetrySuffix);
        if (!retry.ok()) return std::nullopt;
        auto second = parse_graph_reply(*retry);
        if (!second.ok()) return std::nullopt;
        return std::move(second).value();
    }

    // Stores one batch's reply; only a node's upsert or id read fails it.
    Status store(const Extraction& x, const std::vector<ChunkRow>& chunks, std::size_t first, std::size_t count) {
        // Holds the entities of this reply alone, whereas cache_ spans the pass. A relation
        // therefore cannot link to a node that only an earlier batch named.
        std::vector<std::pair<std::string, std::int64_t>> batch_nodes;
        for (const auto& e : x.entities) {
            // Lookups go by the normalised form, so "Alice" and " alice " are one node. The length
            // is checked on that form too, and an entity that does not fit is left out without
            // failing the batch.
            std::string norm = normalise_name(e.name);
            if (!name_fits(norm)) continue;
            auto cached = cache_.find(norm);
            std::int64_t id = 0;
            if (cached != cache_.end()) {
                // A cached name skips the database, so within one pass the kind given at its first
                // appearance stands, even if a later batch gives another.
                id = cached->second;
            } else {
                // The stored name is trimmed but keeps its letter case; only `norm` is lowered.
                QUOR_TRY(id, upsert_node(conn_, text::trim(e.name), e.kind, norm));
                cache_.emplace(norm, id);
            }
            batch_nodes.emplace_back(std::move(norm), id);
        }
        auto batch_id = [&](const std::string& name) -> std::optional<std::int64_t> {
            std::string norm = normalise_name(name);
            // A repeated entity appears here more than once, but with the same id, so the first
            // match is enough.
            for (const auto& [n, id] : batch_nodes) {
                if (n == norm) return id;
            }
            return std::nullopt;
        };
        for (const auto& r : x.relations) {
            auto src = batch_id(r.src);
            auto dst = batch_id(r.dst);
            std::string rel = text::trim(r.rel);
            // Drops relations with an end this reply did not list as an entity, relations from a
            // node to itself (also when two spellings normalise to one name), and relation names
            // that are empty or too long.
            if (!src || !dst || *src == *dst || !name_fits(rel)) continue;
            // The engine saw the batch as one text, so the reply cannot tell which chunk a
            // relation came from. The batch's first chunk stands for it, and expand_with_graph
            // reaches that chunk through this edge.
            insert_edge(conn_, *src, *dst, rel, chunks[first].id);
        }
        // For the same reason each node is linked to each chunk of the batch: 3 nodes over 2
        // chunks give up to 6 mentions.
        for (const auto& node : batch_nodes) {
            for (std::size_t i = first; i < first + count; ++i) insert_mention(conn_, node.second, chunks[i].id);
        }
        return {};
    }

private:
    Connection& conn_;
    ChatTarget target_;
    std::unordered_map<std::string, std::int64_t> cache_;
};

}  // namespace

Result<ChatTarget> held_chat_target(const AppHandle& app) {
    // The target is a snapshot of the engine held now; build_file_graph takes it once and uses it
    // for the whole pass.
    auto held = app.state<runtime::Llm>().held();
    if (!held) return QuorError::workspace(kNoEngine);
    ChatTarget t;
    t.backend = held->backend;
    t.model = held->model_name;
    // Ollama is reached at its configured base address, any other backend on the local machine at
    // the held port, or 8080 when none is recorded.
    t.endpoint = t.backend == runtime::Backend::Ollama
                     ? net::ollama_base() + "/api/chat"
                     : fmt::format("http://127.0.0.1:{}/v1/chat/completions", held->port.value_or(8080));
    return t;
}

// An extraction reply of at most 1,200 tokens, with the engine's own fields around it.
constexpr std::size_t kMaxChatAnswerBytes = 4u << 20;

Result<std::string> extract_graph_chat(const ChatTarget& target, const std::string& text) {
    json::Json messages = json::Json::array();
    messages.push_back({{"content", kExtractionPrompt}, {"role", "system"}});
    messages.push_back({{"content", text}, {"role", "user"}});
    json::Json body = json::Json::object();
    // The two backends take different bodies: Ollama reads the temperature inside "options" and
    // streams unless told not to, while the other branch uses the OpenAI chat layout with the
    // fields at the top level.
    const bool ollama = target.backend == runtime::Backend::Ollama;
    if (ollama) {
        body["messages"] = messages;
        body["model"] = target.model;
        body["options"] = {{"temperature", 0.0}};
        body["stream"] = false;
    } else {
        body["max_tokens"] = 1200;
        body["messages"] = messages;
        body["model"] = target.model;
        body["temperature"] = 0.0;
    }
    net::Request req;
    req.method = "POST";
    req.url = target.endpoint;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json::dump_compact(body);
    req.timeout_ms = kChatTimeoutMs;
    const net::Peer peer{ollama ? "Ollama" : "the engine", ollama ? "/api/chat" : "/v1/chat/completions"};
    auto r = net::fetch_answer(req, peer, kMaxChatAnswerBytes);
    if (!r.ok()) return chat_failure(r.error().payload_text());
    // The status is tested before the body is parsed, so an error page is reported by its status
    // and not as broken JSON.
    if (r->head.status >= 400) return chat_failure("HTTP status " + net::status_text(r->head.status));
    auto parsed = net::parse_answer(r->body, peer);
    if (!parsed.ok()) return chat_failure(parsed.error().payload_text());
    json::Json& v = parsed.value();

    // Points into the parsed answer, which must stay alive until the text is copied out at the
    // end. Each level is checked before it is indexed, so an answer of another shape ends as
    // "empty reply".
    const json::Json* content = nullptr;
    if (ollama) {
        if (v.is_object() && v.contains("message") && v["message"].is_object() && v["message"].contains("content")) {
            content = &v["message"]["content"];
        }
    } else if (v.is_object() && v.contains("choices") && v["choices"].is_array() && !v["choices"].empty()) {
        const json::Json& first = v["choices"][0];
        if (first.is_object() && first.contains("message") && first["message"].is_object() &&
            first["message"].contains("content")) {
            content = &first["message"]["content"];
        }
    }
    if (content == nullptr || !content->is_string()) return chat_failure("empty reply");
    return content->get<std::string>();
}

Result<Extraction> parse_graph_reply(std::string_view reply) {
    std::string s = text::trim(reply);
    std::string_view v = s;
    // The longer fence is tested first, because a text starting with "```json" also starts with
    // the plain one.
    if (starts_with(v, "```json")) {
        v.remove_prefix(7);
    } else if (starts_with(v, "```")) {
        v.remove_prefix(3);
    }
    if (v.size() >= 3 && v.substr(v.size() - 3) == "```") v.remove_suffix(3);
    std::string body = text::trim(v);
    // Taking the first "{" to the last "}" drops any prose around the object: 'Sure:
    // {"entities":[]} done' has them at 6 and 20, so the 15 bytes between them, both included, are
    // decoded.
    auto open = body.find('{');
    auto close = body.rfind('}');
    // The order test also refuses a reply such as "} {", for which the length below would wrap
    // around.
    if (open == std::string::npos || close == std::string::npos || close <= open) {
        return QuorError::workspace("graph json: no object in reply");
    }
    auto x = json::decode_text(std::string_view(body).substr(open, close - open + 1), read_extraction);
    if (!x.ok()) return QuorError::workspace("graph json: " + x.error().payload_text());
    return std::move(x).value();
}

// This form is the key of both the nodes table and the pass's cache. A change here would stop new
// names from matching the nodes already stored.
std::string normalise_name(std::string_view name) { return text::to_lower(text::trim(name)); }

std::string batch_text(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
        out += t;
        out += '\n';
    }
    if (out.size() <= kMaxBatchBytes) return out;
    // The text is longer than the limit here, so out[cut] exists. If a three-byte character starts
    // one byte before the limit, `cut` moves back by one and the whole character is dropped,
    // leaving no broken UTF-8 at the end.
    std::size_t cut = kMaxBatchBytes;
    // Back up over continuation bytes to the start of the character byte `cut` falls in.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    return out;
}

Status write_graph_skipped(index::Connection& conn, std::uint64_t skipped) {
    // There is one row for the whole index, not one per document, so each finished pass replaces
    // the count of the one before.
    QUOR_TRY(Statement stmt, conn.prepare("INSERT INTO meta(key, value) VALUES ('graph_skipped', ?1) "
                                          "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
    QUOR_TRY_STATUS(stmt.bind_text(1, std::to_string(skipped)));
    return stmt.run();
}

Status build_file_graph(const AppHandle& app, const std::filesystem::path& root, index::Connection& conn,
                        const std::string& sha, const ops::CancelToken& cancel) {
    // Asked for first, so that without a held engine the call fails before it reads a chunk or
    // writes anything.
    QUOR_TRY(ChatTarget target, held_chat_target(app));
    ChunkReader reader(conn, sha);
    QUOR_TRY(const std::uint64_t total, reader.count());
    ops::Ops& ops = app.state<ops::Ops>();
    const std::string op_id = "idx:" + sha;
    Pass pass(conn, std::move(target));
    std::uint64_t ok = 0;
    std::uint64_t skipped = 0;
    // `first` counts chunks and `b` batches; skipped batches advance both, so the progress
    // position moves on regardless of the outcome.
    for (std::uint64_t first = 0, b = 0; first < total; first += kChunksPerBatch, ++b) {
        // Checked between batches only, so a chat request already under way is finished first.
        // What earlier batches stored stays in place, the document goes back to "pending", and the
        // skipped count is not written.
        if (ops::is_cancelled(cancel)) {
            return index::set_graph_status(index::files_changed(app, root), conn, sha, "pending", "cancelled");
        }
        const auto position = static_cast<std::uint64_t>(kChunksPerBatch * b);
        ops.progress(app, op_id, position, total, fmt::format("deep indexing {}/{} chunks", position, total));
        QUOR_TRY(std::vector<ChunkRow> chunks,
                 reader.next(static_cast<std::size_t>(std::min<std::uint64_t>(kChunksPerBatch, total - first))));
        // The total was counted before the loop, so if chunks have gone since then the reader runs
        // dry early and the pass ends here.
        if (chunks.empty()) break;
        std::vector<std::string> texts;
        for (const ChunkRow& c : chunks) texts.push_back(c.text);
        auto reply = pass.ask(batch_text(texts));
        if (!reply) {
            ++skipped;
            // The reader has already moved past these chunks, so this pass does not return to
            // them.
            continue;
        }
        QUOR_TRY_STATUS(pass.store(*reply, chunks, 0, chunks.size()));
        ++ok;
    }
    (void)write_graph_skipped(conn, skipped);
    log::info("rag", "graph pass {}: {} batches ok, {} skipped", sha, ok, skipped);
    // A pass that read nothing built no graph: the document must not be shown as enriched.
    if (ok == 0 && skipped > 0) {
        return QuorError::workspace(fmt::format("graph pass: the chat engine gave no usable reply ({} {} skipped)",
                                                skipped, skipped == 1 ? "batch" : "batches"));
    }
    return {};
}

Status delete_file_graph(index::Connection& conn, const std::string& sha) {
    // Only nodes this document's chunks mention are candidates, so a node that another pass
    // has just stored, and not yet linked to its chunk, is never touched. Deleting a node takes
    // its remaining mentions and edges with it (foreign-key cascade).
    constexpr const char* kFileChunks = "(SELECT id FROM chunks WHERE file_sha=?1)";
    // The order matters: nodes are found through the document's mentions, so the mentions must go
    // last, or no node would be found. A node mentioned by this document's chunk 1 and another
    // document's chunk 9 is kept and loses only its mention in chunk 1.
    const std::string steps[] = {
        fmt::format("DELETE FROM edges WHERE chunk_id IN {0}", kFileChunks),
        fmt::format("DELETE FROM nodes WHERE id IN (SELECT node_id FROM mentions WHERE chunk_id IN {0}) "
                    "AND NOT EXISTS (SELECT 1 FROM mentions m WHERE m.node_id = nodes.id AND m.chunk_id NOT IN {0})",
                    kFileChunks),
        fmt::format("DELETE FROM mentions WHERE chunk_id IN {0}", kFileChunks),
    };
    // A savepoint works both inside a transaction the caller has open and on its own, and makes
    // the three deletions take effect together or not at all.
    QUOR_TRY_STATUS(conn.exec("SAVEPOINT file_graph"));
    for (const auto& sql : steps) {
        Status st =
            index::detail::run_statement(conn, sql, "graph delete", [&](Statement& s) { return s.bind_text(1, sha); });
        // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE must follow it.
        // Their own outcome is ignored so that the caller gets the error that stopped the
        // deletion.
        if (!st.ok()) {
            (void)conn.exec("ROLLBACK TO file_graph; RELEASE file_graph");
            return st;
        }
    }
    return conn.exec("RELEASE file_graph");
}

}  // namespace quor_lib::ragstore::graph
