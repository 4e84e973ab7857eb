// What the PDF text helper (quor-pdf-text) writes on its standard output: a sequence of frames,
// each one kind byte, the payload's length as 8 bytes little-endian, then the payload.
//   'P' one page's text (UTF-8), pages in order;
//   'E' the extractor's failure text, the last frame before 'D';
//   'D' (empty payload) the end: a reply without it is cut short.
// Lengths frame every text, so no text can pass for a page boundary or an end. Header-only:
// the helper includes it without linking the core.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor_lib::ragstore::extract::pdf_protocol {

inline constexpr char kPage = 'P';
inline constexpr char kError = 'E';
inline constexpr char kDone = 'D';
inline constexpr std::size_t kHeaderBytes = 9;

inline std::string frame(char kind, std::string_view payload) {
    std::string out(1, kind);
    std::uint64_t n = payload.size();
    for (int i = 0; i < 8; ++i) out.push_back(char((n >> (8 * i)) & 0xFF));
    out.append(payload);
    return out;
}

}  // namespace quor_lib::ragstore::extract::pdf_protocol
