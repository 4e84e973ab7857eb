#include "ragstore/pipeline/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "hardware/detect.hpp"
#include "ops/ops.hpp"
#include "platform/fs.hpp"
#include "platform/opened_file.hpp"
#include "platform/thread.hpp"
#include "ragstore/extract/extract.hpp"
#include "ragstore/extract/formats.hpp"
#include "ragstore/files/files.hpp"
#include "ragstore/graph/graph.hpp"
#include "ragstore/index/errors.hpp"
#include "ragstore/index/index.hpp"
#include "ragstore/index/vectors.hpp"
#include "shell/log.hpp"

namespace quor_lib::ragstore::index {

// The runs drive the storage of the index.
using namespace index;

namespace {

using Clock = std::chrono::steady_clock;
using index::detail::with_context;

std::uint64_t micros_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

std::string op_id(const std::string& sha) { return "idx:" + sha; }

QuorError not_in_library(const std::string& sha) { return QuorError::workspace("file " + sha + " not in library"); }

// The document list of one run reaches the page as few snapshots: a status change only marks
// the list as changed, and the run sends it before it waits (extraction, embedding, the graph
// pass) and when it ends, so the page sees every state it would wait in and the final one.
class Snapshots {
public:
    explicit Snapshots(ChangeNotice emit) : emit_(std::move(emit)) {}
    Snapshots(const Snapshots&) = delete;
    Snapshots& operator=(const Snapshots&) = delete;
    ~Snapshots() { flush(); }

    // The notice the status updates call: it marks the list as changed.
    ChangeNotice notice() const {
        return [pending = pending_]() { *pending = true; };
    }
    // Sends the list when something changed since it was last sent.
    void flush() {
        if (!*pending_) return;
        *pending_ = false;
        emit_();
    }

private:
    ChangeNotice emit_;
    std::shared_ptr<bool> pending_ = std::make_shared<bool>(false);
};

// One claimed run or upgrade of a document: its connection, row, operation and cancel flag.
struct Claim {
    const AppHandle& app;
    const fs::path& root;
    Connection& conn;
    IndexedFile file;
    ops::CancelToken cancel;
    Snapshots& snapshots;
    ChangeNotice changed = snapshots.notice();

