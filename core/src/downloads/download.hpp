// Model downloads from the model hub. start() checks the catalog entry, registers the
// operation "dl:{sha256}" and hands the transfer to a detached job on the blocking pool. The
// job resumes from the partial file "models/.partial/{sha256}.part" (hashed again on every
// start), asks the hub for the rest with a Range header, verifies size and SHA-256, moves the
// file into the library and writes its "metadata.json" last. Progress reaches the page as
// "download://progress" and as the operation's progress. Logs under "dl".
//
// Threads: start() runs on the command thread; each job on a thread of the blocking pool,
// emitting its events from there. Jobs of different files share only the registry and the
// catalog; the registry's single flight on "dl:{sha256}" keeps two jobs off one partial file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "error/error.hpp"
#include "models/catalog.hpp"
#include "ops/ops.hpp"
#include "shell/app.hpp"

namespace quor_lib::downloads {

namespace fs = std::filesystem;

// What a job fetches, taken from the catalog at the start.
struct DownloadJob {
    std::string entry_id;
    std::string quant;
    std::string hf_repo;
    std::string file_name;
    std::string sha256;  // 64 lowercase hexadecimal characters
    std::uint64_t size_bytes = 0;
    // A body that delivers less than one byte a second for this long fails as a network error
    // (the partial file is kept for resuming).
    std::chrono::seconds stall_limit{60};
};

enum class DownloadState { Starting, Downloading, Verifying, Done, Failed, Cancelled };
// "starting", "downloading", "verifying", "done", "failed", "cancelled".
const char* state_text(DownloadState state);

// The payload of "download://progress".
struct DownloadProgress {
    std::string sha256;
    std::string entry_id;
    std::string quant;
    std::string file_name;
    std::uint64_t received_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t bytes_per_sec = 0;
    DownloadState state = DownloadState::Starting;
    std::optional<std::string> error;  // the error's display text, for "failed" and "cancelled"
};
// Keys in declared order, camelCase.
json::Json to_json(const DownloadProgress& p);
// The event of a job with that many bytes and that state; no rate and no error.
DownloadProgress progress_of(const DownloadJob& job, std::uint64_t received, DownloadState state);

// The catalog downloads take their entries from: the built-in one, unless the application has
// this state registered (a test's own catalog, which must outlive every job it starts).
struct DownloadCatalog {
    const models::Catalog* catalog = nullptr;
};
// That catalog: nullptr when the built-in document failed to parse.
const models::Catalog* catalog_in_use(const AppHandle& app);

// Starts the download of an entry's quantisation and returns once the job is queued, or at
// once when the model is installed already (after one "done" event, with no operation).
// Catalog "embedded catalog failed to parse"; Download "unknown model: {}", "unknown quant: {}",
// "{} {} has no download metadata", "split-file models are not supported yet", "invalid
// sha256: {}", "unsafe repository name in catalog: {}", "unsafe file name in catalog: {}",
// "download already running"; the library's errors. `root` is the data root; the job keeps its
// own copy.
Status start(const AppHandle& app, const fs::path& root, const std::string& entry_id, const std::string& quant);

// The job's body: runs the transfer, then ends the operation (done, failed or cancelled) and,
// after a failure, emits the last event with the error.
void download_job(const AppHandle& app, const fs::path& root, const DownloadJob& job, const ops::CancelToken& cancel);

// The transfer, verification and installation. Download "cancelled" when the token was set.
Status run_download(const AppHandle& app, const fs::path& root, const DownloadJob& job, const ops::CancelToken& cancel);

// Emits "download://progress"; a failure to emit is ignored.
void emit_progress(const AppHandle& app, const DownloadProgress& p);
// Emits the event, then sets the operation's progress to received of total.
void report_progress(const AppHandle& app, const std::string& op_id, const DownloadProgress& p);
// Download "network read failed: {}" with the read error's text.
QuorError network_error(const QuorError& read_error);

// Download "unsafe ... name in catalog: {}" for a repository or file name that would change the
// request's path or the file's place on disk: empty, "..", "\", a control character, and for
// the file name "." or "/".
Status check_hub_names(const std::string& hf_repo, const std::string& file_name);

// Bytes the disk must have free to finish a file of `size` with `held` bytes on disk: the rest
// plus 500 MiB, saturating.
std::uint64_t space_needed(std::uint64_t size, std::uint64_t held);

}  // namespace quor_lib::downloads
