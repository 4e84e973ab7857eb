#include "runtime/provision.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "net/http.hpp"
#include "net/settings.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"
#include "platform/run_capture.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib::runtime {

namespace {

// Debian's tar, named by absolute path so that nothing on PATH stands in for it.
constexpr const char* kTar = "/usr/bin/tar";
constexpr long kDownloadTimeoutMs = 600'000;
// Far above any release archive; a body past it fails the download instead of exhausting memory.
constexpr std::size_t kMaxArchiveBytes = std::size_t(2) << 30;
constexpr auto kTarTimeout = std::chrono::minutes(10);
// Where the archive is unpacked before its server folder is moved into place.
constexpr const char* kStagingName = ".unpacking";

// One provisioning at a time in the process: the engine and the embedding server share the
// archive file and the directory.
std::mutex& provision_mutex() {
    static std::mutex mu;
    return mu;
}

void report(const ProgressFn& progress, const std::string& text) {
    if (progress) progress(text);
}

// Anything at the path that can be examined (a file, even not executable).
bool exists_at(const fs::path& path) { return platform::file_kind(path, platform::Links::Follow).ok(); }

// Runs tar on the archive into `into`; its standard error is the failure's text.
Status unpack(const fs::path& archive, const fs::path& into) {
    platform::CaptureLimits limits;
    limits.timeout = kTarTimeout;
    limits.stderr_to_output = true;  // tar -x writes nothing to its standard output
    auto ran = platform::run_capture(kTar, {"-xzf", archive.string(), "-C", into.string()}, limits);
    if (!ran) {
        // A system error number means tar could not be started; the run's own limits have none.
        const error::IoError* io = ran.error().io();
        if (io != nullptr && io->os_code != 0) return tar_spawn_error(*io);
        return QuorError::runtime("tar extract failed: " + ran.error().payload_text());
    }
    if (ran->status != 0) return QuorError::runtime("tar extract failed: " + text::sanitize_utf8(ran->out));
    return {};
}

}  // namespace

RuntimeLayout runtime_layout(const fs::path& data_root) {
    RuntimeLayout l;
    l.dir = data_root / "runtimes" / (std::string(kRuntimeTag) + "-" + kRuntimeArch);
    l.archive = l.dir / kRuntimeArchiveName;
    l.executable = l.dir / (std::string("llama-") + kRuntimeTag) / "llama-server";
    return l;
}

RuntimeSource release_source() {
    return RuntimeSource{
        net::release_base() + "/ggml-org/llama.cpp/releases/download/" + kRuntimeTag + "/" + kRuntimeArchiveName,
        net::runtime_sha256()};
}

QuorError tar_spawn_error(const error::IoError& err) {
    return QuorError::runtime("tar spawn failed: " + err.to_string());
}

Status download_archive(const std::string& url, const fs::path& destination) {
    net::Request req;
    req.url = url;
    req.timeout_ms = kDownloadTimeoutMs;
    req.follow_redirects = true;
    auto failed = [&](const std::string& why) { return QuorError::runtime("download " + url + ": " + why); };
    auto got = net::fetch(req, kMaxArchiveBytes);
    if (!got) return failed(got.error().payload_text());
    const net::Response& res = *got;
    if (res.head.status < 200 || res.head.status > 299) return failed(net::status_text(res.head.status));
    return platform::write_file_durable(destination, res.body);
}

Status verify_archive(const fs::path& path, const std::string& expected) {
    // Streamed in 8 KiB pieces: the archive is never held whole for the digest.
    QUOR_TRY(std::string actual, [&]() -> Result<std::string> {
        ids::Sha256 sha;
        QUOR_TRY_STATUS(platform::read_pieces(path, 8192, [&](std::string_view piece) {
            sha.update(piece);
            return true;
        }));
        return sha.hex_digest();
    }());
    if (actual == expected) return {};
    (void)platform::remove_file(path);
    return QuorError::runtime("llama.cpp archive checksum mismatch: expected " + expected + ", got " + actual);
}

Result<fs::path> provision_runtime_at(const RuntimeLayout& layout, const RuntimeSource& source,
                                      const ProgressFn& progress) {
    std::lock_guard<std::mutex> serial(provision_mutex());
    if (exists_at(layout.executable)) return layout.executable;

    QUOR_TRY_STATUS(platform::create_dir_all(layout.dir));
    report(progress, "downloading llama.cpp runtime…");
    QUOR_TRY_STATUS(download_archive(source.url, layout.archive));
    report(progress, "verifying runtime checksum…");
    QUOR_TRY_STATUS(verify_archive(layout.archive, source.sha256));
    report(progress, "extracting runtime…");

    // Unpacked aside and moved into place whole, so that an unpack cut short (a full disk, a
    // crash) never leaves a partial executable that later calls would take as the runtime.
    const fs::path staging = layout.dir / kStagingName;
    QUOR_TRY_STATUS(platform::remove_tree(staging));
    QUOR_TRY_STATUS(platform::create_dir_all(staging));
    auto unpacked = unpack(layout.archive, staging);
    if (!unpacked.ok()) {
        (void)platform::remove_tree(staging);
        return unpacked.error();
    }
    const fs::path server_dir = layout.executable.parent_path();
    const fs::path staged_dir = staging / server_dir.filename();
    const fs::path staged_exe = staged_dir / layout.executable.filename();
    if (!exists_at(staged_exe)) {
        (void)platform::remove_tree(staging);
        return QuorError::runtime("llama-server missing after extraction: " + layout.executable.string());
    }
    Status placed = platform::set_mode(staged_exe, 0755);
    // A folder left without the executable by an earlier version of the unpack gives way.
    if (placed.ok()) placed = platform::remove_tree(server_dir);
    if (placed.ok()) placed = platform::rename_noreplace(staged_dir, server_dir);
    (void)platform::remove_tree(staging);
    if (!placed.ok()) return placed.error();
    (void)platform::remove_file(layout.archive);
    return layout.executable;
}

Result<fs::path> provision_runtime(const ProgressFn& progress) {
    auto root = workspaces::data_root();
    if (!root) return QuorError::runtime("no app data dir: " + root.error().payload_text());
    return provision_runtime_at(runtime_layout(*root), release_source(), progress);
}

platform::SpawnOptions server_spawn_options(const fs::path& exe) {
    platform::SpawnOptions options;
    options.null_stdio = true;
    const std::string lib_dir = exe.parent_path().string();
    options.working_dir = lib_dir;
    const char* inherited = std::getenv("LD_LIBRARY_PATH");
    options.env.push_back("LD_LIBRARY_PATH=" + lib_dir +
                          (inherited != nullptr && *inherited != '\0' ? ":" + std::string(inherited) : ""));
    return options;
}

}  // namespace quor_lib::runtime
