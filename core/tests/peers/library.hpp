// Test-side set-up of a data root: installs a model file into its model library the way a
// finished download does (the folder "models", one directory per model named by the file's
// SHA-256, the file itself and its "metadata.json" record), and points the settings of the
// subsystems at loopback stand-ins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quor_test::peers {

class HubStandIn;
class ReleaseStandIn;
class OllamaStandIn;
class ClosedPort;

// The parts of a "metadata.json" record that are not derived from the file.
struct LibraryEntry {
    std::string display_name = "Tiny Chat";
    std::optional<std::string> entry_id;
    std::optional<std::string> quant;
    std::string source = "huggingface";
    std::string added_at = "2025-01-01T00:00:00+00:00";
    std::string file_name;  // the name inside the model's directory; empty: the source's name
};

// The record of the embedding model the document index looks for ("entryId"
// "nomic-embed-text-v1.5", "quant" "F16").
LibraryEntry embedder_entry();

struct RegisteredModel {
    std::string sha256;          // 64 lowercase hexadecimal characters
    std::filesystem::path dir;   // data_root/models/{sha256}
    std::filesystem::path path;  // the installed file
    uint64_t size_bytes = 0;
};

// Installs `model_file` under `data_root`: "models/{sha256}/{file name}" (a hard link, or a
// copy when linking fails) and "models/{sha256}/metadata.json" (keys in the record's order,
// two-space indent, no trailing newline), and creates "models/.partial". Throws
// std::runtime_error on a file-system failure.
RegisteredModel register_model(const std::filesystem::path& data_root, const std::filesystem::path& model_file,
                               const LibraryEntry& entry = {});

// Sets environment variables for its lifetime and restores their earlier values (or absence)
// when destroyed. The core reads its settings once, at first use: set them before that.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    ScopedEnv& set(const std::string& name, const std::string& value);
    ScopedEnv& unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The settings of design.md, pointed at stand-ins. Each call returns *this for chaining.
class PeerSettings {
public:
    PeerSettings& hub(const HubStandIn& hub);  // QUOR_HUB_BASE
    PeerSettings& release(const ReleaseStandIn& host,
                          const std::string& sha);      // QUOR_RELEASE_BASE, QUOR_RUNTIME_SHA256
    PeerSettings& ollama(const OllamaStandIn& ollama);  // QUOR_OLLAMA_BASE
    // QUOR_OLLAMA_BASE at a port that refuses connections: "no Ollama running".
    PeerSettings& no_ollama(const ClosedPort& port);

private:
    ScopedEnv env_;
};

}  // namespace quor_test::peers
