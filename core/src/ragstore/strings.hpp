// Small text helpers shared by the document readers and the chunker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace quor_lib::ragstore {

// The scalar value whose UTF-8 sequence starts s (not empty) and its length; a byte that starts
// no valid sequence counts as one character that is not white space.
inline unsigned first_char(std::string_view s, std::size_t& len) {
    len = text::utf8_sequence_length(s);
    if (len == 0) {
        len = 1;
        auto c = static_cast<unsigned char>(s[0]);
        return c < 0x80 ? c : 0xFFFD;
    }
    unsigned cp = static_cast<unsigned char>(s[0]) & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return cp;
}

// `s` without its leading Unicode white space (a view into `s`, nothing copied).
inline std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        if (!text::is_white_space(first_char(s.substr(i), len))) break;
        i += len;
    }
    return s.substr(i);
}

// `s` without its trailing Unicode white space (a view into `s`, nothing copied).
inline std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 0;
        unsigned cp = first_char(s.substr(start, end - start), len);
        if (start + len != end) cp = 0xFFFD;  // the bytes before `end` are no whole character
        if (!text::is_white_space(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

// The pieces between line feeds: a carriage return stays in its line, and the text after the
// last line feed is a line too (so "a\n" gives "a" and "").
inline std::vector<std::string_view> split_at_line_feeds(std::string_view s) {
    std::vector<std::string_view> lines;
    for (;;) {
        std::size_t nl = s.find('\n');
        if (nl == std::string_view::npos) {
            lines.push_back(s);
            return lines;
        }
        lines.push_back(s.substr(0, nl));
        s.remove_prefix(nl + 1);
    }
}

// An unsigned 32-bit decimal: ASCII digits, at least one, an optional "+" before them, leading
// zeros allowed; nothing when anything else is there or the value does not fit.
inline std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return std::uint32_t(v);
}

}  // namespace quor_lib::ragstore
