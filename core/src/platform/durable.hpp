// Durable whole-file replacement: a file is either its previous whole content or the new one,
// also across a crash or power loss, and never written through a link or file planted beside it.
#pragma once

#include <filesystem>
#include <string_view>

#include "error/error.hpp"

namespace quor_lib::platform {

namespace fs = std::filesystem;

// The sibling a target is written through: its extension (or, without one, its whole name)
// followed by ".{tag}.tmp~"; an empty tag gives "state.tmp~" for "state.json".
fs::path temp_sibling(const fs::path& target, std::string_view tag);

// Writes the bytes whole to a new temporary sibling (a name unique to this process and this
// write, created exclusively without following links, 0666 before the umask), flushes it to the
// device, renames it over the target and flushes the directory. On failure the temporary file
// is removed and the target keeps its previous content. Writers of one target in this process
// are serialised by a lock per path, held only for the one write. Any thread.
Status write_file_durable(const fs::path& target, std::string_view bytes);

// The same whole replacement for a file the user chose (an export): a target that is a symbolic
// link has the file it points to replaced (the link stays), and the new file keeps the permission
// bits of the regular file it replaces. The temporary sibling is made beside that file.
Status replace_file_durable(const fs::path& target, std::string_view bytes);

}  // namespace quor_lib::platform
