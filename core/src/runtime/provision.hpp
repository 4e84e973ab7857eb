// The llama.cpp server runtime under the data root: the release archive is fetched once from the
// release host (QUOR_RELEASE_BASE), proved against its SHA-256 digest (QUOR_RUNTIME_SHA256, else
// the built-in one), unpacked with the system's tar into "runtimes/b9902-x64" and its server
// marked executable. Later calls find the executable and touch nothing.
//
// Threads: every function may be called from any thread. Provisioning is serialised
// process-wide: the chat engine and the embedding server may both call provision_runtime at
// once, and the second waits for the first and then finds the executable in place.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/version.hpp"
#include "error/error.hpp"
#include "platform/process.hpp"

namespace quor_lib::runtime {

namespace fs = std::filesystem;

inline constexpr const char* kRuntimeTag = kLlamaBuild;
inline constexpr const char* kRuntimeArch = "x64";
inline constexpr const char* kRuntimeArchiveName = "llama-b9902-bin-ubuntu-x64.tar.gz";

// Receives each progress text ("downloading llama.cpp runtime…", "verifying runtime checksum…",
// "extracting runtime…"), on the provisioning thread.
using ProgressFn = std::function<void(const std::string&)>;

// Where the runtime lives under a data root.
struct RuntimeLayout {
    fs::path dir;         // {root}/runtimes/b9902-x64
    fs::path archive;     // dir / the archive name, present only while provisioning
    fs::path executable;  // dir / "llama-b9902" / "llama-server"; its shared libraries beside it
};
RuntimeLayout runtime_layout(const fs::path& data_root);

// Where the archive is fetched from and the digest it must have.
struct RuntimeSource {
    std::string url;
    std::string sha256;  // 64 lowercase hexadecimal characters
};
// The release host's archive ("{QUOR_RELEASE_BASE}/ggml-org/llama.cpp/releases/download/b9902/
// llama-b9902-bin-ubuntu-x64.tar.gz") and the configured digest.
RuntimeSource release_source();

// The server executable of the data root's runtime, provisioned first when it is missing.
// Errors: Runtime "no app data dir: {}", and those of provision_runtime_at.
Result<fs::path> provision_runtime(const ProgressFn& progress);

// The same for an explicit layout and source. Returns the executable at once, reporting
// nothing, when anything exists at its path. Otherwise creates the directory, downloads the
// archive, verifies it, unpacks it with tar into a staging folder, sets the executable's mode to
// 0755, moves its folder into place whole and deletes the archive, reporting each step once
// before it. Errors: Io for file-system failures; Runtime
// "download {}: {}", "llama.cpp archive checksum mismatch: expected {}, got {}" (archive
// deleted), "tar spawn failed: {}", "tar extract failed: {}" (tar's standard error; archive
// kept), "llama-server missing after extraction: {}" (the executable path).
Result<fs::path> provision_runtime_at(const RuntimeLayout& layout, const RuntimeSource& source,
                                      const ProgressFn& progress);

// Fetches `url` (redirects followed, 600 s in all) and writes its body whole to `destination`.
// Runtime "download {url}: {reason}" when it cannot be fetched or the status is not 2xx (nothing
// is written then); Io when the file cannot be written.
Status download_archive(const std::string& url, const fs::path& destination);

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

}  // namespace quor_lib::runtime
