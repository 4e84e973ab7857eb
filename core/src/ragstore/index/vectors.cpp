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

// The k nearest chunks of the listed documents, read where sqlite-vec keeps them: its
// "vec_chunks_rowids" table gives each vector's chunk and slot, "vec_chunks_vector_chunks00"
// holds a chunk's vectors as one BLOB of consecutive 32-bit floats. Only the documents'
// vectors are read (one BLOB handle per chunk they occupy), where sqlite-vec's own search reads
// every stored vector even when filtered by chunk id. When the documents hold every stored
// vector, sqlite-vec's unfiltered search answers. Absent when they hold more than a third,
// when the file is not laid out so (another sqlite-vec version) or when the query is not 768
// numbers: the caller then asks sqlite-vec with the documents' chunk ids as a filter.
Result<std::optional<std::vector<ChunkHit>>> knn_vec0_slots(Connection& conn, const std::vector<float>& query,
                                                            std::uint32_t k, const std::string& shas_json) {
    using Absent = std::optional<std::vector<ChunkHit>>;
    constexpr int kVectorBytes = kEmbeddingDims * 4;
    if (query.size() != std::size_t(kEmbeddingDims)) return Absent();
    // Past a third of the index, sqlite-vec's own pass over every vector is the cheaper read.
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
    struct Slot {
        std::int64_t chunk, slot, id;
        bool operator<(const Slot& o) const { return chunk < o.chunk || (chunk == o.chunk && slot < o.slot); }
    };
    std::vector<Slot> slots;
    std::int64_t found = 0;  // past a third, only counted
    QUOR_TRY_STATUS(detail::for_each_row(*stmt, "knn query", "knn row", [&](Statement& s) -> Status {
        if (++found * 3 > stored) return {};
        Slot sl;
        QUOR_TRY(sl.id, s.int64(0));
        QUOR_TRY(sl.chunk, s.int64(1));
        QUOR_TRY(sl.slot, s.int64(2));
        slots.push_back(sl);
        return {};
    }));
    if (found * 3 > stored) {
        // Every stored vector is the documents': sqlite-vec needs no filter.
        if (found == stored) {
            QUOR_TRY(std::vector<ChunkHit> all, knn_vec0(conn, query, k, std::nullopt));
            return Absent(std::move(all));
        }
        return Absent();
    }
    // In storage order, so that each chunk's BLOB is opened once and read forwards.
    std::sort(slots.begin(), slots.end());

    std::vector<Scored> scored;
    std::vector<float> v(kEmbeddingDims);
    BlobHandle blob(nullptr, &sqlite3_blob_close);
    std::int64_t open_chunk = -1;
    bool laid_out = true;
    for (const Slot& sl : slots) {
        if (sl.chunk != open_chunk) {
            sqlite3_blob* raw = nullptr;
            int rc = sqlite3_blob_open(conn.raw(), "main", "vec_chunks_vector_chunks00", "vectors", sl.chunk, 0, &raw);
            blob.reset(raw);
            open_chunk = sl.chunk;
            if (rc != SQLITE_OK) laid_out = false;
        }
        if (!laid_out || sl.slot < 0 || (sl.slot + 1) * kVectorBytes > sqlite3_blob_bytes(blob.get()) ||
            sqlite3_blob_read(blob.get(), v.data(), kVectorBytes, int(sl.slot * kVectorBytes)) != SQLITE_OK) {
            laid_out = false;
            break;
        }
        scored.push_back({sl.id, l2_distance(query, v.data())});
    }
    blob.reset();
    if (!laid_out) return Absent();

    QUOR_TRY(std::vector<ChunkHit> hits, nearest_hits(conn, std::move(scored), k));
    return Absent(std::move(hits));
}

}  // namespace

