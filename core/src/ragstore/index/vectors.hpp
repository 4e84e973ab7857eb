// Chunks and their vectors: storing, deleting, counting and the nearest-neighbour search in
// either storage mode. Each call uses the caller's connection on the caller's thread; the
// storage mode is read from the file on every call that depends on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "ragstore/index/records.hpp"
#include "ragstore/index/sqlite.hpp"

namespace quor_lib::ragstore::index {

// Stores chunks and their vectors on one connection with statements prepared once, on first
// use, and the storage mode read once, when the first vector is stored: an indexing run keeps one
// for all its batches. It must not outlive the connection; it runs no transaction of its own.
class ChunkWriter {
public:
    explicit ChunkWriter(Connection& conn) : conn_(conn) {}

    // Inserts one chunk of the document; answers its new id (never reused).
    Result<std::int64_t> insert_chunk(const std::string& sha, std::uint32_t seq, const std::string& text,
                                      const std::string& heading_path, std::uint32_t token_est,
                                      std::optional<std::uint32_t> page_start, std::optional<std::uint32_t> page_end);
    // Stores the chunk's vector as it is (no length check): JSON text in vec0 mode, little-endian
    // 32-bit floats in BLOB mode.
    Status insert_vector(std::int64_t chunk_id, const std::vector<float>& embedding);

private:
    Connection& conn_;
    std::optional<Statement> chunk_;
    std::optional<Statement> vector_;
    std::optional<StorageMode> mode_;
};

// Inserts one chunk of the document; answers its new id (never reused).
Result<std::int64_t> insert_chunk(Connection& conn, const std::string& sha, std::uint32_t seq, const std::string& text,
                                  const std::string& heading_path, std::uint32_t token_est,
                                  std::optional<std::uint32_t> page_start, std::optional<std::uint32_t> page_end);

// Deletes the document's chunks and their vectors (from whichever vector table exists), all or
// nothing (a savepoint); the files row and the graph rows stay. Its cost follows the document's
// chunks, not the index's: vec0 vectors are deleted one key at a time.
Status delete_file_chunks(Connection& conn, const std::string& sha);

// Stores the chunk's vector as it is (no length check): JSON text in vec0 mode, little-endian
// 32-bit floats in BLOB mode.
Status insert_vector(Connection& conn, std::int64_t chunk_id, const std::vector<float>& embedding);

// How many stored vectors belong to the documents named in `shas_json`, a JSON array of shas.
Result<std::uint64_t> count_vectors(Connection& conn, const std::string& shas_json);
// Whether any stored vector belongs to the documents named in `shas_json`; stops at the first
// one found, where count_vectors reaches every vector of the documents (one vec0 point lookup
// each). Workspace "rag count: ..." on failure.
Result<bool> any_vectors(Connection& conn, const std::string& shas_json);

// The k nearest chunks of the whole index, nearest first: L2 distance inside sqlite-vec in
// vec0 mode, 1 - cosine over every stored vector in BLOB mode (knn_blob).
Result<std::vector<ChunkHit>> knn_search(Connection& conn, const std::vector<float>& query, std::uint32_t k);
// The BLOB-mode search: scores every stored vector, stable sort (ties keep read order), first k.
Result<std::vector<ChunkHit>> knn_blob(Connection& conn, const std::vector<float>& query, std::uint32_t k);
// Where sqlite-vec keeps one vector: its chunk row id, the vec0 chunk holding it and its slot there.
struct VectorSlot {
    std::int64_t id = 0;
    std::int64_t chunk = 0;
    std::int64_t slot = 0;
};

// How the restricted search of some documents will read their vectors, worked out before the
// query vector exists (a chat turn does it before asking the embedding server).
struct SearchPlan {
    enum class Way {
        Nothing,  // the documents have no stored vector
        Whole,    // vec0: they hold every document with a vector; sqlite-vec searches unfiltered
        Slots,    // vec0: their vectors (at most a third of the stored ones) are read where they lie
        Filter,   // vec0: sqlite-vec searches with their chunk ids as a filter
        Blob,     // BLOB mode: their vectors are read through the chunks' file index
    };
    Way way = Way::Nothing;
    std::vector<VectorSlot> slots;  // Slots: in storage order
    std::string shas_json;
};

// The plan for the documents named in `shas_json` (a JSON array of shas). Errors are worded as
// knn_search's, and "rag count: ..." for the check that any vector is stored.
Result<SearchPlan> plan_search_in(Connection& conn, const std::string& shas_json);
// The k nearest chunks of the planned documents, nearest first, with the distances of
// knn_search (ties in chunk order): exactly the k nearest of the documents' chunks. Nothing
// planned gives no hit.
Result<std::vector<ChunkHit>> knn_planned(Connection& conn, const SearchPlan& plan, const std::vector<float>& query,
                                          std::uint32_t k);
// plan_search_in, then knn_planned.
Result<std::vector<ChunkHit>> knn_search_in(Connection& conn, const std::vector<float>& query, std::uint32_t k,
                                            const std::string& shas_json);

// 1 - cosine similarity over the shorter length, in 32-bit floats; 2.0 when that length is 0
// or either vector is all zeros.
float cosine_distance(const std::vector<float>& q, const std::vector<float>& v);

// The vector as a JSON array without blanks, each number in the shortest form that reads back
// as the same 32-bit float. Workspace "embedding json: ..." for a value that is not finite.
Result<std::string> embedding_json(const std::vector<float>& embedding);
// The vector as consecutive little-endian 32-bit floats, no header.
std::string encode_embedding_blob(const std::vector<float>& embedding);
// Reads consecutive 4-byte groups; trailing bytes short of a group are ignored.
std::vector<float> decode_embedding_blob(std::string_view bytes);

}  // namespace quor_lib::ragstore::index
