#include "ragstore/index/vectors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "ragstore/index/db.hpp"
#include "ragstore/index/errors.hpp"

namespace quor_lib::ragstore::index {

namespace {

using detail::with_context;

// Columns 2 to 8 of both searches: file_sha, seq, text, heading_path, name, page_start, page_end.
Status read_hit_tail(const Statement& s, ChunkHit& hit) {
    QUOR_TRY(hit.file_sha, s.text(2));
    QUOR_TRY(hit.seq, s.uint32(3));
    QUOR_TRY(hit.text, s.text(4));
    QUOR_TRY(hit.heading_path, s.text(5));
    QUOR_TRY(hit.file_name, s.text(6));
    QUOR_TRY(hit.page_start, s.opt_uint32(7));
    QUOR_TRY(hit.page_end, s.opt_uint32(8));
    return {};
}

std::optional<std::int64_t> opt_page(std::optional<std::uint32_t> page) {
    if (!page) return std::nullopt;
    return static_cast<std::int64_t>(*page);
}

constexpr const char* kVec0Select =
    "SELECT v.chunk_id, v.distance, c.file_sha, c.seq, c.text, c.heading_path, f.name, c.page_start, c.page_end "
    "FROM vec_chunks v JOIN chunks c ON c.id = v.chunk_id JOIN files f ON f.sha256 = c.file_sha "
    "WHERE v.embedding MATCH ?1 AND k = ?2 ";

// sqlite-vec's search, over the whole index or (with `shas_json`) over the chunks of the
// listed documents only.
Result<std::vector<ChunkHit>> knn_vec0(Connection& conn, const std::vector<float>& query, std::uint32_t k,
                                       const std::optional<std::string>& shas_json) {
    QUOR_TRY(std::string json, embedding_json(query));
    std::string sql = kVec0Select;
    if (shas_json) {
        sql += "AND v.chunk_id IN (SELECT id FROM chunks WHERE file_sha IN (SELECT value FROM json_each(?3))) ";
    }
    sql += "ORDER BY v.distance";
    auto stmt = conn.prepare(sql);
    if (!stmt.ok()) return with_context("knn prepare", stmt.error());
    Status st = stmt->bind_text(1, json);
    if (st.ok()) st = stmt->bind_int64(2, k);
    if (st.ok() && shas_json) st = stmt->bind_text(3, *shas_json);
    if (!st.ok()) return with_context("knn query", st.error());
    std::vector<ChunkHit> hits;
    QUOR_TRY_STATUS(detail::for_each_row(*stmt, "knn query", "knn row", [&](Statement& s) -> Status {
        ChunkHit hit;
        QUOR_TRY(hit.chunk_id, s.int64(0));
        QUOR_TRY(double distance, s.real(1));
        hit.distance = static_cast<float>(distance);
        QUOR_TRY_STATUS(read_hit_tail(s, hit));
        hits.push_back(std::move(hit));
        return {};
    }));
    return hits;
}

// Scores every row of a prepared BLOB-mode statement (columns as knn_blob's), then sorts
// stably by distance and keeps the first k.
Result<std::vector<ChunkHit>> score_blob_rows(Statement& stmt, const std::vector<float>& query, std::uint32_t k) {
    std::vector<ChunkHit> hits;
    QUOR_TRY_STATUS(detail::for_each_row(stmt, "knn_blob query", "knn_blob row", [&](Statement& s) -> Status {
        ChunkHit hit;
        QUOR_TRY(hit.chunk_id, s.int64(0));
        QUOR_TRY(std::string bytes, s.blob(1));
        hit.distance = cosine_distance(query, decode_embedding_blob(bytes));
        QUOR_TRY_STATUS(read_hit_tail(s, hit));
        hits.push_back(std::move(hit));
        return {};
    }));
    std::stable_sort(hits.begin(), hits.end(),
                     [](const ChunkHit& a, const ChunkHit& b) { return a.distance < b.distance; });
    if (hits.size() > k) hits.resize(k);
    return hits;
}

// Euclidean distance in 32-bit floats, as sqlite-vec measures it (vectors of equal length).
float l2_distance(const std::vector<float>& q, const float* v) {
    float sum = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
        float d = q[i] - v[i];
        sum += d * d;
    }
    return std::sqrt(sum);
}

// A chunk id and its distance from the query.
struct Scored {
    std::int64_t id;
    float distance;
};

// The k nearest of the scored chunks (ties in chunk-id order) as hits, each with its chunk's
// row; a chunk gone meanwhile drops out.
Result<std::vector<ChunkHit>> nearest_hits(Connection& conn, std::vector<Scored> scored, std::uint32_t k) {
    std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
    });
    if (scored.size() > k) scored.resize(k);
    // Columns as knn_vec0's, so that read_hit_tail reads them.
    auto row = conn.prepare(
        "SELECT c.id, 0, c.file_sha, c.seq, c.text, c.heading_path, f.name, c.page_start, c.page_end "
        "FROM chunks c JOIN files f ON f.sha256 = c.file_sha WHERE c.id = ?1");
    if (!row.ok()) return with_context("knn prepare", row.error());
    std::vector<ChunkHit> hits;
    for (const Scored& sc : scored) {
        row->reset();
        Status st = row->bind_int64(1, sc.id);
        if (!st.ok()) return with_context("knn query", st.error());
        QUOR_TRY_STATUS(detail::for_each_row(*row, "knn query", "knn row", [&](Statement& s) -> Status {
            ChunkHit hit;
            hit.chunk_id = sc.id;
            hit.distance = sc.distance;
            QUOR_TRY_STATUS(read_hit_tail(s, hit));
            hits.push_back(std::move(hit));
            return {};
        }));
    }
    return hits;
}

