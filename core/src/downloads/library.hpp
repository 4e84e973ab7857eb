// The model library: the installed models under "models" in the data root, one directory per
// model named by its file's SHA-256, each holding the model file and its record
// "metadata.json". The folder is the library: nothing is cached, every listing reads it afresh.
// No lock of its own: a record is replaced whole by rename, so readers see the old or the new
// one; a model whose record is not written yet is not listed. Functions take the data root
// (as the command resolved it) and may run on any thread. Logs under "dl".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "error/error.hpp"

namespace quor_lib::downloads {

namespace fs = std::filesystem;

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

// Every key in declared order: the record as "metadata.json" holds it.
json::Json to_json(const LibraryModel& m);
json::Json to_json(const std::vector<LibraryModel>& models);
// The records as the page receives them: every key of the record, then "role" (model_role's
// text), which is not stored.
json::Json listed_to_json(const std::vector<LibraryModel>& models);
// The strict reader (throws json::DecodeError): unknown keys ignored, a repeated key or a
// missing required one refused; "schema" 1, "entryId" and "quant" null, "source" and
// "addedAt" empty when absent.
LibraryModel read_library_model(const json::Value& v);

// "models" under the data root, after creating "models/.partial" with its parents.
Result<fs::path> models_dir(const fs::path& root);
// "models/{sha256}", the text joined as given (either case). Download "invalid sha256: {}"
// unless it is exactly 64 ASCII hexadecimal digits, checked before anything is created.
// Creates nothing for the model itself.
Result<fs::path> model_dir(const fs::path& root, const std::string& sha256);
// Creates the model's directory and replaces its "metadata.json" whole (pretty, keys in order,
// no trailing newline). Write the model file first: the record makes the model visible.
Status write_metadata(const fs::path& root, const LibraryModel& model);

// The installed models, newest "addedAt" first (byte order of the texts, stable, empty last).
// A record that cannot be read is left out with a warning. Every listed "path" names an
// existing file that lies directly inside the model's own directory, or, for a model imported
// from Ollama ("source" "ollama"), directly inside the current Ollama store's "blobs" folder: a
// stale or foreign stored path is replaced in the answer by the file named "fileName" in the
// model's directory when that exists (the record on disk is not rewritten); otherwise the entry
// is left out with the warning "library entry {} has no artifact on disk". So an entry whose
// stored path points anywhere else is never handed out as a file to load. Io when "models"
// cannot be read; nothing on disk changes but the creation of "models/.partial".
Result<std::vector<LibraryModel>> list_library(const fs::path& root);

// The listed model whose "sha256" equals the text byte for byte (stored digests are lower-case),
// nullopt when none is: the file to load is its "path". Reads the record in the model's own
// directory, and the whole library only when that record does not settle it. Listing errors pass through; each caller
// words its own "not in the library".
Result<std::optional<LibraryModel>> find_model(const fs::path& root, std::string_view sha256);

// What a model can be used for: answering a chat, or only turning text into vectors for
// document search.
enum class ModelRole { Chat, Embedding };
// "chat" or "embedding".
const char* role_text(ModelRole role);

// The model's role. A model installed from a catalog entry that lists roles has its entry's:
// embedding when that is its only role. Any other (an import, a model added by hand, an entry the
// catalog no longer has) is judged by the GGUF header of its file
// (models::gguf::describes_embedding). A file whose header cannot be read counts as a chat model:
// the engine that loads it reports what is wrong with it. Each file's header is read once per
// process: the digest names the content, so the answer is kept by the model's digest and path.
ModelRole model_role(const LibraryModel& model);
// True when the model's role is embedding: it turns text into vectors for document search and
// answers no chat.
bool embedding_only(const LibraryModel& model);
// "{display name} is an embedding model: it searches documents and cannot answer a chat; choose
// a chat model", the refusal of such a model wherever a chat model is asked for.
std::string embedding_only_text(const LibraryModel& model);

// Removes the model's directory with everything in it (a symbolic link there is removed
// itself, its target left alone) and answers the list afterwards. The digest is taken in either
// case. Download "invalid sha256: {}" for a text that is not 64 hexadecimal digits; a model that
// is not installed is no error.
Result<std::vector<LibraryModel>> delete_model(const fs::path& root, const ids::Digest& sha256);

}  // namespace quor_lib::downloads