    bool cancelled() const { return ops::is_cancelled(cancel); }
    Status status(const std::string& s, const std::optional<std::string>& error = std::nullopt) {
        return set_index_status(changed, conn, file.sha256, s, error);
    }
    Status graph(const std::string& s, const std::optional<std::string>& error = std::nullopt) {
        return set_graph_status(changed, conn, file.sha256, s, error);
    }
    void detail(const std::string& text) { app.state<ops::Ops>().detail(app, op_id(file.sha256), text); }
};

bool is_running(const AppHandle& app, const std::string& id) {
    for (const auto& op : app.state<ops::Ops>().snapshot()) {
        if (op.id == id && op.state == ops::OpState::Running) return true;
    }
    return false;
}

// Opens the index, reads the row and begins "idx:{sha}" with the label; the row must exist.
struct Opened {
    Connection conn;
    IndexedFile file;
    ops::CancelToken cancel;
};

// A run's commits (one per embedded batch, and its status groups) go to the write-ahead log
// without waiting for the disk: the log is synced when it is checkpointed, and by the next
// commit of a connection that waits (every other one). A power cut can lose the run's last
// commits but never leaves a torn one: the index comes back as it was after an earlier commit of
// the run, with the document in a working state that the next start settles as interrupted, or
// as not yet indexed; the document is never shown indexed without its vectors. Without a
// write-ahead log (a file system that refuses one) every commit keeps waiting for the disk.
Status run_commits_unsynced(Connection& conn) {
    auto mode = conn.prepare("PRAGMA journal_mode");
    if (!mode.ok()) return with_context("journal mode", mode.error());
    QUOR_TRY(bool row, mode->step());
    if (!row) return {};
    QUOR_TRY(std::string name, mode->text(0));
    if (name != "wal") return {};
    Status st = conn.exec("PRAGMA synchronous = NORMAL");
    if (!st.ok()) return with_context("synchronous mode", st.error());
    return {};
}

// sqlite-vec keeps the vectors in blobs of 1,024 (3 MiB at 768 floats), and each vector it
// stores opens the newest blob afresh and follows its chain of pages up to the vector's slot.
// SQLite's default page cache (2 MiB) cannot hold that chain, so every insert read it again from
// the file; the run's connection keeps up to 16 MiB of pages, which holds it from the second
// insert on.
Status run_page_cache(Connection& conn) {
    Status st = conn.exec("PRAGMA cache_size = -16384");
    if (!st.ok()) return with_context("page cache", st.error());
    return {};
}

Result<Opened> open_and_claim(const AppHandle& app, const fs::path& root, const std::string& sha, const char* label,
                              bool (*precheck_ok)(const IndexedFile&) = nullptr, const char* precheck_error = nullptr) {
    QUOR_TRY(Connection conn, connect_index(root));
    QUOR_TRY_STATUS(run_commits_unsynced(conn));
    QUOR_TRY_STATUS(run_page_cache(conn));
    QUOR_TRY(std::optional<IndexedFile> file, get_file(conn, sha));
    if (!file) return not_in_library(sha);
    if (precheck_ok != nullptr) {
        // A run under way has reset the chunk count: its refusal comes first.
        if (is_running(app, op_id(sha))) return QuorError::workspace(kAlreadyRunning);
        if (!precheck_ok(*file)) return QuorError::workspace(precheck_error);
    }
    auto cancel = app.state<ops::Ops>().begin(app, op_id(sha), ops::OpKind::Index, std::string(label) + file->name,
                                              true, std::nullopt);
    if (!cancel) return QuorError::workspace(kAlreadyRunning);
    return Opened{std::move(conn), std::move(*file), std::move(*cancel)};
}

// Runs the claimed work and ends the operation: failed with the error's display text, cancelled
// when the flag is set, done otherwise. A fault ends it as failed and goes on up.
template <class F>
Status end_claim(const AppHandle& app, const std::string& sha, const ops::CancelToken& cancel, F&& work) {
    ops::Ops& ops = app.state<ops::Ops>();
    Status st;
    try {
        st = work();
    } catch (const std::exception& e) {
        ops.failed(app, op_id(sha), e.what());
        throw;
    } catch (...) {
        ops.failed(app, op_id(sha), "indexing stopped by an unexpected fault");
        throw;
    }
    if (!st.ok()) {
        ops.failed(app, op_id(sha), st.error().to_string());
    } else if (ops::is_cancelled(cancel)) {
        ops.cancelled(app, op_id(sha));
    } else {
        ops.done(app, op_id(sha));
    }
    return st;
}

Status run_sql(Connection& conn, const char* sql, const char* context, const std::string& sha) {
    return detail::run_statement(conn, sql, context, [&](Statement& s) { return s.bind_text(1, sha); });
}

// The document's chunks, vectors and the graph rows they carry.
Status clear_document(Connection& conn, const std::string& sha) {
    QUOR_TRY_STATUS(graph::delete_file_graph(conn, sha));
    return delete_file_chunks(conn, sha);
}

// Runs `work` in one transaction that is committed whatever `work` answers: the statements
// that succeeded stay, as they would one at a time (a failed statement undoes itself), and
// reach the disk with one commit; other connections see them together. The transaction takes
// the write lock first, so it waits out another writer up to the busy time-out.
template <class F>
Status grouped(Connection& conn, F&& work) {
    Status st = conn.exec("BEGIN IMMEDIATE");
    if (!st.ok()) return with_context("index status", st.error());
    Status done = work();
    Status committed = conn.exec("COMMIT");
    if (!committed.ok()) {
        (void)conn.exec("ROLLBACK");
        if (done.ok()) return with_context("index status", committed.error());
    }
    return done;
}

Status record_embed_model(Connection& conn) {
    Status meta = write_embed_model(conn, kEmbedModelName);
    if (!meta.ok()) return with_context("meta write", meta.error());
    return {};
}

// Whether a chunk of `tokens` estimated tokens closes the batch that holds `held` chunks of
// `batch_tokens` and starts the next one: a batch holds at least one chunk and, beyond that, no
// more than kBatchTokens. The sum is taken in 32 bits, as the estimates are.
bool closes_batch(std::size_t held, std::uint32_t batch_tokens, std::uint32_t tokens) {
    return held > 0 && static_cast<std::uint32_t>(batch_tokens + tokens) > kBatchTokens;
}

// Stores one embedded batch, each chunk with its vector, in one transaction: the batch is stored
// whole or not at all, and its writes reach the disk once. A failure to begin or to commit is
// worded as a chunk insert's.
Status store_batch(Connection& conn, ChunkWriter& writer, const std::string& sha,
                   const std::vector<chunk::Chunk>& batch, const std::vector<std::vector<float>>& vectors) {
    // IMMEDIATE takes the write lock first (waiting out another writer up to the busy
    // time-out), so the transaction never has to upgrade a read lock.
    Status st = conn.exec("BEGIN IMMEDIATE");
    if (!st.ok()) return with_context("chunk insert", st.error());
    st = [&]() -> Status {
        for (std::size_t k = 0; k < batch.size(); ++k) {
            const chunk::Chunk& ch = batch[k];
            QUOR_TRY(std::int64_t id, writer.insert_chunk(sha, ch.seq, ch.text, ch.heading_path, ch.token_est,
                                                          ch.page_start, ch.page_end));
            QUOR_TRY_STATUS(writer.insert_vector(id, vectors[k]));
        }
        Status committed = conn.exec("COMMIT");
        if (!committed.ok()) return with_context("chunk insert", committed.error());
        return {};
    }();
    if (!st.ok()) (void)conn.exec("ROLLBACK");
    return st;
}

// Stores a run's batches on a thread of its own, one at a time and in order, while the run's
// thread goes on to embed the next batch. The run's connection passes to that thread with each
// batch and back when the run waits for it: the two never use it at the same time. Destroying it
// waits for the batch under way.
class BatchWriter {
public:
    explicit BatchWriter(RunTimings* timings) : timings_(timings), thread_([this] { loop(); }) {}
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;
    ~BatchWriter() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            closing_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Hands a batch's storing over; the batch before it must have been waited for.
    void store(std::function<Status()> job) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            job_ = std::move(job);
            busy_ = true;
        }
        cv_.notify_all();
    }