Result<std::int64_t> insert_chunk(Connection& conn, const std::string& sha, std::uint32_t seq, const std::string& text,
                                  const std::string& heading_path, std::uint32_t token_est,
                                  std::optional<std::uint32_t> page_start, std::optional<std::uint32_t> page_end) {
    QUOR_TRY_STATUS(
        detail::run_statement(conn,
                              "INSERT INTO chunks(file_sha, seq, text, heading_path, token_est, page_start, page_end) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                              "chunk insert", [&](Statement& s) -> Status {
                                  QUOR_TRY_STATUS(s.bind_text(1, sha));
                                  QUOR_TRY_STATUS(s.bind_int64(2, seq));
                                  QUOR_TRY_STATUS(s.bind_text(3, text));
                                  QUOR_TRY_STATUS(s.bind_text(4, heading_path));
                                  QUOR_TRY_STATUS(s.bind_int64(5, token_est));
                                  QUOR_TRY_STATUS(s.bind_opt_int64(6, opt_page(page_start)));
                                  return s.bind_opt_int64(7, opt_page(page_end));
                              }));
    return conn.last_insert_rowid();
}

Status delete_file_chunks(Connection& conn, const std::string& sha) {
    std::vector<std::int64_t> ids;
    {
        auto stmt = conn.prepare("SELECT id FROM chunks WHERE file_sha=?1");
        if (!stmt.ok()) return with_context("chunks select", stmt.error());
        Status st = stmt->bind_text(1, sha);
        if (!st.ok()) return with_context("chunks select", st.error());
        QUOR_TRY_STATUS(detail::for_each_row(*stmt, "chunks select", "chunks row", [&](Statement& s) -> Status {
            QUOR_TRY(std::int64_t id, s.int64(0));
            ids.push_back(id);
            return {};
        }));
    }
    // Only one of the two vector tables exists; the statement on the other one fails, and
    // that failure means nothing.
    for (const char* sql : {"DELETE FROM vec_chunks WHERE chunk_id=?1", "DELETE FROM vec_blob WHERE chunk_id=?1"}) {
        auto stmt = conn.prepare(sql);
        if (!stmt.ok()) continue;
        for (std::int64_t id : ids) {
            Status st = stmt->bind_int64(1, id);
            if (st.ok()) (void)stmt->run();
            stmt->reset();
        }
    }
    return detail::run_statement(conn, "DELETE FROM chunks WHERE file_sha=?1", "chunks delete",
                                 [&](Statement& s) { return s.bind_text(1, sha); });
}

Status insert_vector(Connection& conn, std::int64_t chunk_id, const std::vector<float>& embedding) {
    QUOR_TRY(StorageMode mode, storage_mode(conn));
    if (mode == StorageMode::Blob) {
        return detail::run_statement(conn, "INSERT INTO vec_blob(chunk_id, embedding) VALUES (?1, ?2)",
                                     "vec_blob insert", [&](Statement& s) -> Status {
                                         QUOR_TRY_STATUS(s.bind_int64(1, chunk_id));
                                         return s.bind_blob(2, encode_embedding_blob(embedding));
                                     });
    }
    QUOR_TRY(std::string json, embedding_json(embedding));
    return detail::run_statement(conn, "INSERT INTO vec_chunks(chunk_id, embedding) VALUES (?1, ?2)", "vec insert",
                                 [&](Statement& s) -> Status {
                                     QUOR_TRY_STATUS(s.bind_int64(1, chunk_id));
                                     return s.bind_text(2, json);
                                 });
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

Result<std::vector<ChunkHit>> knn_search_in(Connection& conn, const std::vector<float>& query, std::uint32_t k,
                                            const std::string& shas_json) {
    QUOR_TRY(StorageMode mode, storage_mode(conn));
    if (mode == StorageMode::Vec0) {
        QUOR_TRY(std::optional<std::vector<ChunkHit>> direct, knn_vec0_slots(conn, query, k, shas_json));
        if (direct) return std::move(*direct);
        return knn_vec0(conn, query, k, shas_json);
    }
    // The documents' chunk ids come from idx_chunks_file, sorted, and each vector by its primary
    // key in that order, so the cost follows the documents' size, not the index's; only the
    // nearest k are read whole.
    auto stmt = conn.prepare(
        "SELECT v.chunk_id, v.embedding FROM vec_blob v "
        "WHERE v.chunk_id IN (SELECT id FROM chunks WHERE file_sha IN (SELECT value FROM json_each(?1)))");
    if (!stmt.ok()) return with_context("knn_blob prepare", stmt.error());
    Status st = stmt->bind_text(1, shas_json);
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