using BlobHandle = std::unique_ptr<sqlite3_blob, decltype(&sqlite3_blob_close)>;

// The k nearest of the planned slots, read where sqlite-vec keeps them: "vec_chunks_rowids"
// gave each vector's chunk and slot, "vec_chunks_vector_chunks00" holds a chunk's vectors as
// one BLOB of consecutive 32-bit floats. Only the documents' vectors are read (one BLOB handle
// per chunk they occupy), where sqlite-vec's own search reads every stored vector even when
// filtered by chunk id. Absent when the file is not laid out so (another sqlite-vec version)
// or the query is not 768 numbers: the caller then asks sqlite-vec with a filter.
Result<std::optional<std::vector<ChunkHit>>> knn_slots(Connection& conn, const std::vector<VectorSlot>& slots,
                                                       const std::vector<float>& query, std::uint32_t k) {
    using Absent = std::optional<std::vector<ChunkHit>>;
    constexpr int kVectorBytes = kEmbeddingDims * 4;
    if (query.size() != std::size_t(kEmbeddingDims)) return Absent();
    std::vector<Scored> scored;
    scored.reserve(slots.size());
    std::vector<float> v(kEmbeddingDims);
    BlobHandle blob(nullptr, &sqlite3_blob_close);
    std::int64_t open_chunk = -1;
    for (const VectorSlot& sl : slots) {
        if (sl.chunk != open_chunk) {
            sqlite3_blob* raw = nullptr;
            int rc = sqlite3_blob_open(conn.raw(), "main", "vec_chunks_vector_chunks00", "vectors", sl.chunk, 0, &raw);
            blob.reset(raw);
            open_chunk = sl.chunk;
            if (rc != SQLITE_OK) return Absent();
        }
        if (sl.slot < 0 || (sl.slot + 1) * kVectorBytes > sqlite3_blob_bytes(blob.get()) ||
            sqlite3_blob_read(blob.get(), v.data(), kVectorBytes, int(sl.slot * kVectorBytes)) != SQLITE_OK) {
            return Absent();
        }
        scored.push_back({sl.id, l2_distance(query, v.data())});
    }
    blob.reset();
    QUOR_TRY(std::vector<ChunkHit> hits, nearest_hits(conn, std::move(scored), k));
    return Absent(std::move(hits));
}