    // Waits until the batch handed over is stored; its outcome (ok when there was none). The
    // time waited counts as the writes the run waited for, the rest of the storing as hidden.
    Status wait() {
        const auto start = Clock::now();
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !busy_; });
        if (timings_ && took_us_ > 0) {
            const std::uint64_t waited = std::min(micros_since(start), took_us_);
            timings_->store_us += waited;
            timings_->store_hidden_us += took_us_ - waited;
        }
        took_us_ = 0;
        return std::exchange(outcome_, Status());
    }

private:
    void loop() {
        // The run hands a batch over and goes straight on to its next embedding call. Woken as
        // ordinary work, this thread took the run's CPU from it at each hand-over (about 0.2 ms
        // a batch under load); as batch work it runs on a free CPU or at the scheduler's next
        // turn instead.
        platform::run_as_batch_work();
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return closing_ || job_; });
            if (!job_) return;
            std::function<Status()> job = std::move(job_);
            job_ = nullptr;
            lock.unlock();
            const auto start = Clock::now();
            Status st;
            try {
                st = job();
            } catch (const std::exception& e) {
                st = QuorError::workspace(std::string("chunk insert: ") + e.what());
            }
            const std::uint64_t took = micros_since(start);
            lock.lock();
            outcome_ = std::move(st);
            took_us_ = took;
            busy_ = false;
            cv_.notify_all();
        }
    }

    RunTimings* timings_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<Status()> job_;
    bool busy_ = false;
    bool closing_ = false;
    Status outcome_;
    std::uint64_t took_us_ = 0;
    std::thread thread_;  // last: started once the rest is set up
};

