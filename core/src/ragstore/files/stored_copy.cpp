/*
 * Turns a MIME type into the extension of a document's stored copy and checks a stored copy's name
 * against the same table, so a name built from an extension given here passes the check.
 */
#include "ragstore/files/stored_copy.hpp"

#include <array>

#include "common/text.hpp"

namespace quor_lib::ragstore::files {

namespace {

constexpr std::string_view kStem = "original.";

struct MimeExt {
    std::string_view mime;
    std::string_view ext;
};
constexpr std::array<MimeExt, 6> kExtensions{{
    {"text/csv", "csv"},
    {"text/html", "html"},
    {"text/markdown", "md"},
    {"application/pdf", "pdf"},
    {"application/json", "json"},
    {kDocxMime, "docx"},
}};
constexpr std::string_view kFallbackExt = "txt";

}  // namespace

std::string ext_for_mime(std::string_view mime) {
    for (const auto& e : kExtensions) {
        if (e.mime == mime) return std::string(e.ext);
    }
    return std::string(kFallbackExt);
}

bool is_stored_copy_name(std::string_view name) {
    if (!name.starts_with(kStem)) return false;
    std::string_view ext = name.substr(kStem.size());
    // The fallback has no row in the table, so it is tested on its own; without this
    // "original.txt" would be refused. Comparison is exact: "original.PDF" does not pass.
    if (ext == kFallbackExt) return true;
    for (const auto& e : kExtensions) {
        if (e.ext == ext) return true;
    }
    return false;
}

Result<std::string> checked_stored_copy_name(std::string_view name) {
    if (!is_stored_copy_name(name)) {
        return QuorError::workspace("file meta.json names an invalid stored copy: " + text::debug_quote(name));
    }
    return std::string(name);
}

}  // namespace quor_lib::ragstore::files
