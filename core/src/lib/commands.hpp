// Command bodies that take their service as an argument, so that a test can stand in a
// service that fails unexpectedly and see the body end the operation it began. Their routes
// call them with the real services. Every other command body is private to the file of its
// area (lib/commands_*.cpp), beside its route.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "common/json.hpp"
#include "downloads/ollama/ollama.hpp"
#include "error/error.hpp"
#include "ops/ops.hpp"
#include "shell/app.hpp"

namespace quor_lib {

// import_ollama: the import under the operation "import:ollama", into the data root it is given
// (resolved once the operation is begun).
using OllamaImportFn = std::function<Result<downloads::ollama::ImportSummary>(const std::filesystem::path& root)>;
Result<json::Json> import_ollama_with(const AppHandle& app, ops::Ops& ops, const OllamaImportFn& import);

// file_add: the document import (and, with ragAutoIndex on, its index run) under "add:{uuid}".
// `cancel` is the operation's flag: the import stops reading when it is set, and the operation
// ends as cancelled. The data root is resolved once the operation is begun and serves the
// import and the index run. An index run that fails once it has begun its own operation
// ("idx:{sha}") reports the failure there and on the document's row: the import, which stored
// the document, is then done and answers the digest. A run refused before it began (the document
// not listed, a run of it under way) fails the import with the refusal.
using FileAddFn = std::function<Result<std::string>(const AppHandle&, const std::filesystem::path& root,
                                                    const std::string& path, const std::atomic<bool>* cancel)>;
Result<json::Json> file_add_with(const AppHandle& app, ops::Ops& ops, const std::string& path, const FileAddFn& add);

namespace commands {
// The name an import is labelled with: the path's last component when it is a plain name,
// else the whole path.
std::string import_label_name(const std::string& path);
}  // namespace commands

}  // namespace quor_lib
