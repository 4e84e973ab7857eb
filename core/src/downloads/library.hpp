// The model library: the installed models under "models" in the data root, one directory per
// model named by its file's SHA-256, each with its "metadata.json". Not built yet: listing and
// deleting answer that the library is not available.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "shell/app.hpp"

namespace quor_lib::downloads {

// One installed model: the content of its "metadata.json".
struct LibraryModel {
    std::uint32_t schema = 1;
    std::string sha256;  // 64 hexadecimal characters; the directory's name
    std::string file_name;
    std::string path;  // absolute path of the model file
    std::uint64_t size_bytes = 0;
    std::string display_name;
    std::optional<std::string> entry_id;  // catalog entry of a download; none for imports
    std::optional<std::string> quant;
    std::string source;    // "huggingface" or "ollama"
    std::string added_at;  // RFC 3339, UTC
};

// Every key in declared order.
json::Json to_json(const LibraryModel& m);
json::Json to_json(const std::vector<LibraryModel>& models);

// The installed models, newest "addedAt" first. Fails only when the data root or the models
// directory cannot be resolved or read.
Result<std::vector<LibraryModel>> list_library(const AppHandle& app);
// Removes the model's directory; Download "invalid sha256: {}" unless the text is 64
// hexadecimal characters. The list after the removal.
Result<std::vector<LibraryModel>> delete_model(const AppHandle& app, const std::string& sha256);

}  // namespace quor_lib::downloads
