// The transfer of one download: resume from the partial file, request the rest, copy the body
// while hashing it, verify, install.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/version.hpp"
#include "downloads/download.hpp"
#include "downloads/library.hpp"
#include "net/http.hpp"
#include "net/settings.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "shell/log.hpp"

namespace quor_lib::downloads {

namespace {

constexpr const char* kLogTarget = "dl";
constexpr std::size_t kHashPiece = 4u << 20;   // the partial file is hashed in 4 MiB pieces
constexpr std::size_t kWritePiece = 1u << 20;  // the body is written in 1 MiB pieces
constexpr auto kReportEvery = std::chrono::milliseconds(250);
constexpr long kConnectTimeoutMs = 20'000;

using Clock = std::chrono::steady_clock;

// The first byte of a "Content-Range: bytes {first}-{last}/{size}" header, or none.
std::optional<std::uint64_t> range_start(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    std::string_view v = *header;
    constexpr std::string_view kUnit = "bytes ";
    if (v.substr(0, kUnit.size()) != kUnit) return std::nullopt;
    v.remove_prefix(kUnit.size());
    std::uint64_t first = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), first);
    if (ec != std::errc() || end == v.data() + v.size() || *end != '-') return std::nullopt;
    return first;
}

// The bytes held so far: the digest and count of what the partial file holds, and the open file
// with a write buffer while a body streams in.
class Held {
public:
    ids::Sha256& digest() { return *digest_; }
    std::uint64_t count() const { return count_; }
    void add_hashed(std::uint64_t n) { count_ += n; }

    // Forgets every byte: the digest and count start again at zero.
    void restart() {
        digest_ = std::make_unique<ids::Sha256>();
        count_ = 0;
    }

    Status open(const std::filesystem::path& path, platform::OutFile::Mode mode) {
        QUOR_TRY(auto f, platform::OutFile::open(path, mode));
        file_.emplace(std::move(f));
        return {};
    }
    bool is_open() const { return file_.has_value(); }

    // Takes a piece of the body: hashed and counted now, written when the buffer is full.
    Status take(std::string_view piece) {
        digest_->update(piece);
        count_ += piece.size();
        buffer_.append(piece);
        if (buffer_.size() >= kWritePiece) return flush();
        return {};
    }

    // Writes what the buffer holds.
    Status flush() {
        if (buffer_.empty() || !file_) return {};
        auto written = file_->write(buffer_);
        buffer_.clear();
        return written;
    }

    // Writes the buffer and flushes the file to the device.
    Status sync() {
        QUOR_TRY_STATUS(flush());
        return file_ ? file_->sync() : Status{};
    }

private:
    std::unique_ptr<ids::Sha256> digest_ = std::make_unique<ids::Sha256>();
    std::uint64_t count_ = 0;
    std::optional<platform::OutFile> file_;
    std::string buffer_;
};

// Hashes the partial file found at the start into `held`. A file longer than the catalog size
// is deleted and the transfer begins at byte 0.
Status read_partial(const std::filesystem::path& partial, const DownloadJob& job, Held& held) {
    if (!platform::file_kind(partial, platform::Links::Follow).ok()) return {};
    QUOR_TRY_STATUS(platform::read_pieces(partial, kHashPiece, [&](std::string_view piece) {
        held.digest().update(piece);
        held.add_hashed(piece.size());
        return true;
    }));
    if (held.count() > job.size_bytes) {
        QUOR_TRY_STATUS(platform::remove_file(partial));
        held.restart();
    }
    log::info(kLogTarget, "resuming {} from {} bytes", job.file_name, held.count());
    return {};
}

// Fails when the file system holding the partial file has less room than the rest of the file
// needs. A file system whose free space cannot be read is not checked.
Status check_space(const std::filesystem::path& partial_dir, const DownloadJob& job, std::uint64_t held) {
    auto available = platform::available_space(partial_dir);
    if (!available.ok()) return {};
    const std::uint64_t need = space_needed(job.size_bytes, held);
    if (available.value() >= need) return {};
    return QuorError::download(fmt::format("not enough disk space: need {:.1f} GB free, have {:.1f} GB",
                                           static_cast<double>(need) / 1e9,
                                           static_cast<double>(available.value()) / 1e9));
}

// What one request ended with, beyond the client's own result.
struct Outcome {
    bool head_seen = false;
    bool cancelled = false;
    bool too_long = false;  // the body passed the catalog size
    bool restart = false;   // a 206 that does not continue the bytes held
    std::optional<QuorError> error;
};

}  // namespace