// The body of a run from its first cancel check (the operation is claimed).
Status index_claimed(Claim& c, const IndexHooks& hooks) {
    const std::string& sha = c.file.sha256;
    ops::Ops& ops = c.app.state<ops::Ops>();
    if (c.cancelled()) return {};
    bool extracted = false;
    QUOR_TRY_STATUS(grouped(c.conn, [&]() -> Status {
        QUOR_TRY_STATUS(c.status("imported"));
        QUOR_TRY_STATUS(run_sql(c.conn,
                                "UPDATE files SET index_tier='none', graph_status='none', total_chunks=0, "
                                "bad_chunks=0, embed_ms=0, error=NULL WHERE sha256=?1",
                                "chunk reset", sha));
        c.changed();
        QUOR_TRY_STATUS(clear_document(c.conn, sha));
        // The row may have been extracted since it was read: read its state now.
        QUOR_TRY(std::optional<IndexedFile> now, get_file(c.conn, sha));
        if (!now) return not_in_library(sha);
        extracted = now->extract_status == "ok";
        return {};
    }));
    if (!extracted) {
        c.snapshots.flush();
        QUOR_TRY_STATUS(extract::extract_file_text(c.app, c.root, c.conn, sha));
    }

    QUOR_TRY(fs::path dir, files::file_dir(c.root, ids::Digest(sha)));
    auto unreadable = [](const QuorError& e) {
        return QuorError::workspace("extracted.txt unreadable: " + e.payload_text());
    };
    // The text is read twice through one descriptor, so both readings see the same file: once
    // to learn whether it holds more than white space and how many chunks it makes (the
    // progress counts against that from the first batch), then to cut, embed and store the
    // chunks batch by batch. Neither reading holds the whole text or all of its chunks. A text
    // past the limit every extraction keeps is none that extraction wrote: it is refused.
    auto opened = platform::OpenedFile::open(dir / extract::kExtractedFile, extract::kMaxExtractedBytes);
    if (!opened.ok()) return unreadable(opened.error());
    const platform::OpenedFile& file = *opened;
    const std::size_t piece = std::max<std::size_t>(hooks.read_piece, 1);

    auto chunk_start = Clock::now();
    bool blank = true;
    std::uint64_t n = 0;
    {
        chunk::Chunker counter;
        Status read = file.read_pieces(piece, [&](std::string_view s) {
            counter.add_text(s);
            if (counter.has_chunks()) n += counter.take().size();
            return true;
        });
        if (!read.ok()) return unreadable(read.error());
        counter.finish();
        n += counter.take().size();
        blank = !counter.saw_text();
    }
    if (hooks.timings) hooks.timings->chunk_us += micros_since(chunk_start);
    if (blank) {
        QUOR_TRY_STATUS(c.status("extract_failed", std::string(kNoTextNote)));
        return QuorError::workspace("extraction produced no text");
    }
    if (c.cancelled()) return {};
    const std::uint64_t total = std::max<std::uint64_t>(n, 1);

    QUOR_TRY_STATUS(grouped(c.conn, [&]() -> Status {
        QUOR_TRY_STATUS(c.status("extracted"));
        return c.status("embedding");
    }));
    c.snapshots.flush();
    const auto timer = Clock::now();
    std::uint64_t embedded = 0;
    std::uint64_t bad = 0;
    ChunkWriter writer(c.conn);
    BatchWriter stored(hooks.timings);
    // Embeds one batch and hands it to the writer; `ended` when the run stops here (cancelled,
    // or failed with the answer).
    bool ended = false;
    auto send = [&](std::vector<chunk::Chunk> batch) -> Status {
        if (c.cancelled()) {
            ended = true;
            QUOR_TRY_STATUS(stored.wait());
            return c.status("imported", std::string("cancelled"));
        }
        ops.progress(c.app, op_id(sha), embedded, total,
                     fmt::format("{}/{} chunks embedded", std::min(embedded, total), total));
        std::vector<std::string> texts;
        texts.reserve(batch.size());
        for (const chunk::Chunk& ch : batch) texts.push_back(ch.text);
        auto embed_start = Clock::now();
        auto vectors = hooks.embed(texts);
        if (hooks.timings) hooks.timings->embed_us += micros_since(embed_start);
        ended = true;  // until the batch is handed over
        // The batch before this one was stored meanwhile; a failure there comes first.
        QUOR_TRY_STATUS(stored.wait());
        if (vectors.ok() && vectors->size() != texts.size()) {
            // Pairing by position would drop the chunks without a vector while counting them.
            vectors =
                QuorError::workspace(fmt::format("embedding: {} vectors for {} chunks", vectors->size(), texts.size()));
        }
        if (!vectors.ok()) {
            QUOR_TRY_STATUS(c.status("index_failed", vectors.error().to_string()));
            return std::move(vectors).error();
        }
        ended = false;
        embedded += batch.size();
        for (const chunk::Chunk& ch : batch) {
            if (ch.token_est < kBadChunkTokens) ++bad;
        }
        stored.store([&c, &writer, &sha, batch = std::move(batch), vectors = std::move(vectors).value()]() {
            return store_batch(c.conn, writer, sha, batch, vectors);
        });
        return {};
    };

    // The chunks as the chunker closes them, gathered into batches as embed_batches cuts them.
    std::vector<chunk::Chunk> batch;
    std::uint32_t batch_tokens = 0;
    Status outcome;
    auto gather = [&](std::vector<chunk::Chunk> closed) {
        for (chunk::Chunk& ch : closed) {
            if (closes_batch(batch.size(), batch_tokens, ch.token_est)) {
                outcome = send(std::exchange(batch, {}));
                batch_tokens = 0;
                if (ended) return false;
            }
            batch_tokens += ch.token_est;
            batch.push_back(std::move(ch));
        }
        return true;
    };
    {
        auto cut_start = Clock::now();
        const RunTimings before = hooks.timings ? *hooks.timings : RunTimings{};
        chunk::Chunker chunker;
        Status read = file.read_pieces(piece, [&](std::string_view s) {
            chunker.add_text(s);
            return !chunker.has_chunks() || gather(chunker.take());
        });
        if (!ended && read.ok()) {
            chunker.finish();
            if (gather(chunker.take()) && !batch.empty()) outcome = send(std::exchange(batch, {}));
        }
        if (hooks.timings) {
            // The cutting's share of this reading: what the embedding calls and the waits for the
            // writer inside it did not take.
            const std::uint64_t calls =
                hooks.timings->embed_us - before.embed_us + hooks.timings->store_us - before.store_us;
            const std::uint64_t whole = micros_since(cut_start);
            hooks.timings->chunk_us += whole > calls ? whole - calls : 0;
        }
        if (!read.ok()) {
            QUOR_TRY_STATUS(stored.wait());
            return unreadable(read.error());
        }
        if (ended) return outcome;
    }
    QUOR_TRY_STATUS(stored.wait());
    const auto embed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - timer).count());

    QUOR_TRY(IndexTier automatic, auto_rag_tier());
    QUOR_TRY(std::optional<IndexTier> override_tier, tier_override_of(c.conn, sha));
    const IndexTier tier = override_tier.value_or(automatic);

    if (n > 0 && tier == IndexTier::Graph) {
        QUOR_TRY_STATUS(c.status("enriching"));
        c.snapshots.flush();
        c.detail("deep indexing (entity graph)\u2026");
        Status pass = graph::build_file_graph(c.app, c.root, c.conn, sha, c.cancel);
        // The row's one error column keeps the graph outcome's text ("cancelled", or why the
        // pass failed) when the status is written after it.
        if (c.cancelled()) {
            return grouped(c.conn, [&]() -> Status {
                QUOR_TRY_STATUS(c.graph("pending", std::string("cancelled")));
                QUOR_TRY_STATUS(set_tier_stats(c.changed, c.conn, sha, "vector", n, bad, embed_ms));
                return c.status("vector", std::string("cancelled"));
            });
        }
        if (!pass.ok()) log::warn("rag", "graph pass failed for {}: {}", sha, pass.error().to_string());
        return grouped(c.conn, [&]() -> Status {
            if (pass.ok()) {
                QUOR_TRY_STATUS(c.graph("done"));
                QUOR_TRY_STATUS(set_tier_stats(c.changed, c.conn, sha, "graph", n, bad, embed_ms));
                QUOR_TRY_STATUS(c.status("graph"));
            } else {
                const std::string why = pass.error().to_string();
                QUOR_TRY_STATUS(c.graph("failed", why));
                QUOR_TRY_STATUS(set_tier_stats(c.changed, c.conn, sha, "vector", n, bad, embed_ms));
                QUOR_TRY_STATUS(c.status("vector", why));
            }
            return record_embed_model(c.conn);
        });
    }
    return grouped(c.conn, [&]() -> Status {
        QUOR_TRY_STATUS(set_tier_stats(c.changed, c.conn, sha, tier_text(tier), n, bad, embed_ms));
        QUOR_TRY_STATUS(c.status("vector"));
        return record_embed_model(c.conn);
    });
}

