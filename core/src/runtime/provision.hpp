// The llama.cpp server runtimes under the data root, two builds of the same release: the CPU one
// ("runtimes/b9902-x64") and the Vulkan one ("runtimes/b9902-vulkan-x64"). A runtime's release
// archive is fetched once from the release host (QUOR_RELEASE_BASE), streamed to a file in its
// folder while its SHA-256 is computed, proved against the digest (QUOR_RUNTIME_SHA256 or
// QUOR_VULKAN_RUNTIME_SHA256, else the built-in ones), unpacked with the system's tar into a
// private folder as plain data, checked entry by entry (no devices, no setuid files, no link out
// of the server's folder), and its server run once with "--version" to prove that it runs on this
// system before its folder is put in place whole. Later calls find the executable and touch
// nothing.
//
// Threads: every function may be called from any thread. Provisioning is serialised
// process-wide: the chat engine and the embedding server may both call provision_runtime at
// once, and the second waits for the first and then finds the executable in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/version.hpp"
#include "error/error.hpp"
#include "platform/child.hpp"
#include "platform/process.hpp"

namespace quor_lib::runtime {

namespace fs = std::filesystem;

inline constexpr const char* kRuntimeTag = kLlamaBuild;
inline constexpr const char* kRuntimeArch = "x64";
inline constexpr const char* kRuntimeArchiveName = "llama-b9902-bin-ubuntu-x64.tar.gz";
inline constexpr const char* kVulkanRuntimeArchiveName = "llama-b9902-bin-ubuntu-vulkan-x64.tar.gz";
// The largest archive accepted; a body past it fails the download.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t(2) << 30;

enum class RuntimeKind : std::uint8_t {
    Cpu,     // computes on the CPU only
    Vulkan,  // offloads to a Vulkan device, the CPU beside it
};

// Receives each progress text ("downloading llama.cpp runtime…", "verifying runtime checksum…",
// "extracting runtime…"; "llama.cpp Vulkan runtime" for the Vulkan one), on the provisioning
// thread.
using ProgressFn = std::function<void(const std::string&)>;

// Where a runtime lives under a data root.
struct RuntimeLayout {
    fs::path dir;         // {root}/runtimes/b9902-x64 (b9902-vulkan-x64)
    fs::path archive;     // dir / the archive name, present only while provisioning
    fs::path executable;  // dir / "llama-b9902" / "llama-server"; its shared libraries beside it
};
RuntimeLayout runtime_layout(const fs::path& data_root, RuntimeKind kind = RuntimeKind::Cpu);

// A release host that sends less than one byte a second for this long fails the download.
inline constexpr std::chrono::seconds kArchiveStallLimit{60};

// Where the archive is fetched from, the digest it must have, and the name progress gives it.
struct RuntimeSource {
    std::string url;
    std::string sha256;                      // 64 lowercase hexadecimal characters
    std::string name = "llama.cpp runtime";  // "downloading {name}…"
    std::chrono::seconds stall_limit = kArchiveStallLimit;
    // When set, an archive that was fetched and refused (its digest differs, or its contents
    // are refused) is remembered for this runtime folder until the process ends: later calls
    // answer the same error at once, fetching nothing. The Vulkan runtime's source sets it, as
    // the CPU runtime takes over without it; the CPU runtime's does not, so that its next start
    // fetches it again.
    bool remember_refusal = false;
};
// The release host's archive ("{QUOR_RELEASE_BASE}/ggml-org/llama.cpp/releases/download/b9902/
// llama-b9902-bin-ubuntu-x64.tar.gz", or the Vulkan one) and the configured digest.
RuntimeSource release_source(RuntimeKind kind = RuntimeKind::Cpu);

// The server executable of the data root's runtime of that kind, provisioned first when it is
// missing. Errors: those of provision_runtime_at.
Result<fs::path> provision_runtime(const fs::path& root, const ProgressFn& progress,
                                   RuntimeKind kind = RuntimeKind::Cpu);

// The same for an explicit layout and source. Returns the executable at once, reporting
// nothing, when anything exists at its path. Otherwise creates the directory, downloads the
// archive (its digest computed as it is written), compares the digest, unpacks the archive with
// tar into a private staging folder as plain data (the files are ours, whatever owners the
// archive names), checks every entry there without following a link, sets the executable's
// mode to 0755 through a descriptor of its own, runs it once with "--version", moves its folder
// into place whole and deletes the archive, reporting each step once before it. The archive is
// refused when it holds a device, a FIFO or a socket, a file with the setuid or setgid bit, or a
// link that is absolute or leads out of the server's folder (a link to nothing must lead
// downwards), and when the server's folder or the server is a link; other files take 0755
// (executable) or 0644, folders 0755. A failure leaves no empty runtime folder.
// Errors: Io for file-system failures; Runtime "download {}: {}" (no file left),
// "llama.cpp archive checksum mismatch: expected {}, got {}" (archive deleted),
// "tar spawn failed: {}", "tar extract failed: {}" (tar's standard error; the archive and
// whatever tar unpacked deleted),
// "llama-server missing after extraction: {}" (the executable path; archive kept),
// "runtime archive refused: {the entry and why}" (the unpacked files and the archive deleted),
// and the sentence of check_runs (the unpacked folder and the archive deleted). With
// source.remember_refusal, a digest that differs or a refused archive is answered again from
// memory at the next calls.
Result<fs::path> provision_runtime_at(const RuntimeLayout& layout, const RuntimeSource& source,
                                      const ProgressFn& progress);

// Fetches `url` (redirects followed, 600 s in all, failing when less than one byte a second
// arrives for `stall_limit`) and streams its body into `destination` (created when the first
// byte of a 2xx answer arrives), computing its SHA-256 on the way; at most kMaxArchiveBytes are
// taken. Answers the digest (64 lowercase hexadecimal characters). Runtime "download {url}:
// {reason}" when it cannot be fetched, the status is not 2xx, the host stalls, or the body is
// too large; the file is deleted then. Io when the file cannot be written.
Result<std::string> download_archive(const std::string& url, const fs::path& destination,
                                     std::chrono::seconds stall_limit = kArchiveStallLimit);

// Compares the file's SHA-256 with `expected` (64 lowercase hexadecimal characters). On a
// mismatch the file is deleted and the error is Runtime "llama.cpp archive checksum mismatch:
// expected {expected}, got {actual}". Io when the file cannot be read.
Status verify_archive(const fs::path& path, const std::string& expected);

// Runtime "tar spawn failed: {}" with the system's text of the error.
QuorError tar_spawn_error(const error::IoError& err);

// How a server from the runtime is started: standard streams on the null device, the
// executable's folder as working directory and first on LD_LIBRARY_PATH (the release keeps its
// shared libraries beside the server).
platform::SpawnOptions server_spawn_options(const fs::path& exe);

// Runs the executable with `args` (its folder first on LD_LIBRARY_PATH), its standard output
// and error captured together (at most 64 KiB), killed with its process group after `limit`.
Result<platform::BoundedRun> run_runtime(const fs::path& exe, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit);

// Proves that the executable runs on this system: "--version" must end with status 0 within
// 30 seconds. Otherwise Runtime "llama-server cannot run on this system ({how it ended}): {the
// first line it wrote}" (a missing shared library or a C library too old say so there).
Status check_runs(const fs::path& exe);

}  // namespace quor_lib::runtime
