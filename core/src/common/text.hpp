// Text helpers: UTF-8 repair, Unicode white-space trimming, cuts by Unicode scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quor_lib::text {

// Appends the UTF-8 form of a scalar value.
void push_utf8(std::string& out, unsigned cp);

// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string sanitize_utf8(std::string_view s);

bool is_valid_utf8(std::string_view s);
// True when every byte is below 0x80.
bool is_ascii(std::string_view s);
// The byte with A-Z made a-z.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length (2 to 4) of the valid multi-byte UTF-8 sequence that starts s, or 0.
inline std::size_t utf8_sequence_length(std::string_view s) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    if (s.empty()) return 0;
    unsigned c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return s.size() >= 2 && (b(1) & 0xC0) == 0x80 ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return s.size() >= 3 && b(1) >= lo && b(1) <= hi && (b(2) & 0xC0) == 0x80 ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return s.size() >= 4 && b(1) >= lo && b(1) <= hi && (b(2) & 0xC0) == 0x80 && (b(3) & 0xC0) == 0x80 ? 4 : 0;
    }
    return 0;
}

// Unicode White_Space property.
bool is_white_space(unsigned cp);

// Removes leading and trailing Unicode white space. Expects valid UTF-8.
std::string trim(std::string_view s);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// The full Unicode lower-case mapping (a character may become several; a capital sigma that
// ends a word becomes the final sigma). Expects valid UTF-8.
std::string to_lower(std::string_view s);

// The first line that holds more than white space, trimmed; empty when there is none. Lines end
// at "\n". Expects valid UTF-8.
std::string first_line(std::string_view s);

// Number of scalar values. Expects valid UTF-8.
std::size_t char_count(std::string_view s);

// The first n scalar values. Expects valid UTF-8.
std::string take_chars(std::string_view s, std::size_t n);

// Rust-style debug quoting of a text: double quotes around it, with backslashes, double
// quotes and control characters escaped.
std::string debug_quote(std::string_view s);

}  // namespace quor_lib::text