// Runs `work` on the claimed document, its status changes gathered into the run's snapshots
// (the last one sent when it returns), and ends the operation as end_claim does.
template <class F>
Status run_claimed(const AppHandle& app, const fs::path& root, const std::string& sha, Opened& o, F&& work) {
    Snapshots snapshots(files_changed(app, root));
    Claim c{app, root, o.conn, std::move(o.file), o.cancel, snapshots};
    return end_claim(app, sha, o.cancel, [&]() { return work(c); });
}

IndexHooks default_hooks(const AppHandle& app, const fs::path& root) {
    return IndexHooks{embed::index_embedder(app, root), nullptr};
}

std::optional<std::string> meta_text(const json::Json& meta, const char* key) {
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::vector<std::vector<std::size_t>> embed_batches(const std::vector<chunk::Chunk>& chunks) {
    std::vector<std::vector<std::size_t>> batches;
    std::vector<std::size_t> current;
    std::uint32_t tokens = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::uint32_t t = chunks[i].token_est;
        if (closes_batch(current.size(), tokens, t)) {
            batches.push_back(std::move(current));
            current.clear();
            tokens = 0;
        }
        current.push_back(i);
        tokens += t;
    }
    if (!current.empty()) batches.push_back(std::move(current));
    return batches;
}

IndexTier tier_for_report(const hardware::HardwareReport& report) {
    const double budget_gb = static_cast<double>(report.gpu_memory_budget_bytes) / 1'000'000'000.0;
    return report.is_unified_memory && budget_gb >= kGraphBudgetGb ? IndexTier::Graph : IndexTier::Vector;
}

