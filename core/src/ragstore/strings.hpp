// Small text helpers shared by the document readers and the chunker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace quor_lib::ragstore {

// The text trimmed at both ends begins at the first character that is not white space and
// ends after the last one, so its first occurrence in `s` is exactly there.

// `s` without its leading Unicode white space.
inline std::string_view trim_start(std::string_view s) {
    std::string t = text::trim(s);
    return t.empty() ? std::string_view() : s.substr(s.find(t));
}

// `s` without its trailing Unicode white space.
inline std::string_view trim_end(std::string_view s) {
    std::string t = text::trim(s);
    return t.empty() ? std::string_view() : s.substr(0, s.find(t) + t.size());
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
