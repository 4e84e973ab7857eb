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

// Unicode White_Space property.
bool is_white_space(unsigned cp);

// Removes leading and trailing Unicode white space. Expects valid UTF-8.
std::string trim(std::string_view s);

// Number of scalar values. Expects valid UTF-8.
std::size_t char_count(std::string_view s);

// The first n scalar values. Expects valid UTF-8.
std::string take_chars(std::string_view s, std::size_t n);

// Rust-style debug quoting of a text: double quotes around it, with backslashes, double
// quotes and control characters escaped.
std::string debug_quote(std::string_view s);

}  // namespace quor_lib::text
