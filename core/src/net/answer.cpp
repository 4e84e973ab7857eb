/*
 * Fetches a peer's reply with a cap on its size, then parses it with a cap on its nesting.
 * fetch_answer stops the transfer through its two callbacks, which share one flag with the code
 * after the stream. parse_answer scans the raw text for depth first, so the parser never sees a
 * body that is too deep.
 */
#include "net/answer.hpp"

#include <fmt/format.h>

#include <charconv>

namespace quor_lib::net {

QuorError answer_too_large(const Peer& peer, std::size_t max_bytes) {
    return error::IoError::custom(fmt::format("{} answered more than {} bytes at {}", peer.name, max_bytes, peer.path));
}

namespace {

// The declared Content-Length, when the head carries a readable one.
std::optional<std::uint64_t> declared_length(const ResponseHead& head) {
    auto value = head.header("content-length");
    if (!value) return std::nullopt;
    std::uint64_t n = 0;
    const char* first = value->data();
    const char* last = first + value->size();
    auto [p, ec] = std::from_chars(first, last, n);
    // The whole value must be one number in range: "12, 12" or an overflowing count is treated as
    // undeclared, and the limit then rests on the received pieces.
    if (ec != std::errc() || p != last) return std::nullopt;
    return n;
}

}  // namespace

Result<Response> fetch_answer(const Request& request, const Peer& peer, std::size_t max_bytes) {
    Response r;
    bool too_large = false;
    auto got = stream(
        request,
        [&](const ResponseHead& head) {
            auto declared = declared_length(head);
            if (declared && *declared > max_bytes) {
                too_large = true;
                return false;
            }
            return true;
        },
        [&](std::string_view piece) {
            // The body never grows past max_bytes, so this subtraction cannot wrap. With a limit
            // of 10 and 7 bytes held, a piece of 4 is refused whole because 4 > 3.
            if (piece.size() > max_bytes - r.body.size()) {
                too_large = true;
                return false;
            }
            r.body.append(piece);
            return true;
        });
    if (!got.ok()) return got.error();
    if (too_large) return answer_too_large(peer, max_bytes);
    r.head = std::move(got.value().head);
    r.end = got.value().end;
    return r;
}

std::size_t nesting_depth(std::string_view text, std::size_t stop_at) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (true) {
        // Only brackets and quotes matter: skip to the next one.
        i = text.find_first_of("[]{}\"", i);
        if (i == std::string_view::npos) break;
        const char c = text[i++];
        if (c == '"') {
            // A string: up to its closing quote, over escapes.
            while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            ++i;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest >= stop_at) return deepest;
            }
        } else if (depth > 0) {
            // Bracket kinds are not matched, and a stray closer at depth 0 is ignored so the count
            // cannot wrap; malformed text is left to the parser.
            --depth;
        }
        if (i >= n) break;
    }
    return deepest;
}

Status check_depth(std::string_view body, const Peer& peer, std::size_t max_depth) {
    // One level past the limit is enough to refuse: with 32, the scan stops at the first bracket
    // that reaches 33.
    if (nesting_depth(body, max_depth + 1) <= max_depth) return {};
    return error::IoError::custom(fmt::format("{}'s {} answer nests deeper than {}", peer.name, peer.path, max_depth));
}

Result<json::Json> parse_answer(std::string_view body, const Peer& peer, std::size_t max_depth) {
    QUOR_TRY_STATUS(check_depth(body, peer, max_depth));
    auto doc = json::detail::parse_view(body);
    if (!doc.ok()) return error::IoError::custom("reply is not JSON");
    return std::move(doc.value().value);
}

}  // namespace quor_lib::net