Status run_download(const AppHandle& app, const fs::path& root, const DownloadJob& job,
                    const ops::CancelToken& cancel) {
    const std::string op_id = "dl:" + job.sha256;
    QUOR_TRY(auto library, models_dir(root));
    const std::filesystem::path partial_dir = library / ".partial";
    const std::filesystem::path partial = partial_dir / (job.sha256 + ".part");
    QUOR_TRY(auto model_directory, model_dir(root, job.sha256));

    DownloadProgress p = progress_of(job, 0, DownloadState::Starting);
    report_progress(app, op_id, p);

    Held held;
    QUOR_TRY_STATUS(read_partial(partial, job, held));
    QUOR_TRY_STATUS(check_space(partial_dir, job, held.count()));

    net::Request request;
    request.url = fmt::format("{}/{}/resolve/main/{}?download=true", net::hub_base(), job.hf_repo, job.file_name);
    request.connect_timeout_ms = kConnectTimeoutMs;
    request.low_speed_bytes = 1;
    request.low_speed_secs = static_cast<long>(job.stall_limit.count());
    request.cancel = cancel.get();
    // A body that ends early is worded below by the bytes held, which stay for a resume.
    request.short_body_ends = true;

    const bool complete_already = job.size_bytes > 0 && held.count() == job.size_bytes;
    // At most two requests: a 206 that does not continue the bytes held starts the file again
    // with a request for all of it.
    for (int attempt = 0; !complete_already; ++attempt) {
        request.headers = {{"User-Agent", std::string("quor/") + kPackageVersion}};
        if (held.count() > 0 && held.count() < job.size_bytes) {
            request.headers.emplace_back("Range", fmt::format("bytes={}-", held.count()));
        }

        Outcome out;
        auto window_start = Clock::now();
        std::uint64_t window_count = held.count();
        auto on_head = [&](const net::ResponseHead& head) {
            out.head_seen = true;
            auto mode = platform::OutFile::Mode::Truncate;
            if (head.status == 206) {
                auto first = range_start(head.header("content-range"));
                if (first && *first == held.count() && held.count() > 0) {
                    mode = platform::OutFile::Mode::Append;
                } else if (!first || *first != 0) {
                    if (held.count() == 0) {
                        out.error = QuorError::download("HTTP " + net::status_text(206) + " from Hugging Face");
                    } else {
                        out.restart = true;
                    }
                    return false;
                }
            } else if (head.status == 416) {
                out.error = QuorError::download("server rejected resume range; delete the partial and retry");
                return false;
            } else if (head.status != 200) {
                out.error = QuorError::download("HTTP " + net::status_text(head.status) + " from Hugging Face");
                return false;
            }
            if (mode == platform::OutFile::Mode::Truncate) held.restart();
            if (auto opened = held.open(partial, mode); !opened.ok()) {
                out.error = std::move(opened).error();
                return false;
            }
            window_start = Clock::now();
            window_count = held.count();
            return true;
        };
        auto on_body = [&](std::string_view piece) {
            if (cancel && cancel->load()) {
                out.cancelled = true;
                return false;
            }
            if (auto taken = held.take(piece); !taken.ok()) {
                out.error = std::move(taken).error();
                return false;
            }
            // A body longer than the file is not copied on: a misbehaving server cannot fill the disk.
            if (held.count() > job.size_bytes) {
                out.too_long = true;
                return false;
            }
            auto now = Clock::now();
            auto elapsed = now > window_start ? now - window_start : Clock::duration::zero();
            if (elapsed >= kReportEvery) {
                double secs = std::chrono::duration<double>(elapsed).count();
                p.state = DownloadState::Downloading;
                p.received_bytes = held.count();
                p.bytes_per_sec = static_cast<std::uint64_t>(static_cast<double>(held.count() - window_count) / secs);
                report_progress(app, op_id, p);
                window_start = now;
                window_count = held.count();
            }
            return true;
        };

        auto transfer = net::stream(request, on_head, on_body);
        if ((transfer.ok() && transfer.value().end == net::End::Cancelled) || out.cancelled) {
            (void)held.sync();  // keep what arrived for the next start
            return QuorError::download("cancelled");
        }
        if (out.error) {
            (void)held.flush();
            return *out.error;
        }
        if (!transfer.ok()) {
            if (!out.head_seen) return QuorError::download(transfer.error().payload_text());
            (void)held.flush();
            return network_error(transfer.error());
        }
        if (out.restart && attempt == 0) {
            log::info(kLogTarget, "{}: the server did not continue at byte {}; starting again", job.file_name,
                      held.count());
            held.restart();
            continue;
        }
        if (out.restart) return QuorError::download("HTTP " + net::status_text(206) + " from Hugging Face");
        if (out.too_long) {
            (void)held.flush();
            break;
        }
        QUOR_TRY_STATUS(held.sync());
        break;
    }

    if (held.count() != job.size_bytes) {
        return QuorError::download(fmt::format(
            "incomplete: got {} of {} bytes (connection ended early — retry to resume)", held.count(), job.size_bytes));
    }

    p.state = DownloadState::Verifying;
    p.received_bytes = held.count();
    p.bytes_per_sec = 0;
    report_progress(app, op_id, p);

    if (held.digest().hex_digest() != job.sha256) {
        (void)platform::remove_file(partial);
        return QuorError::download("checksum mismatch — the download was corrupted and has been discarded; try again");
    }

    QUOR_TRY_STATUS(platform::create_dir_all(model_directory));
    const std::filesystem::path installed = model_directory / job.file_name;
    QUOR_TRY_STATUS(platform::rename_replacing(partial, installed));

    const models::Catalog* cat = catalog_in_use(app);
    if (cat == nullptr) return models::catalog_absent();
    const models::CatalogEntry* entry = models::find_entry(*cat, job.entry_id);

    LibraryModel record;
    record.sha256 = job.sha256;
    record.file_name = job.file_name;
    record.path = installed.string();
    record.size_bytes = job.size_bytes;
    record.display_name = entry != nullptr ? entry->name : job.file_name;
    record.entry_id = job.entry_id;
    record.quant = job.quant;
    record.source = "huggingface";
    record.added_at = time::now_rfc3339();
    QUOR_TRY_STATUS(write_metadata(root, record));
    log::info(kLogTarget, "installed {} ({})", job.file_name, job.sha256);

    p.state = DownloadState::Done;
    p.received_bytes = job.size_bytes;
    emit_progress(app, p);
    return {};
}

}  // namespace quor_lib::downloads
