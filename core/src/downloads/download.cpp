/*
 * Turns a catalog entry and quant into a queued transfer and reports how it ended. start()
 * resolves and checks everything on the caller's thread, registers the operation, then queues
 * download_job(), which calls run_download() and maps its result to the operation's end. Both
 * build the operation id from the job's digest, so the two spellings must stay equal. The
 * remaining functions are helpers for progress payloads, name checks and disk space.
 */
#include "downloads/download.hpp"

#include <limits>

#include "downloads/library.hpp"
#include "platform/fs.hpp"
#include "shell/blocking_pool.hpp"
#include "shell/log.hpp"

namespace quor_lib::downloads {

namespace {

constexpr const char* kLogTarget = "dl";

bool has_control(const std::string& s) {
    // The bytes are read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative and count as control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Refuses ".." anywhere, so "a..b" fails too. A "/" passes here because a repository name may hold
// one; check_hub_names() refuses it for file names.
bool unsafe_part(const std::string& s) {
    return s.empty() || s.find("..") != std::string::npos || s.find('\\') != std::string::npos || has_control(s);
}

}  // namespace

DownloadProgress progress_of(const DownloadJob& job, std::uint64_t received, DownloadState state) {
    DownloadProgress p;
    p.sha256 = job.sha256;
    p.entry_id = job.entry_id;
    p.quant = job.quant;
    p.file_name = job.file_name;
    p.received_bytes = received;
    p.total_bytes = job.size_bytes;
    p.state = state;
    return p;
}

const char* state_text(DownloadState state) {
    switch (state) {
        case DownloadState::Starting: return "starting";
        case DownloadState::Downloading: return "downloading";
        case DownloadState::Verifying: return "verifying";
        case DownloadState::Done: return "done";
        case DownloadState::Failed: return "failed";
        case DownloadState::Cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators. With no default case, the compiler can warn
    // when a new state lacks its text.
    return "failed";
}

json::Json to_json(const DownloadProgress& p) {
    json::Json j = json::Json::object();
    j["sha256"] = p.sha256;
    j["entryId"] = p.entry_id;
    j["quant"] = p.quant;
    j["fileName"] = p.file_name;
    j["receivedBytes"] = p.received_bytes;
    j["totalBytes"] = p.total_bytes;
    j["bytesPerSec"] = p.bytes_per_sec;
    j["state"] = state_text(p.state);
    j["error"] = json::opt(p.error);
    return j;
}

void emit_progress(const AppHandle& app, const DownloadProgress& p) { app.emit("download://progress", to_json(p)); }

void report_progress(const AppHandle& app, const std::string& op_id, const DownloadProgress& p) {
    emit_progress(app, p);
    app.state<ops::Ops>().progress(app, op_id, p.received_bytes, p.total_bytes, "");
}

QuorError network_error(const QuorError& read_error) {
    return QuorError::download("network read failed: " + read_error.payload_text());
}

Status check_hub_names(const std::string& hf_repo, const std::string& file_name) {
    if (unsafe_part(hf_repo)) {
        // The refused name may itself hold control characters, so it is escaped before it enters
        // the message.
        return QuorError::download("unsafe repository name in catalog: " + log::escape_controls(hf_repo));
    }
    if (unsafe_part(file_name) || file_name == "." || file_name.find('/') != std::string::npos) {
        return QuorError::download("unsafe file name in catalog: " + log::escape_controls(file_name));
    }
    return {};
}

std::uint64_t space_needed(std::uint64_t size, std::uint64_t held) {
    constexpr std::uint64_t kMargin = 500ull * 1024 * 1024;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Guards the unsigned subtraction: when more is held than the size, the rest is 0 instead of
    // wrapping. A size of 1000 with 400 held leaves 600, so the answer is 524288600.
    std::uint64_t rest = size > held ? size - held : 0;
    return rest > kMax - kMargin ? kMax : rest + kMargin;
}

const models::Catalog* catalog_in_use(const AppHandle& app) {
    // A registered state wins even when its pointer is null; start() then answers as for an absent
    // catalog.
    if (app.app().states().has<DownloadCatalog>()) return app.state<DownloadCatalog>().catalog;
    return models::catalog();
}

Status start(const AppHandle& app, const fs::path& root, const std::string& entry_id, const std::string& quant) {
    const models::Catalog* cat = catalog_in_use(app);
    if (cat == nullptr) return models::catalog_absent();
    const models::CatalogEntry* entry = models::find_entry(*cat, entry_id);
    if (entry == nullptr) return QuorError::download("unknown model: " + entry_id);
    const models::QuantOption* option = models::find_quant(*entry, quant);
    if (option == nullptr) return QuorError::download("unknown quant: " + quant);
    if (option->files.empty()) return QuorError::download(entry_id + " " + quant + " has no download metadata");
    // Past this check the list has exactly one file, which makes front() below valid.
    if (option->files.size() > 1) return QuorError::download("split-file models are not supported yet");

    const models::QuantFile& file = option->files.front();
    // The job holds copies of the catalog's texts, so the worker needs no pointer into the
    // catalog.
    DownloadJob job;
    job.entry_id = entry->id;
    job.quant = option->label;
    job.hf_repo = entry->hf_repo;
    job.file_name = file.name;
    job.sha256 = file.sha256;
    job.size_bytes = file.size_bytes;
    // The names go into the request's path and the file's path: refused before either is built.
    QUOR_TRY_STATUS(check_hub_names(job.hf_repo, job.file_name));

    // Also validates the digest, before it becomes part of the operation id.
    QUOR_TRY(auto dir, model_dir(root, job.sha256));
    // The record is written last, so its presence means the model is installed. The event then
    // gives the full size as received.
    if (platform::file_kind(dir / "metadata.json", platform::Links::Follow).ok()) {
        emit_progress(app, progress_of(job, job.size_bytes, DownloadState::Done));
        return {};
    }

    auto& ops = app.state<ops::Ops>();
    const std::string id = "dl:" + job.sha256;
    auto token = ops.begin(app, id, ops::OpKind::Download, "Download · " + job.file_name, true,
                           ops::OpRetry{job.entry_id, job.quant});
    // No token means the registry refused the id, so nothing was registered here that would need
    // ending.
    if (!token) return QuorError::download("download already running");
    // Everything is captured by value because start() returns, and its reference parameters may
    // end, before the job runs.
    if (!shell::blocking_pool().spawn([app, root, job, cancel = *token] { download_job(app, root, job, cancel); })) {
        // The operation is already registered, and without a job nothing else would end it, so it
        // is failed here before returning.
        ops.failed(app, id, "download error: no worker thread could be started");
        return QuorError::download("no worker thread could be started");
    }
    return {};
}

void download_job(const AppHandle& app, const fs::path& root, const DownloadJob& job, const ops::CancelToken& cancel) {
    auto& ops = app.state<ops::Ops>();
    const std::string id = "dl:" + job.sha256;
    auto result = run_download(app, root, job, cancel);
    if (result.ok()) {
        ops.done(app, id);
        return;
    }
    const QuorError& err = result.error();
    const std::string text = err.to_string();
    log::warn(kLogTarget, "download {} ended: {}", job.sha256, text);
    // Cancellation is told from failure by this exact kind and text, so run_download() must keep
    // reporting it as "cancelled"; other wording would end the operation as failed.
    const bool cancelled = err.kind() == error::ErrorKind::Download && err.payload_text() == "cancelled";
    if (cancelled) {
        ops.cancelled(app, id);
    } else {
        ops.failed(app, id, text);
    }
    // The closing event gives 0 received bytes, whatever the transfer had reached.
    DownloadProgress last = progress_of(job, 0, cancelled ? DownloadState::Cancelled : DownloadState::Failed);
    last.error = text;
    emit_progress(app, last);
}

}  // namespace quor_lib::downloads
