// Files dropped on the window arrive as a URI list; the page is told their local paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor_lib::shell {

// The local path of a file: URI ("file:///a%20b" -> "/a b", host empty or "localhost");
// nullopt for other schemes, other hosts, bad escapes, or an escaped NUL.
std::optional<std::string> file_uri_to_path(std::string_view uri);

// The paths of the list's file: URIs, in order; everything else is left out.
std::vector<std::string> file_uris_to_paths(const std::vector<std::string>& uris);

}  // namespace quor_lib::shell