Result<IndexTier> auto_rag_tier() {
    static std::mutex mu;
    static std::optional<IndexTier> known;
    std::lock_guard<std::mutex> lock(mu);
    if (!known) {
        QUOR_TRY(hardware::HardwareReport report, hardware::detect());
        known = tier_for_report(report);
    }
    return *known;
}

Status run_index(const AppHandle& app, const fs::path& root, const std::string& sha) {
    return run_index(app, root, sha, default_hooks(app, root));
}

Status run_index(const AppHandle& app, const fs::path& root, const std::string& sha, const IndexHooks& hooks) {
    QUOR_TRY(Opened o, open_and_claim(app, root, sha, "Indexing \u00b7 "));
    return run_claimed(app, root, sha, o, [&](Claim& c) { return index_claimed(c, hooks); });
}

Status reindex(const AppHandle& app, const fs::path& root, const std::string& sha) {
    return reindex(app, root, sha, default_hooks(app, root));
}

Status reindex(const AppHandle& app, const fs::path& root, const std::string& sha, const IndexHooks& hooks) {
    // The operation is claimed before anything is deleted, so a run under way keeps its rows.
    QUOR_TRY(Opened o, open_and_claim(app, root, sha, "Indexing \u00b7 "));
    return run_claimed(app, root, sha, o, [&](Claim& c) -> Status {
        QUOR_TRY_STATUS(clear_document(c.conn, sha));
        QUOR_TRY_STATUS(run_sql(c.conn,
                                "UPDATE files SET index_status='imported', index_tier='none', graph_status='none', "
                                "error=NULL, total_chunks=0, bad_chunks=0, embed_ms=0 WHERE sha256=?1",
                                "reindex reset", sha));
        c.changed();
        return index_claimed(c, hooks);
    });
}

