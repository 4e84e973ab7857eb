#include "runtime/provision.hpp"

#include <sys/wait.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "net/http.hpp"
#include "net/settings.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/run_capture.hpp"
#include "platform/tree.hpp"

namespace quor_lib::runtime {

namespace {

// Debian's tar, named by absolute path so that nothing on PATH stands in for it.
constexpr const char* kTar = "/usr/bin/tar";
constexpr long kDownloadTimeoutMs = 600'000;
// Bytes gathered before each write of the archive file.
constexpr std::size_t kWritePiece = 1u << 20;
constexpr auto kTarTimeout = std::chrono::minutes(10);
constexpr auto kVersionTimeout = std::chrono::seconds(30);
constexpr std::size_t kRunOutputCap = 64u << 10;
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

// The archives refused while the process runs, by runtime folder, URL and digest, with the error
// they gave (RuntimeSource::remember_refusal). Guarded by provision_mutex().
std::map<std::string, QuorError>& refused_archives() {
    static std::map<std::string, QuorError> refused;
    return refused;
}

// Runs tar on the archive into `into`; its standard error is the failure's text. The files are
// ours, not the archive's owners', and `into` keeps its own owner and mode. The archive's modes
// are taken as they are, special bits included, so that check_unpacked sees them.
Status unpack(const fs::path& archive, const fs::path& into) {
    platform::CaptureLimits limits;
    limits.timeout = kTarTimeout;
    limits.stderr_to_output = true;  // tar -x writes nothing to its standard output
    auto ran = platform::run_capture(
        kTar,
        {"-xzf", archive.string(), "-C", into.string(), "--no-same-owner", "--same-permissions", "--no-overwrite-dir"},
        limits);
    if (!ran) {
        // A system error number means tar could not be started; the run's own limits have none.
        const error::IoError* io = ran.error().io();
        if (io != nullptr && io->os_code != 0) return tar_spawn_error(*io);
        return QuorError::runtime("tar extract failed: " + ran.error().payload_text());
    }
    if (ran->status != 0) return QuorError::runtime("tar extract failed: " + text::sanitize_utf8(ran->out));
    return {};
}

// Success when the digests are equal; otherwise the file is deleted and the error names both.
Status compare_digest(const fs::path& path, const std::string& expected, const std::string& actual) {
    if (actual == expected) return {};
    (void)platform::remove_file(path);
    return QuorError::runtime("llama.cpp archive checksum mismatch: expected " + expected + ", got " + actual);
}

// Whether a failure came from the archive's own bytes: the same archive fails the same way again.
enum class Fault : std::uint8_t { None, Archive };

// True when `path` is `folder` or lies inside it (both real paths).
bool within(const fs::path& path, const fs::path& folder) {
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// A relative link text that can only lead down from the link's own folder: without "..".
bool leads_down(const std::string& target) {
    if (target.empty()) return false;
    for (const auto& part : fs::path(target)) {
        if (part == "..") return false;
    }
    return true;
}

// Gives an entry the mode it should have when it differs: no special bits, no write for group
// and others.
Status settle_mode(const platform::TreeEntry& entry, unsigned mode) {
    return entry.mode == mode ? Status{} : platform::set_mode_nofollow(entry.path, mode);
}

// Checks every entry tar unpacked into `staging`, without following a link, before anything of
// it is used: no device, FIFO or socket, no setuid or setgid file, and no link that is absolute
// or leads out of the server's folder `top` (one that leads to nothing must lead downwards). Files take 0755
// (executable) or 0644, folders 0755. Then the server's folder must be a folder and the server a
// regular file, neither a link, and the server takes 0755 through a descriptor of its own.
// A refusal sets `fault`.
Status check_unpacked(const fs::path& staging, const fs::path& top, const fs::path& exe, Fault& fault) {
    auto refused = [&](const std::string& why) {
        fault = Fault::Archive;
        return QuorError::runtime("runtime archive refused: " + why);
    };
    QUOR_TRY(fs::path real_staging, platform::real_path(staging));
    const fs::path real_top = real_staging / top.filename();
    const std::string top_name = top.filename().string();
    QUOR_TRY_STATUS(platform::walk_tree(staging, [&](const platform::TreeEntry& e) -> Status {
        const std::string name = e.relative.string();
        switch (e.kind) {
            case platform::FileKind::Other: return refused(name + " is a " + e.special);
            case platform::FileKind::Symlink: {
                // An absolute link would lead elsewhere once the folder is moved into place.
                auto real = platform::real_path(e.path);
                const bool inside =
                    !fs::path(e.target).is_absolute() && (real.ok() ? within(*real, real_top) : leads_down(e.target));
                if (!inside) return refused(name + " links outside " + top_name + " (to " + e.target + ")");
                return {};
            }
            case platform::FileKind::Regular:
                if ((e.mode & 06000u) != 0) return refused(name + " has the setuid or setgid bit");
                return settle_mode(e, (e.mode & 0111u) != 0 ? 0755u : 0644u);
            case platform::FileKind::Directory: return settle_mode(e, 0755u);
        }
        return {};
    }));
    auto missing = [&] { return QuorError::runtime("llama-server missing after extraction: " + exe.string()); };
    const fs::path staged_exe = top / exe.filename();
    auto top_kind = platform::file_kind(top, platform::Links::NoFollow);
    if (!top_kind.ok()) return missing();
    if (*top_kind == platform::FileKind::Symlink) return refused(top_name + " is a link, not a folder");
    if (*top_kind != platform::FileKind::Directory) return missing();
    const std::string exe_name = top_name + "/" + exe.filename().string();
    auto exe_kind = platform::file_kind(staged_exe, platform::Links::NoFollow);
    if (!exe_kind.ok()) return missing();
    if (*exe_kind == platform::FileKind::Symlink) return refused(exe_name + " is a link, not a file");
    if (*exe_kind != platform::FileKind::Regular) return refused(exe_name + " is not a file");
    return platform::set_mode_nofollow(staged_exe, 0755);
}

}  // namespace

RuntimeLayout runtime_layout(const fs::path& data_root, RuntimeKind kind) {
    const bool vulkan = kind == RuntimeKind::Vulkan;
    RuntimeLayout l;
    l.dir = data_root / "runtimes" / (std::string(kRuntimeTag) + (vulkan ? "-vulkan-" : "-") + kRuntimeArch);
    l.archive = l.dir / (vulkan ? kVulkanRuntimeArchiveName : kRuntimeArchiveName);
    l.executable = l.dir / (std::string("llama-") + kRuntimeTag) / "llama-server";
    return l;
}

RuntimeSource release_source(RuntimeKind kind) {
    const std::string base = net::release_base() + "/ggml-org/llama.cpp/releases/download/" + kRuntimeTag + "/";
    if (kind == RuntimeKind::Vulkan) {
        RuntimeSource vulkan{base + kVulkanRuntimeArchiveName, net::vulkan_runtime_sha256(),
                             "llama.cpp Vulkan runtime"};
        vulkan.remember_refusal = true;  // the CPU runtime takes over; fetching again helps nothing
        return vulkan;
    }
    return RuntimeSource{base + kRuntimeArchiveName, net::runtime_sha256(), "llama.cpp runtime"};
}

QuorError tar_spawn_error(const error::IoError& err) {
    return QuorError::runtime("tar spawn failed: " + err.to_string());
}

Result<std::string> download_archive(const std::string& url, const fs::path& destination,
                                     std::chrono::seconds stall_limit) {
    net::Request req;
    req.url = url;
    req.timeout_ms = kDownloadTimeoutMs;
    req.low_speed_bytes = 1;
    req.low_speed_secs = static_cast<long>(stall_limit.count());
    req.follow_redirects = true;
    auto failed = [&](const std::string& why) { return QuorError::runtime("download " + url + ": " + why); };
    auto too_large = [&] {
        return failed("the archive is larger than " + std::to_string(kMaxArchiveBytes) + " bytes");
    };

    // The body goes to the file piece by piece as it arrives, hashed on the way: only one piece
    // is ever held, whatever the host sends or declares.
    int status = 0;
    std::optional<QuorError> stop;  // why the transfer was stopped from here
    std::optional<platform::OutFile> file;
    ids::Sha256 sha;
    std::uint64_t taken = 0;
    std::string piece;
    auto write_piece = [&]() -> bool {
        if (piece.empty()) return true;
        Status w = file->write(piece);
        piece.clear();
        if (!w.ok()) stop = w.error();
        return w.ok();
    };
    auto on_head = [&](const net::ResponseHead& head) {
        status = head.status;
        if (status < 200 || status > 299) return false;
        if (auto length = head.header("content-length")) {
            std::uint64_t declared = 0;
            const char* end = length->data() + length->size();
            auto [at, ec] = std::from_chars(length->data(), end, declared);
            if (ec == std::errc::result_out_of_range ||
                (ec == std::errc() && at == end && declared > kMaxArchiveBytes)) {
                stop = too_large();
                return false;
            }
        }
        auto opened = platform::OutFile::open(destination, platform::OutFile::Mode::Truncate);
        if (!opened.ok()) {
            stop = opened.error();
            return false;
        }
        file.emplace(std::move(*opened));
        return true;
    };
    auto on_body = [&](std::string_view data) {
        if (!file) return false;
        taken += data.size();
        if (taken > kMaxArchiveBytes) {
            stop = too_large();
            return false;
        }
        sha.update(data);
        piece.append(data);
        return piece.size() < kWritePiece || write_piece();
    };
    auto got = net::stream(req, on_head, on_body);
    auto discard = [&](QuorError err) -> Result<std::string> {
        file.reset();
        (void)platform::remove_file(destination);
        return err;
    };
    if (stop) return discard(*stop);
    if (!got) return discard(failed(got.error().payload_text()));
    if (status < 200 || status > 299) return discard(failed(net::status_text(status)));
    if (!file) {  // a 2xx answer without a body: an empty archive
        auto opened = platform::OutFile::open(destination, platform::OutFile::Mode::Truncate);
        if (!opened.ok()) return opened.error();
        file.emplace(std::move(*opened));
    }
    if (!write_piece()) return discard(*stop);
    file.reset();
    return sha.hex_digest();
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
    return compare_digest(path, expected, actual);
}

namespace {

// Provisions a runtime that is not in place: creates its folder, downloads the archive and
// proves its digest, unpacks it into a private staging folder, checks what it holds and that its
// server runs, then moves the server's folder into place and deletes the archive. A failure
// leaves neither the archive nor the staging folder: an archive that tar cannot unpack (a member
// written through a link, a hard link out of the folder, a ".." member) is deleted like one that
// is refused, as the next call fetches it afresh anyway.
Result<fs::path> fetch_and_unpack(const RuntimeLayout& layout, const RuntimeSource& source, const ProgressFn& progress,
                                  Fault& fault) {
    QUOR_TRY_STATUS(platform::create_dir_all(layout.dir));
    report(progress, "downloading " + source.name + "…");
    QUOR_TRY(std::string digest, download_archive(source.url, layout.archive, source.stall_limit));
    report(progress, "verifying runtime checksum…");
    if (Status same = compare_digest(layout.archive, source.sha256, digest); !same.ok()) {
        fault = Fault::Archive;
        return same.error();
    }
    report(progress, "extracting runtime…");

    // Unpacked aside, in a folder only this user can enter, checked, and moved into place whole:
    // an unpack cut short (a full disk, a crash) never leaves a partial executable that later
    // calls would take as the runtime, and what the archive holds is used only once it passed.
    const fs::path staging = layout.dir / kStagingName;
    QUOR_TRY_STATUS(platform::remove_tree(staging));
    QUOR_TRY_STATUS(platform::create_dir_with_mode(staging, 0700));
    auto drop = [&](QuorError err, bool archive_too) -> Result<fs::path> {
        (void)platform::remove_tree(staging);
        if (archive_too) (void)platform::remove_file(layout.archive);
        return err;
    };
    if (Status unpacked = unpack(layout.archive, staging); !unpacked.ok()) return drop(unpacked.error(), true);
    const fs::path server_dir = layout.executable.parent_path();
    const fs::path staged_dir = staging / server_dir.filename();
    if (Status checked = check_unpacked(staging, staged_dir, layout.executable, fault); !checked.ok()) {
        return drop(checked.error(), fault == Fault::Archive);  // a refused archive is not kept
    }
    // A runtime that cannot run here (a missing library, a C library too old) is not kept: it
    // would only fail again at every start, without saying why.
    const fs::path staged_exe = staged_dir / layout.executable.filename();
    if (Status runs = check_runs(staged_exe); !runs.ok()) return drop(runs.error(), true);
    // A folder left without the executable by an earlier version of the unpack gives way.
    Status placed = platform::remove_tree(server_dir);
    if (placed.ok()) placed = platform::rename_noreplace(staged_dir, server_dir);
    (void)platform::remove_tree(staging);
    if (!placed.ok()) return placed.error();
    (void)platform::remove_file(layout.archive);
    return layout.executable;
}

}  // namespace

Result<fs::path> provision_runtime_at(const RuntimeLayout& layout, const RuntimeSource& source,
                                      const ProgressFn& progress) {
    std::lock_guard<std::mutex> serial(provision_mutex());
    if (exists_at(layout.executable)) return layout.executable;
    const std::string key = layout.dir.string() + "\n" + source.url + "\n" + source.sha256;
    if (source.remember_refusal) {
        if (auto it = refused_archives().find(key); it != refused_archives().end()) return it->second;
    }
    Fault fault = Fault::None;
    auto made = fetch_and_unpack(layout, source, progress, fault);
    if (made.ok()) return made;
    // A failed provisioning leaves no empty runtime folder behind.
    platform::remove_dir_if_empty(layout.dir);
    if (source.remember_refusal && fault == Fault::Archive) refused_archives().emplace(key, made.error());
    return made;
}

Result<fs::path> provision_runtime(const fs::path& root, const ProgressFn& progress, RuntimeKind kind) {
    return provision_runtime_at(runtime_layout(root, kind), release_source(kind), progress);
}

namespace {

// "LD_LIBRARY_PATH={the executable's folder}[:{inherited}]".
std::string library_path_entry(const fs::path& exe) {
    const char* inherited = std::getenv("LD_LIBRARY_PATH");
    return "LD_LIBRARY_PATH=" + exe.parent_path().string() +
           (inherited != nullptr && *inherited != '\0' ? ":" + std::string(inherited) : "");
}

}  // namespace

platform::SpawnOptions server_spawn_options(const fs::path& exe) {
    platform::SpawnOptions options;
    options.null_stdio = true;
    options.working_dir = exe.parent_path().string();
    options.env.push_back(library_path_entry(exe));
    return options;
}

Result<platform::BoundedRun> run_runtime(const fs::path& exe, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
    platform::BoundedLimits limits;
    limits.time_limit = limit;
    limits.max_output = kRunOutputCap;
    limits.stderr_to_output = true;
    limits.env.push_back(library_path_entry(exe));
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::run_bounded(argv, {}, limits);
}

Status check_runs(const fs::path& exe) {
    auto ran = run_runtime(exe, {"--version"}, kVersionTimeout);
    auto cannot = [](const std::string& how, const std::string& said) {
        return QuorError::runtime("llama-server cannot run on this system (" + how + ")" +
                                  (said.empty() ? std::string() : ": " + said));
    };
    if (!ran) return cannot("it could not be started", ran.error().payload_text());
    if (ran->end == platform::BoundedEnd::TimedOut) {
        return cannot("\"--version\" did not end within " + std::to_string(kVersionTimeout.count()) + " seconds", "");
    }
    if (ran->end == platform::BoundedEnd::Exited && WIFEXITED(ran->wait_status) && WEXITSTATUS(ran->wait_status) == 0) {
        return {};
    }
    return cannot(platform::describe_status(ran->wait_status), text::first_line(text::sanitize_utf8(ran->out)));
}

}  // namespace quor_lib::runtime
