// The name of a document's stored copy inside its directory: "original.{ext}", the extension
// chosen by the document's MIME type. "meta.json" carries the name; it is checked before it is
// joined to the directory, so that a damaged or planted "meta.json" cannot point elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quor_lib::ragstore::files {

// The MIME type of Word documents (the "DOCX type").
inline constexpr std::string_view kDocxMime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// "csv", "html", "md", "pdf", "json", "docx" for their MIME types; "txt" for anything else.
std::string ext_for_mime(std::string_view mime);

// "original." followed by one of the extensions ext_for_mime gives; nothing else (no path
// separator, no "..", no other extension).
bool is_stored_copy_name(std::string_view name);

// The name when it is a stored-copy name, else Workspace
// "file meta.json names an invalid stored copy: {}" with the name in debug quotes.
Result<std::string> checked_stored_copy_name(std::string_view name);

}  // namespace quor_lib::ragstore::files
