// One-sided trims of Unicode white space, for the document readers and the chunker.
#pragma once

#include <string>
#include <string_view>

#include "common/text.hpp"

namespace quor_lib::ragstore {

// The text trimmed at both ends begins at the first character that is not white space and
// ends after the last one, so its first occurrence in `s` is exactly there.

// `s` without its leading white space.
inline std::string_view trim_start(std::string_view s) {
    std::string t = text::trim(s);
    return t.empty() ? std::string_view() : s.substr(s.find(t));
}

// `s` without its trailing white space.
inline std::string_view trim_end(std::string_view s) {
    std::string t = text::trim(s);
    return t.empty() ? std::string_view() : s.substr(0, s.find(t) + t.size());
}

}  // namespace quor_lib::ragstore
