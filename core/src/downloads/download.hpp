// Model downloads from the model hub: start() registers the download "dl:{sha256}" and hands
// the transfer to a detached job. Not built yet: start() answers that downloads are not
// available.
#pragma once

#include <string>

#include "error/error.hpp"
#include "shell/app.hpp"

namespace quor_lib::downloads {

// Starts the download of a catalog entry's quantisation and returns at once. Catalog and
// Download errors for an unknown entry or quantisation, and Download "download already
// running" while the same file is being fetched.
Status start(const AppHandle& app, const std::string& entry_id, const std::string& quant);

}  // namespace quor_lib::downloads
