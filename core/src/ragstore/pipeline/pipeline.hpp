// The indexing pipeline: a document's text chunked, embedded in batches and stored, its tier
// chosen and, for the graph tier, its entity graph built; the re-index, the graph upgrade and the
// start-up check that repairs what the index check found. Each run opens its own connection and
// runs under the operation "idx:{sha}" (at most one run or upgrade per document), on the calling
// thread (a blocking-pool worker). Logs under "rag".
// Its folder sits above the storage, extraction, chunking, embedding and graph it drives; its
// functions keep the index's namespace, where the commands and the start-up check name them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "hardware/report.hpp"
#include "ragstore/chunk/chunk.hpp"
#include "ragstore/embed/embed.hpp"
#include "ragstore/index/records.hpp"
#include "ragstore/index/sqlite.hpp"
#include "shell/app.hpp"

namespace quor_lib::ragstore::index {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kBatchTokens = 512;
inline constexpr std::uint32_t kBadChunkTokens = 4;
inline constexpr double kGraphBudgetGb = 20.0;
inline constexpr const char* kAlreadyRunning = "index already running for this file";
inline constexpr const char* kNoTextNote =
    "no text could be extracted (scanned PDFs need OCR \u2014 not supported yet)";
// The note on a document registered again after its index was quarantined.
inline constexpr const char* kRebuiltNote =
    "the index was rebuilt after a failed check \u2014 index this document again";
// The note on a document whose run or graph pass ended with the process that ran it.
inline constexpr const char* kInterruptedNote = "indexing was interrupted \u2014 index this document again";
// The start of the note on a document whose vectors come from another embedding model.
inline constexpr const char* kStaleModelNotePrefix = "embedded with ";

// Where a run's time went, for measurements (whole microseconds). A batch is stored while the
// next batch's embedding call is under way: the part of its storing that the call covers is
// counted apart from the part the run waited for.
struct RunTimings {
    std::uint64_t chunk_us = 0;
    std::uint64_t embed_us = 0;         // inside the embedding calls
    std::uint64_t store_us = 0;         // chunk and vector inserts with no embedding call under way
    std::uint64_t store_hidden_us = 0;  // chunk and vector inserts while an embedding call was under way
};

// The extracted text is read in pieces of this many bytes.
inline constexpr std::size_t kTextPiece = std::size_t{1} << 20;

// What a run calls out to; run_index(app, root, sha) uses the application's embedder.
struct IndexHooks {
    embed::EmbedFn embed;
    RunTimings* timings = nullptr;  // filled when set; the caller keeps it alive for the run
    std::size_t read_piece = kTextPiece;
};

// The chunks split into consecutive batches of chunk positions: a chunk joins the current batch
// unless that would take the batch's token estimates above 512 (a larger chunk stands alone).
std::vector<std::vector<std::size_t>> embed_batches(const std::vector<chunk::Chunk>& chunks);

// Graph for unified memory with a GPU budget of 20 GB (10^9 bytes) or more; vector otherwise.
index::IndexTier tier_for_report(const hardware::HardwareReport& report);
// tier_for_report of the hardware detection. What it reads (unified memory, the GPU memory
// budget) stays as it is while the process runs, so the first detection that succeeds is kept
// and later calls answer from it; a failed one is tried again. The detection's Hardware error.
Result<index::IndexTier> auto_rag_tier();

// Extracts (unless already extracted), chunks, embeds and stores the document, then chooses its
// tier and builds its graph for the graph tier. A cancelled run returns without error. Errors:
// Workspace "file {} not in library", kAlreadyRunning, "chunk reset: {}", "extracted.txt
// unreadable: {}" (also for a text past extract::kMaxExtractedBytes), "extraction produced no
// text", "embedding: {} vectors for {} chunks" (a short reply: the batch stores nothing, the
// document is "index_failed"), "meta write: {}", and those of extraction, embedding, storage,
// detection and the override read. `root` is the data root that holds the document and its index,
// as the command resolved it. Each batch is stored on a thread of the run's own while the run
// embeds the next one (the two never use the connection at the same time); the run returns only
// after the last store has ended. The extracted text is read in pieces of hooks.read_piece bytes,
// twice (its chunks counted, then cut, embedded and stored batch by batch): a run holds a piece,
// the chunk being cut and two batches, never the whole text, a whole long line or all of its
// chunks.
Status run_index(const AppHandle& app, const fs::path& root, const std::string& sha);
Status run_index(const AppHandle& app, const fs::path& root, const std::string& sha, const IndexHooks& hooks);

// Claims "idx:{sha}" (refused with kAlreadyRunning before anything changes), clears the
// document's chunks, graph rows and results, and runs the index again without re-extracting.
Status reindex(const AppHandle& app, const fs::path& root, const std::string& sha);
Status reindex(const AppHandle& app, const fs::path& root, const std::string& sha, const IndexHooks& hooks);

// Runs the graph pass alone over a document that has chunks ("Deep indexing · {}"). Cancelled:
// no error. A failed pass: graph "failed", the document "vector", the pass's error returned.
Status upgrade_to_graph(const AppHandle& app, const fs::path& root, const std::string& sha);

// The start-up check (housekeeping thread): the index file's own check, then, after a
// quarantine or when the index holds no document, every document still under "files"
// registered again from its "meta.json" as "imported" with kRebuiltNote; when the stored
// embedding model is another one, every indexed document gets the note "embedded with {model};
// ..." so that the page offers re-indexing. Logs what it could not do; never fails.
void check_index(const AppHandle& app, const fs::path& root);

// At start, before the first command (the setup hook): settles the documents left in a working
// state by a run that did not end (settle_interrupted, sparing those with an "idx:" operation
// running), logs how many and announces the list ("rag://files") when there were any. Does
// nothing without an index file; logs a failure and goes on.
void settle_interrupted_runs(const AppHandle& app, const fs::path& root);

// Settles every document left "extracted", "embedding" or "enriching" whose sha is not among
// `running` (the documents with an index operation under way), with kInterruptedNote: a graph
// pass over an indexed document ("enriching" with chunks counted, an upgrade) leaves it "vector"
// with its graph "pending"; anything else becomes "index_failed", which the page offers to
// index again. Answers how many it settled; Workspace "interrupted runs: {}" on failure.
Result<std::size_t> settle_interrupted(index::Connection& conn, const std::vector<std::string>& running);

// Registers every document folder under data_root/"files" whose name is a digest and whose
// "meta.json" reads (a regular file within files::kMaxMetaFileBytes, as the document store reads
// it), and which has no row yet, with kRebuiltNote; answers how many it registered. A folder that
// cannot be read is logged and passed over.
Result<std::size_t> reregister_documents(const fs::path& data_root);

}  // namespace quor_lib::ragstore::index