Status upgrade_to_graph(const AppHandle& app, const fs::path& root, const std::string& sha) {
    QUOR_TRY(Opened o,
             open_and_claim(
                 app, root, sha, "Deep indexing \u00b7 ", [](const IndexedFile& f) { return f.chunk_count > 0; },
                 "file has no chunks \u2014 run a full index first"));
    return run_claimed(app, root, sha, o, [&](Claim& c) -> Status {
        QUOR_TRY_STATUS(c.status("enriching"));
        c.snapshots.flush();
        c.detail("deep indexing (entity graph)\u2026");
        Status pass = graph::build_file_graph(app, root, c.conn, sha, c.cancel);
        if (c.cancelled()) {
            QUOR_TRY_STATUS(c.graph("pending", std::string("cancelled")));
            return c.status("vector", std::string("cancelled"));
        }
        if (pass.ok()) {
            QUOR_TRY_STATUS(c.graph("done"));
            QUOR_TRY_STATUS(set_tier_stats(c.changed, c.conn, sha, "graph", c.file.chunk_count, 0, 0));
            return c.status("graph");
        }
        const std::string why = pass.error().to_string();
        QUOR_TRY_STATUS(c.graph("failed", why));
        QUOR_TRY_STATUS(c.status("vector", why));
        return pass;
    });
}

Result<std::size_t> reregister_documents(const fs::path& data_root) {
    const fs::path files_dir = data_root / "files";
    if (!fs::is_directory(files_dir)) return std::size_t{0};
    QUOR_TRY(std::vector<std::string> names, platform::list_dir(files_dir, {platform::Links::NoFollow, true}));
    QUOR_TRY(Connection conn, connect_index(data_root));
    std::size_t registered = 0;
    for (const auto& name : names) {
        // Only folders named by a digest in lower case, as the store names them.
        if (const ids::Digest d(name); !d.valid() || d.key() != name) continue;
        auto bytes = platform::read_file(files_dir / name / files::kMetaFile, files::kMaxMetaFileBytes);
        if (!bytes.ok()) {
            log::warn("rag", "document {} not registered again: {}", name, bytes.error().to_string());
            continue;
        }
        auto doc = json::parse(*bytes);
        if (!doc.ok() || !doc->value.is_object()) {
            log::warn("rag", "document {} not registered again: meta.json unreadable", name);
            continue;
        }
        const json::Json& meta = doc->value;
        std::uint64_t size = 0;
        if (auto it = meta.find("size"); it != meta.end() && it->is_number_unsigned()) size = it->get<std::uint64_t>();
        QUOR_TRY(bool exists, file_exists(conn, name));
        if (exists) continue;
        QUOR_TRY_STATUS(upsert_file(conn, name, meta_text(meta, "name").value_or("untitled"),
                                    meta_text(meta, "mime").value_or("text/plain"), size,
                                    meta_text(meta, "addedAt").value_or(std::string())));
        QUOR_TRY_STATUS(set_index_status(nullptr, conn, name, "imported", std::string(kRebuiltNote)));
        ++registered;
    }
    return registered;
}

