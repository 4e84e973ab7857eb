#include "downloads/ollama/ollama.hpp"

namespace quor_lib::downloads::ollama {

// The import is not built yet.
Result<ImportSummary> import(const AppHandle&) { return QuorError::download("Ollama import is not available yet"); }

}  // namespace quor_lib::downloads::ollama