// Where sqlite-vec keeps the listed documents' vectors, in storage order; absent when they hold
// more than a third of the stored vectors (sqlite-vec's own pass over every vector is then the
// cheaper read) or the file is not laid out as sqlite-vec 0.1 lays it out.
Result<std::optional<std::vector<VectorSlot>>> list_slots(Connection& conn, const std::string& shas_json) {
    using Absent = std::optional<std::vector<VectorSlot>>;
    auto total = conn.prepare("SELECT count(*) FROM vec_chunks_rowids");
    if (!total.ok()) return Absent();
    auto row = total->step();
    if (!row.ok()) return with_context("knn query", row.error());
    if (!*row) return Absent();
    QUOR_TRY(std::int64_t stored, total->int64(0));

    auto stmt = conn.prepare(
        "SELECT c.id, r.chunk_id, r.chunk_offset FROM chunks c JOIN vec_chunks_rowids r ON r.rowid = c.id "
        "WHERE c.file_sha IN (SELECT value FROM json_each(?1))");
    if (!stmt.ok()) return Absent();
    Status st = stmt->bind_text(1, shas_json);
    if (!st.ok()) return with_context("knn query", st.error());
    std::vector<VectorSlot> slots;
    bool many = false;
    QUOR_TRY_STATUS(detail::for_each_row(*stmt, "knn query", "knn row", [&](Statement& s) -> Status {
        if (many) return {};
        if ((std::int64_t(slots.size()) + 1) * 3 > stored) {
            many = true;
            return {};
        }
        VectorSlot sl;
        QUOR_TRY(sl.id, s.int64(0));
        QUOR_TRY(sl.chunk, s.int64(1));
        QUOR_TRY(sl.slot, s.int64(2));
        slots.push_back(sl);
        return {};
    }));
    if (many) return Absent();
    // In storage order, so that each chunk's BLOB is opened once and read forwards.
    std::sort(slots.begin(), slots.end(), [](const VectorSlot& a, const VectorSlot& b) {
        return a.chunk < b.chunk || (a.chunk == b.chunk && a.slot < b.slot);
    });
    return Absent(std::move(slots));
}

}  // namespace

