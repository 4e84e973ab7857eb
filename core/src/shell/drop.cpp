/*
 * Turns dropped file URIs into local paths, dropping those that do not convert. Each URI is
 * stripped of line ends, checked for scheme and host, then percent-decoded byte by byte.
 */
#include "shell/drop.hpp"

namespace quor_lib::shell {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool iequal_prefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> file_uri_to_path(std::string_view uri) {
    while (!uri.empty() && (uri.back() == '\r' || uri.back() == '\n')) uri.remove_suffix(1);
    if (!iequal_prefix(uri, "file://")) return std::nullopt;
    std::string_view rest = uri.substr(7);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    // The length check makes the prefix test a whole match, so "localhost2" is refused.
    if (!host.empty() && !(host.size() == 9 && iequal_prefix(host, "localhost"))) return std::nullopt;
    std::string_view path = rest.substr(slash);
    // A query or fragment has no place in a local file's address.
    if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(path.size());
    // Decoding comes after the "?" and "#" check, so a file name holding "?" passes when written
    // as "%3F".
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out.push_back(path[i]);
            continue;
        }
        // Both digits must exist: in "/a%4" the "%" is at 2 and 4 >= 4, so it is refused.
        if (i + 2 >= path.size()) return std::nullopt;
        int hi = hex(path[i + 1]), lo = hex(path[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        char c = static_cast<char>(hi * 16 + lo);
        // A NUL would cut the path short in C calls.
        if (c == '\0') return std::nullopt;
        out.push_back(c);
        i += 2;
    }
    return out;
}

std::vector<std::string> file_uris_to_paths(const std::vector<std::string>& uris) {
    std::vector<std::string> out;
    for (const auto& u : uris) {
        if (auto p = file_uri_to_path(u)) out.push_back(std::move(*p));
    }
    return out;
}

}  // namespace quor_lib::shell
