// Export of one conversation to a file the page chose: the conversation's file form for the
// format "json", a Markdown transcript for any other format text. Any thread; no lock is taken.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "chat/records.hpp"
#include "error/error.hpp"

namespace quor_lib::chat {

// The transcript: "# {title}", a "> {n} message(s) · updated {updatedAt}" line, then per
// message a "## {You|Assistant|role}" heading, the trimmed content and, when the message has
// statistics, a "> {s}s to first token · {tok/s} tok/s · {ctx} ctx[ · CPU]" line; every block
// ends with a blank line.
std::string to_markdown(const Conversation& c);

// Fixed point with one digit after the point, the digit nearest to the exact binary value,
// the even one on a tie ("0.2" for 0.25, "0.1" for 0.05).
std::string fixed1(double v);

// Loads the conversation, writes its export to dest and logs (info, "chat") "exported
// conversation {id} as {format} to {dest}". The errors of get() pass through; Io when dest
// cannot be written (no log line then). The file at dest is replaced whole through a fresh
// temporary sibling (platform::replace_file_durable): a failed write leaves it as it was, a
// link there has its target replaced, and an existing file keeps its permission bits.
Status export_(const std::filesystem::path& data_root, const std::string& workspace_id,
               const std::string& conversation_id, const std::string& format, const std::string& dest);

}  // namespace quor_lib::chat