Result<std::int64_t> ChunkWriter::insert_chunk(const std::string& sha, std::uint32_t seq, const std::string& text,
                                               const std::string& heading_path, std::uint32_t token_est,
                                               std::optional<std::uint32_t> page_start,
                                               std::optional<std::uint32_t> page_end) {
    if (!chunk_) {
        auto stmt = conn_.prepare(
            "INSERT INTO chunks(file_sha, seq, text, heading_path, token_est, page_start, page_end) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        if (!stmt.ok()) return with_context("chunk insert", stmt.error());
        chunk_.emplace(std::move(stmt).value());
    }
    Statement& s = *chunk_;
    s.reset();
    Status st = [&]() -> Status {
        QUOR_TRY_STATUS(s.bind_text(1, sha));
        QUOR_TRY_STATUS(s.bind_int64(2, seq));
        QUOR_TRY_STATUS(s.bind_text(3, text));
        QUOR_TRY_STATUS(s.bind_text(4, heading_path));
        QUOR_TRY_STATUS(s.bind_int64(5, token_est));
        QUOR_TRY_STATUS(s.bind_opt_int64(6, opt_page(page_start)));
        QUOR_TRY_STATUS(s.bind_opt_int64(7, opt_page(page_end)));
        return s.run();
    }();
    s.reset();
    if (!st.ok()) return with_context("chunk insert", st.error());
    return conn_.last_insert_rowid();
}

Status ChunkWriter::insert_vector(std::int64_t chunk_id, const std::vector<float>& embedding) {
    if (!mode_) {
        QUOR_TRY(StorageMode mode, storage_mode(conn_));
        mode_ = mode;
    }
    const bool blob = *mode_ == StorageMode::Blob;
    const char* context = blob ? "vec_blob insert" : "vec insert";
    std::string value;
    if (blob) {
        value = encode_embedding_blob(embedding);
    } else {
        QUOR_TRY(value, embedding_json(embedding));
    }
    if (!vector_) {
        auto stmt = conn_.prepare(blob ? "INSERT INTO vec_blob(chunk_id, embedding) VALUES (?1, ?2)"
                                       : "INSERT INTO vec_chunks(chunk_id, embedding) VALUES (?1, ?2)");
        if (!stmt.ok()) return with_context(context, stmt.error());
        vector_.emplace(std::move(stmt).value());
    }
    Statement& s = *vector_;
    s.reset();
    Status st = s.bind_int64(1, chunk_id);
    if (st.ok()) st = blob ? s.bind_blob(2, value) : s.bind_text(2, value);
    if (st.ok()) st = s.run();
    s.reset();
    if (!st.ok()) return with_context(context, st.error());
    return {};
}

Result<std::int64_t> insert_chunk(Connection& conn, const std::string& sha, std::uint32_t seq, const std::string& text,
                                  const std::string& heading_path, std::uint32_t token_est,
                                  std::optional<std::uint32_t> page_start, std::optional<std::uint32_t> page_end) {
    return ChunkWriter(conn).insert_chunk(sha, seq, text, heading_path, token_est, page_start, page_end);
}

namespace {

// Deletes the document's vectors from whichever vector table exists; the statement on the other
// one fails to prepare, and that failure means nothing. vec_blob is an ordinary table: one
// statement finds its keys through idx_chunks_file. sqlite-vec takes no list of keys (given
// "chunk_id IN (...)" it reads every stored vector to test it), so each of the document's
// chunk ids is bound to a point delete of its own.
Status delete_file_vectors(Connection& conn, const std::string& sha) {
    if (auto del = conn.prepare("DELETE FROM vec_chunks WHERE chunk_id=?1"); del.ok()) {
        QUOR_TRY(Statement select, conn.prepare("SELECT id FROM chunks WHERE file_sha=?1"));
        QUOR_TRY_STATUS(select.bind_text(1, sha));
        std::vector<std::int64_t> ids;
        while (true) {
            QUOR_TRY(bool row, select.step());
            if (!row) break;
            QUOR_TRY(std::int64_t id, select.int64(0));
            ids.push_back(id);
        }
        for (std::int64_t id : ids) {
            del->reset();
            QUOR_TRY_STATUS(del->bind_int64(1, id));
            QUOR_TRY_STATUS(del->run());
        }
    }
    if (auto del = conn.prepare("DELETE FROM vec_blob WHERE chunk_id IN (SELECT id FROM chunks WHERE file_sha=?1)");
        del.ok()) {
        QUOR_TRY_STATUS(del->bind_text(1, sha));
        QUOR_TRY_STATUS(del->run());
    }
    return {};
}

}  // namespace

Status delete_file_chunks(Connection& conn, const std::string& sha) {
    Status st = conn.exec("SAVEPOINT file_chunks");
    if (!st.ok()) return with_context("chunks delete", st.error());
    st = delete_file_vectors(conn, sha);
    if (st.ok()) {
        st = detail::run_statement(conn, "DELETE FROM chunks WHERE file_sha=?1", "chunks delete",
                                   [&](Statement& s) { return s.bind_text(1, sha); });
    } else {
        st = with_context("chunks delete", st.error());
    }
    if (!st.ok()) {
        (void)conn.exec("ROLLBACK TO file_chunks; RELEASE file_chunks");
        return st;
    }
    Status released = conn.exec("RELEASE file_chunks");
    if (!released.ok()) return with_context("chunks delete", released.error());
    return {};
}

Status insert_vector(Connection& conn, std::int64_t chunk_id, const std::vector<float>& embedding) {
    return ChunkWriter(conn).insert_vector(chunk_id, embedding);
}

// The vector table of the file's storage mode.
Result<const char*> vector_table(Connection& conn) {
    QUOR_TRY(StorageMode mode, storage_mode(conn));
    return mode == StorageMode::Blob ? "vec_blob" : "vec_chunks";
}

Result<std::uint64_t> count_vectors(Connection& conn, const std::string& shas_json) {
    QUOR_TRY(const char* table, vector_table(conn));
    std::string sql = fmt::format(
        "SELECT count(*) FROM {} v JOIN chunks c ON c.id = v.chunk_id "
        "WHERE c.file_sha IN (SELECT value FROM json_each(?1))",
        table);
    auto stmt = conn.prepare(sql);
    if (!stmt.ok()) return with_context("rag count", stmt.error());
    Status st = stmt->bind_text(1, shas_json);
    if (!st.ok()) return with_context("rag count", st.error());
    auto row = stmt->step();
    if (!row.ok()) return with_context("rag count", row.error());
    if (!*row) return with_context("rag count", QuorError::sqlite(SQLITE_DONE, "Query returned no rows"));
    auto n = stmt->uint64(0);
    if (!n.ok()) return with_context("rag count", n.error());
    return *n;
}

Result<bool> any_vectors(Connection& conn, const std::string& shas_json) {
    QUOR_TRY(const char* table, vector_table(conn));
    std::string sql = fmt::format(
        "SELECT 1 FROM chunks c WHERE c.file_sha IN (SELECT value FROM json_each(?1)) "
        "AND EXISTS (SELECT 1 FROM {} v WHERE v.chunk_id = c.id) LIMIT 1",
        table);
    return detail::select_row(
        conn, sql, "rag count", [&](Statement& s) { return s.bind_text(1, shas_json); },
        [](Statement&) -> Status { return {}; });
}

Result<std::vector<ChunkHit>> knn_search(Connection& conn, const std::vector<float>& query, std::uint32_t k) {
    QUOR_TRY(StorageMode mode, storage_mode(conn));
    if (mode == StorageMode::Blob) return knn_blob(conn, query, k);
    return knn_vec0(conn, query, k, std::nullopt);
}

Result<std::vector<ChunkHit>> knn_blob(Connection& conn, const std::vector<float>& query, std::uint32_t k) {
    auto stmt = conn.prepare(
        "SELECT v.chunk_id, v.embedding, c.file_sha, c.seq, c.text, c.heading_path, f.name, c.page_start, c.page_end "
        "FROM vec_blob v JOIN chunks c ON c.id = v.chunk_id JOIN files f ON f.sha256 = c.file_sha");
    if (!stmt.ok()) return with_context("knn_blob prepare", stmt.error());
    return score_blob_rows(*stmt, query, k);
}

Result<SearchPlan> plan_search_in(Connection& conn, const std::string& shas_json) {
    SearchPlan plan;
    plan.shas_json = shas_json;
    QUOR_TRY(StorageMode mode, storage_mode(conn));
    if (mode == StorageMode::Blob) {
        QUOR_TRY(bool any, any_vectors(conn, shas_json));
        plan.way = any ? SearchPlan::Way::Blob : SearchPlan::Way::Nothing;
        return plan;
    }
    // A workspace that holds every document with a stored vector is searched by sqlite-vec
    // without a filter. The files table is short and each other document's chunks are found
    // through idx_chunks_file (and stop at the first with a vector), so this costs no pass over
    // the chunks or the vectors.
    std::int64_t outside = 1;
    std::int64_t inside = 0;
    Status st = [&]() -> Status {
        QUOR_TRY(Statement stmt,
                 conn.prepare("SELECT EXISTS (SELECT 1 FROM files f WHERE f.sha256 NOT IN "
                              "(SELECT value FROM json_each(?1)) AND EXISTS (SELECT 1 FROM chunks c JOIN "
                              "vec_chunks_rowids r ON r.rowid = c.id WHERE c.file_sha = f.sha256)), "
                              "EXISTS (SELECT 1 FROM chunks c JOIN vec_chunks_rowids r ON r.rowid = c.id "
                              "WHERE c.file_sha IN (SELECT value FROM json_each(?1)))"));
        QUOR_TRY_STATUS(stmt.bind_text(1, shas_json));
        QUOR_TRY(bool row, stmt.step());
        if (!row) return {};
        QUOR_TRY(outside, stmt.int64(0));
        QUOR_TRY(inside, stmt.int64(1));
        return {};
    }();
    if (st.ok() && outside == 0) {
        plan.way = inside != 0 ? SearchPlan::Way::Whole : SearchPlan::Way::Nothing;
        return plan;
    }
    QUOR_TRY(std::optional<std::vector<VectorSlot>> slots, list_slots(conn, shas_json));
    if (slots) {
        plan.way = slots->empty() ? SearchPlan::Way::Nothing : SearchPlan::Way::Slots;
        plan.slots = std::move(*slots);
        return plan;
    }
    QUOR_TRY(bool any, any_vectors(conn, shas_json));
    plan.way = any ? SearchPlan::Way::Filter : SearchPlan::Way::Nothing;
    return plan;
}

Result<std::vector<ChunkHit>> knn_planned(Connection& conn, const SearchPlan& plan, const std::vector<float>& query,
                                          std::uint32_t k) {
    switch (plan.way) {
        case SearchPlan::Way::Nothing: return std::vector<ChunkHit>();
        case SearchPlan::Way::Whole: {
            QUOR_TRY(std::vector<ChunkHit> hits, knn_vec0(conn, query, k, std::nullopt));
            // Fewer than k rows: a vector without its chunk (left by an interrupted write) took a
            // place among the k nearest and dropped out through the join; the filtered search
            // below answers exactly.
            if (hits.size() >= k) return hits;
            QUOR_TRY(std::optional<std::vector<VectorSlot>> slots, list_slots(conn, plan.shas_json));
            if (slots) {
                QUOR_TRY(std::optional<std::vector<ChunkHit>> direct, knn_slots(conn, *slots, query, k));
                if (direct) return std::move(*direct);
            }
            return knn_vec0(conn, query, k, plan.shas_json);
        }
        case SearchPlan::Way::Slots: {
            QUOR_TRY(std::optional<std::vector<ChunkHit>> direct, knn_slots(conn, plan.slots, query, k));
            if (direct) return std::move(*direct);
            return knn_vec0(conn, query, k, plan.shas_json);
        }
        case SearchPlan::Way::Filter: return knn_vec0(conn, query, k, plan.shas_json);
        case SearchPlan::Way::Blob: break;
    }
    // The documents' chunk ids come from idx_chunks_file, sorted, and each vector by its primary
    // key in that order, so the cost follows the documents' size, not the index's; only the
    // nearest k are read whole.
    auto stmt = conn.prepare(
        "SELECT v.chunk_id, v.embedding FROM vec_blob v "
        "WHERE v.chunk_id IN (SELECT id FROM chunks WHERE file_sha IN (SELECT value FROM json_each(?1)))");
    if (!stmt.ok()) return with_context("knn_blob prepare", stmt.error());
    Status st = stmt->bind_text(1, plan.shas_json);
    if (!st.ok()) return with_context("knn_blob query", st.error());
    std::vector<Scored> scored;
    QUOR_TRY_STATUS(detail::for_each_row(*stmt, "knn_blob query", "knn_blob row", [&](Statement& s) -> Status {
        QUOR_TRY(std::int64_t id, s.int64(0));
        QUOR_TRY(std::string bytes, s.blob(1));
        scored.push_back({id, cosine_distance(query, decode_embedding_blob(bytes))});
        return {};
    }));
    return nearest_hits(conn, std::move(scored), k);
}

Result<std::vector<ChunkHit>> knn_search_in(Connection& conn, const std::vector<float>& query, std::uint32_t k,
                                            const std::string& shas_json) {
    QUOR_TRY(SearchPlan plan, plan_search_in(conn, shas_json));
    return knn_planned(conn, plan, query, k);
}

float cosine_distance(const std::vector<float>& q, const std::vector<float>& v) {
    std::size_t n = std::min(q.size(), v.size());
    float dot = 0, qq = 0, vv = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += q[i] * v[i];
        qq += q[i] * q[i];
        vv += v[i] * v[i];
    }
    if (n == 0 || qq == 0.0f || vv == 0.0f) return 2.0f;
    float cos = dot / (std::sqrt(qq) * std::sqrt(vv));
    cos = std::clamp(cos, -1.0f, 1.0f);
    return 1.0f - cos;
}

Result<std::string> embedding_json(const std::vector<float>& embedding) {
    std::string out = "[";
    for (std::size_t i = 0; i < embedding.size(); ++i) {
        float x = embedding[i];
        if (!std::isfinite(x)) {
            return QuorError::workspace(
                fmt::format("embedding json: value {} at index {} is not a finite number", x, i));
        }
        if (i > 0) out += ',';
        out += fmt::format("{}", x);  // shortest text that reads back as the same float
    }
    out += ']';
    return out;
}

std::string encode_embedding_blob(const std::vector<float>& embedding) {
    std::string out(embedding.size() * 4, '\0');
    for (std::size_t i = 0; i < embedding.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &embedding[i], 4);
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    return out;
}

std::vector<float> decode_embedding_blob(std::string_view bytes) {
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b)
            bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
        std::memcpy(&out[i], &bits, 4);
    }
    return out;
}

}  // namespace quor_lib::ragstore::index
