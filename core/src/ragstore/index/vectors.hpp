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

// Inserts one chunk of the document; answers its new id (never reused).
Result<std::int64_t> insert_chunk(Connection& conn, const std::string& sha, std::uint32_t seq, const std::string& text,
                                  const std::string& heading_path, std::uint32_t token_est,
                                  std::optional<std::uint32_t> page_start, std::optional<std::uint32_t> page_end);

// Deletes the document's chunks and their vectors (from whichever vector table exists); the
// files row and the graph rows stay.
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
// The k nearest chunks among those of the documents named in `shas_json` (a JSON array of
// shas), nearest first, with the distances of knn_search; the cost follows the documents'
// size. vec0 mode reads the documents' vectors from sqlite-vec's own tables; it hands the
// search to sqlite-vec, unfiltered when they hold every stored vector, else filtered by their
// chunk ids when they hold more than a third of them or the file is not laid out as sqlite-vec
// 0.1 lays it out. BLOB mode reads and scores the documents'
// vectors, found through the chunks' file index. Ties keep chunk order. Errors are worded as knn_search's.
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
