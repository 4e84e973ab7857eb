/*
 * Serves the embedded front end: a request path is decoded and tried against a short list of asset
 * keys, and the matching Brotli-compressed entry is unpacked and given a content type. An HTML
 * page also gets a fresh random nonce, written both into its bytes and into its content security
 * policy, so the two belong together and must be sent together. The asset table is only read, and
 * nothing is cached between requests.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "common/text.hpp"
#include "shell/log.hpp"

namespace quor_lib::shell {

namespace {

// Directives must stay separated by exactly "; ", and script-src and style-src must stay present:
// add_sources splits on that separator and adds nothing when it does not find the directive.
constexpr std::string_view base_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost http://localhost:11434";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Appends sources to one directive of a policy made of "; "-separated directives.
std::string add_sources(std::string_view policy, std::string_view directive, const std::string& sources) {
    if (sources.empty()) return std::string(policy);
    std::string out;
    std::size_t pos = 0;
    // For "a; b" the parts start at 0 and 3; the last one ends at the size, 4, so `pos` becomes 6
    // and the loop stops.
    while (pos <= policy.size()) {
        std::size_t end = policy.find("; ", pos);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view part = policy.substr(pos, end - pos);
        if (!out.empty()) out += "; ";
        out += part;
        std::string_view name = part.substr(0, part.find(' '));
        // The sources are attached directly, so the caller must begin them with a space.
        if (name == directive) out += sources;
        pos = end + 2;
    }
    return out;
}

bool is_html(std::string_view key) { return ends_with(key, ".html"); }

}  // namespace

const AssetEntry* AssetTable::find(std::string_view key) const {
    for (const AssetEntry& e : assets) {
        if (e.key == key) return &e;
    }
    return nullptr;
}

std::string content_security_policy() { return std::string(base_policy); }

std::string decode_request_path(std::string_view path) {
    // Only one trailing slash goes: "/docs/" becomes "/docs", and "/" becomes empty, which lookup
    // takes as the index page.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string bytes;
    bytes.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // An escape needs two hexadecimal digits: "%2F" gives 2 * 16 + 15 = 47, a '/'. A cut or
        // malformed one, such as "%4" at the end or "%zz", is copied as it stands.
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex_value(path[i + 1]);
            int lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(path[i]);
    }
    // UTF-8 is repaired only after all escapes are decoded, since one character may span several
    // of them, as in "%C3%A9".
    return text::sanitize_utf8(bytes);
}

std::optional<std::string> decompress(std::string_view compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 64 * 1024> chunk{};
    std::size_t available_in = compressed.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        // The output window is reset each round, while `next_in` and `available_in` carry on where
        // the decoder stopped. If 1000 bytes of the chunk stay free, 64536 are appended.
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // NEEDS_MORE_INPUT here means the stream was cut short; bytes after the end of the stream
    // mean the value is not one stream either.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

std::optional<FoundAsset> lookup(const AssetTable& table, std::string_view request_path) {
    std::string path = decode_request_path(request_path);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    // "/about" tries "/about", "/about.html", "/about/index.html" and then "/index.html". The last
    // makes an unknown path answer with the start page, so nothing is found only when that page is
    // absent or does not decompress.
    const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html", "index.html"};
    for (const std::string& candidate : candidates) {
        std::string key = "/" + candidate;
        const AssetEntry* entry = table.find(key);
        if (entry == nullptr) continue;
        std::optional<std::string> bytes = decompress(entry->compressed);
        if (!bytes) {
            log::warn("assets", "asset {} does not decompress; trying the next candidate", key);
            continue;
        }
        // The key is that of the asset found, not the path requested; the content type and the
        // page's script hashes depend on it.
        return FoundAsset{std::move(key), std::move(*bytes)};
    }
    return std::nullopt;
}

std::string content_type_for(std::string_view key) {
    struct Kind {
        std::string_view ext, type;
    };
    static constexpr std::array<Kind, 14> kinds = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".txt", "text/plain"},
    }};
    for (const Kind& k : kinds) {
        // The comparison is case-sensitive: "/A.PNG" falls through to the generic type.
        if (ends_with(key, k.ext)) return std::string(k.type);
    }
    return "application/octet-stream";
}

std::string page_policy(const AssetTable& table, std::string_view page_key, std::string_view nonce) {
    std::string scripts;
    // Each hash gets the leading space add_sources relies on. No quotes are added, so the table
    // must hold complete policy sources.
    for (std::string_view h : table.global_script_hashes) (scripts += ' ') += h;
    for (const PageHashes& page : table.page_hashes) {
        if (page.page != page_key) continue;
        for (std::string_view h : page.hashes) (scripts += ' ') += h;
    }
    std::string policy = add_sources(base_policy, "script-src", scripts);
    // Browsers that support nonces ignore 'unsafe-inline' once a nonce is listed, so a style
    // element without this nonce is not applied.
    return add_sources(policy, "style-src", " 'nonce-" + std::string(nonce) + "'");
}

std::optional<std::string> fresh_nonce() {
    std::array<std::uint8_t, 16> raw{};
    std::size_t got = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked; the loop
    // continues behind those already received.
    while (got < raw.size()) {
        ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    // Base64 turns 16 bytes into 4 * 6 = 24 characters; the extra byte holds the NUL that
    // EVP_EncodeBlock writes and does not count in `len`.
    std::array<unsigned char, 4 * ((16 + 2) / 3) + 1> encoded{};
    int len = EVP_EncodeBlock(encoded.data(), raw.data(), static_cast<int>(raw.size()));
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(len));
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
    std::optional<FoundAsset> found = lookup(table, request_path);
    if (!found) return std::nullopt;
    ServedAsset served{std::move(found->bytes), content_type_for(found->key), std::nullopt};
    if (!is_html(found->key)) return served;

    std::optional<std::string> nonce = fresh_nonce();
    if (!nonce) {
        // A page without an unpredictable nonce would have to go out without its style
        // element's admission; refusing is the safer failure.
        log::error("assets", "no random nonce for {}; page not served", found->key);
        return std::nullopt;
    }
    const std::string marker = "nonce=\"" + *nonce + "\"";
    // The search resumes behind the inserted marker, so replaced text is not scanned again.
    for (std::size_t at = served.bytes.find(style_nonce_attribute); at != std::string::npos;
         at = served.bytes.find(style_nonce_attribute, at + marker.size())) {
        served.bytes.replace(at, style_nonce_attribute.size(), marker);
    }
    served.csp = page_policy(table, found->key, *nonce);
    return served;
}

std::optional<ServedAsset> serve_asset(std::string_view request_path) {
    return serve_asset(embedded_assets(), request_path);
}

}  // namespace quor_lib::shell
