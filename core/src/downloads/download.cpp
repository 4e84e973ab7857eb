#include "downloads/download.hpp"

namespace quor_lib::downloads {

// The transfer is not built yet.
Status start(const AppHandle&, const std::string&, const std::string&) {
    return QuorError::download("model download is not available yet");
}

}  // namespace quor_lib::downloads
