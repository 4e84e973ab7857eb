// The embedded front end: the asset table compiled into the executable (brotli streams keyed
// by path), the lookup that serves it to the window, and the page's content security policy.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quor_lib::shell {

// One file of the built front end: its path key ("/index.html", "/assets/...") and its bytes
// as one complete brotli stream.
struct AssetEntry {
    std::string_view key;
    std::string_view compressed;
};

// The policy hashes of one HTML page ("'sha256-…'" source expressions).
struct PageHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

struct AssetTable {
    std::span<const AssetEntry> assets;
    // Added to "script-src" of every HTML page served.
    std::span<const std::string_view> global_script_hashes;
    std::span<const PageHashes> page_hashes;

    // Exact, case-sensitive key match.
    const AssetEntry* find(std::string_view key) const;
};

// The table generated from dist/ at build time.
const AssetTable& embedded_assets();

// What the shell sends for one request: the whole decompressed file, its content type, and
// for HTML the policy to send as the Content-Security-Policy header.
struct ServedAsset {
    std::string bytes;
    std::string content_type;
    std::optional<std::string> csp;
};

// The base policy (155 characters), before the script hashes and the style nonce are added.
std::string content_security_policy();

// The marker of the page's one inline style element, replaced by a fresh nonce per load.
inline constexpr std::string_view style_nonce_attribute = "nonce=\"QUOR_STYLE_NONCE\"";

// The request path as the lookup sees it: one trailing "/" removed, percent-escapes decoded
// (invalid escapes kept as written, invalid UTF-8 replaced by U+FFFD).
std::string decode_request_path(std::string_view request_path);

// Decompresses one whole brotli stream; nullopt for a stream that is corrupt, truncated or
// followed by extra bytes.
std::optional<std::string> decompress(std::string_view compressed);

struct FoundAsset {
    std::string key;
    std::string bytes;
};

// Tries the path, the path + ".html", the path + "/index.html", then "index.html"; the first
// key present whose value decompresses is the answer. Nothing is cached.
std::optional<FoundAsset> lookup(const AssetTable& table, std::string_view request_path);

std::string content_type_for(std::string_view key);

// The base policy with the table's global hashes and the page's own hashes added to
// "script-src", and "'nonce-{nonce}'" added to "style-src".
std::string page_policy(const AssetTable& table, std::string_view page_key, std::string_view nonce);

// A fresh nonce: 16 bytes of the OS random source in base64. nullopt when the source fails.
std::optional<std::string> fresh_nonce();

// Answers a request of the window from a table; an HTML answer gets a fresh nonce written into
// its style element and the matching policy. nullopt when nothing answers (or, for a page, when
// no nonce could be drawn).
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// The same over the embedded table. `request_path` is the URL's path ("", "/", "/index.html").
std::optional<ServedAsset> serve_asset(std::string_view request_path);

}  // namespace quor_lib::shell