Result<std::size_t> settle_interrupted(Connection& conn, const std::vector<std::string>& running) {
    json::Json shas = json::Json::array();
    for (const auto& sha : running) shas.push_back(sha);
    // Every CASE reads the row as it was before the update.
    constexpr const char* kSettle =
        "UPDATE files SET "
        "index_status = CASE WHEN index_status='enriching' AND total_chunks>0 THEN 'vector' ELSE 'index_failed' END, "
        "graph_status = CASE WHEN index_status='enriching' AND total_chunks>0 THEN 'pending' ELSE graph_status END, "
        "error=?1 "
        "WHERE index_status IN ('extracted','embedding','enriching') "
        "AND sha256 NOT IN (SELECT value FROM json_each(?2))";
    QUOR_TRY_STATUS(detail::run_statement(conn, kSettle, "interrupted runs", [&](Statement& s) -> Status {
        QUOR_TRY_STATUS(s.bind_text(1, kInterruptedNote));
        return s.bind_text(2, json::dump_compact(shas));
    }));
    return static_cast<std::size_t>(sqlite3_changes(conn.raw()));
}

void settle_interrupted_runs(const AppHandle& app, const fs::path& root) {
    // Without an index file there is nothing to settle, and nothing is created here.
    std::error_code ec;
    if (!fs::exists(root / "rag" / "index.db", ec)) return;
    // A run holds its operation until it ends: a working state without one was cut short.
    std::vector<std::string> running;
    for (const auto& op : app.state<ops::Ops>().snapshot()) {
        if (op.state == ops::OpState::Running && op.id.rfind("idx:", 0) == 0) running.push_back(op.id.substr(4));
    }
    std::size_t count = 0;
    {
        auto conn = connect_index(root);
        auto settled = conn.ok() ? settle_interrupted(*conn, running) : Result<std::size_t>(conn.error());
        if (!settled.ok()) {
            log::warn("rag", "interrupted runs not settled: {}", settled.error().to_string());
            return;
        }
        count = *settled;
    }
    if (count == 0) return;
    log::info("rag", "settled {} documents whose indexing was interrupted", count);
    files_changed(app, root)();
}

void check_index(const AppHandle& app, const fs::path& root) {
    IndexCheck found = index::check_index(root);
    bool changed = false;
    // A quarantine (here, or by an open that found the file unreadable) leaves an index without
    // the documents whose folders are still there.
    bool empty = false;
    if (auto conn = connect_index(root); conn.ok()) {
        auto files = list_files(*conn);
        empty = files.ok() && files->empty();
    }
    if (found.quarantined || empty) {
        auto count = reregister_documents(root);
        if (!count.ok()) {
            log::warn("rag", "documents not registered again after the quarantine: {}", count.error().to_string());
        } else {
            if (*count > 0) log::info("rag", "registered {} documents again; they need indexing", *count);
            changed = *count > 0;
        }
    }
    if (found.stale_model) {
        auto conn = connect_index(root);
        Status st =
            conn.ok()
                ? detail::run_statement(
                      *conn, "UPDATE files SET error=?1 WHERE index_status IN ('vector','graph') AND total_chunks>0",
                      "stale model note",
                      [&](Statement& s) {
                          return s.bind_text(1, kStaleModelNotePrefix + *found.stale_model + "; the index now uses " +
                                                    kEmbedModelName + " \u2014 re-index to search it");
                      })
                : Status(conn.error());
        if (!st.ok()) log::warn("rag", "stale vectors not noted: {}", st.error().to_string());
        changed = changed || st.ok();
    }
    if (changed) files_changed(app, root)();
}

}  // namespace quor_lib::ragstore::index
