// The local Ollama model store, read only: where it is, which GGUF models its manifests name,
// the status the page shows, and the import of its models into the library. Nothing in the
// store is ever written, moved or removed. Any thread; one import at a time is the caller's
// rule (the operation "import:ollama"). Logs under "dl".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "error/error.hpp"

namespace quor_lib::downloads::ollama {

namespace fs = std::filesystem;

struct OllamaModel {
    std::string name;    // "{model}:{tag}" from the manifest's folder and file name
    ids::Digest sha256;  // the model layer's digest without "sha256:"
    std::uint64_t size = 0;
};

struct ImportSummary {
    std::uint64_t found = 0;
    std::uint64_t imported = 0;
    std::uint64_t already_in_library = 0;
    std::vector<std::string> skipped;
};
json::Json to_json(const ImportSummary& s);

struct OllamaStatus {
    bool available = false;  // a store was found (what the import reads)
    std::optional<std::string> root;
    std::uint64_t model_count = 0;
    // The base of the Ollama service when it answers (runtime::probe_ollama), which embeds the
    // documents and serves the models taken from it; filled by the command, not by status().
    std::optional<std::string> service;
};
json::Json to_json(const OllamaStatus& s);

// $OLLAMA_MODELS when it is UTF-8 and exists, else ~/.ollama/models when it exists.
std::optional<fs::path> ollama_store_root();
// Every manifest down to four folders below "manifests" that names a model layer with a
// sha256 digest. What cannot be read is left out, and so is a manifest that is not a regular
// file (never opened in a way that could wait) or above 1 MiB.
std::vector<OllamaModel> scan_ollama_manifests(const fs::path& root);
OllamaStatus status();

// Imports the store's GGUF models into the library under the data root `root`: each blob whose
// content hashes to its digest is installed as a hard link in "models/{digest}" (or, across
// file systems, used in place), then its record is written. Models already in the library are
// counted, not touched; a model whose digest is not 64 hexadecimal digits, and a missing,
// non-GGUF, non-regular or damaged blob, is left out with a message in "skipped". A machine without a store gives a
// summary of zeros. Errors of the library (listing, an invalid digest, a directory or record that cannot be written)
// end the run; what was imported before stays.
Result<ImportSummary> import(const fs::path& root);

}  // namespace quor_lib::downloads::ollama
