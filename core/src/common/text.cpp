/*
 * Handles UTF-8 text as raw bytes: lower-casing, encoding, checking, repair, trimming, counting
 * and quoting. Repair and trimming step through the text with decode_one, whose length for a
 * broken sequence lets them move past it and carry on. Counting and cutting only tell continuation
 * bytes from the rest, and quoting goes byte by byte, so these accept invalid input without
 * noticing it.
 */
#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quor_lib::text {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Bytes of multi-byte characters are outside this range, so they stay as they are and the
        // length never changes.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string to_lower(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the machine's language settings; Turkish
    // rules, for one, lower "I" differently.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Does no range check: cp must be a scalar value up to 0x10FFFF. U+00E9 takes the two-byte branch
// and becomes C3 A9.
void push_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// Decodes one scalar value at s[i]. Returns the number of bytes of a valid sequence, or
// 0 with `bad` set to the length of the maximal invalid subpart (at least 1).
std::size_t decode_one(std::string_view s, std::size_t i, unsigned& cp, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c0 = b(i);
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    }
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF. Those and
    // stray continuation bytes fall to the last branch as one bad byte.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        cp = c0 & 0x0F;
        // Only the second byte has narrower limits. After E0 and F0 they shut out overlong forms,
        // after ED the surrogates, and after F4 values above U+10FFFF.
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        cp = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned c = b(i + k);
        unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) {
            // Counts the bytes before the offending one, which is left to be decoded afresh. In E2
            // 82 41 the third byte fails, bad is 2, and the "A" survives.
            bad = k;
            return 0;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    return need + 1;
}

}  // namespace

std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned cp = 0;
        std::size_t bad = 0;
        std::size_t n = decode_one(s, i, cp, bad);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // U+FFFD in UTF-8. It takes three bytes, so the result can outgrow the reserved size.
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of ASCII eight bytes at a time.
        if (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            // Tests the top bit of all eight bytes at once, which works in either byte order. The
            // memcpy avoids an unaligned read.
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = utf8_sequence_length(s.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool is_white_space(unsigned cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string first_line(std::string_view s) {
    for (std::size_t at = 0; at < s.size();) {
        std::size_t end = s.find('\n', at);
        if (end == std::string_view::npos) end = s.size();
        std::string line = trim(s.substr(at, end - at));
        if (!line.empty()) return line;
        // When the last line has no newline, end is the size and this steps beyond it, ending the
        // loop.
        at = end + 1;
    }
    return {};
}

// Finds both ends in one forward pass: start is set at the first character that isn't white space,
// and end moves past each later one, so inner spaces remain.
std::string trim(std::string_view s) {
    std::size_t i = 0, start = 0, end = 0;
    bool seen = false;
    while (i < s.size()) {
        unsigned cp = 0;
        std::size_t bad = 0;
        std::size_t n = decode_one(s, i, cp, bad);
        if (n == 0) {
            n = bad;
            // Broken bytes count as ordinary characters, so they are kept, unrepaired, even at the
            // edges.
            cp = 0xFFFD;
        }
        if (!is_white_space(cp)) {
            if (!seen) start = i;
            seen = true;
            end = i + n;
        }
        i += n;
    }
    return seen ? std::string(s.substr(start, end - start)) : std::string();
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string take_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Cuts only where character n + 1 begins, so the last one kept has all its bytes.
            if (count == n) return std::string(s.substr(0, i));
            ++count;
        }
    }
    return std::string(s);
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

}  // namespace quor_lib::text
