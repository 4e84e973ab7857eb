// The JSON writers and the float layout.
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/json.hpp"
#include "common/text.hpp"

namespace quor_lib::json {

std::string float_text(double v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    // Shortest round-trip digits in scientific form: "-d.ddde-XX".
    char sci[32];
    // With no precision given, to_chars picks the fewest digits that read back to the same double.
    // The longest result is a sign, 17 digits, a point and an exponent such as "e-308", 24
    // characters, so the buffer can't run out and the error code needs no check.
    auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
    std::string out;
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    std::size_t e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    std::string_view es = s.substr(e + 1);
    // from_chars takes a leading minus but refuses a plus, so "+22" has to lose its sign first or
    // exp10 would stay 0.
    if (es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);
    const int n = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
    // Every digit lies before the point. For 100.0 the digits are "1" and kk is 3, so two zeros
    // are added before ".0". 1e16 has kk 17 and goes to the exponent form instead.
    if (kk >= n && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // Here n is greater than kk, so at least one digit follows the point: 3.25 has digits
        // "325" and kk 1, giving "3" and "25".
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        // 0.00001 has kk -4 and gets four zeros before its "1"; 1e-6 has kk -5 and falls through
        // to the exponent form.
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        // Printing the number afresh drops the plus and the zero padding of the scientific text:
        // "1.5e-07" ends as "1.5e-7".
        out += std::to_string(kk - 1);
    }
    return out;
}

// Goes through text because a plain widening of 0.1f gives 0.10000000149011612, while its shortest
// float text "0.1" reads back as the double 0.1. The argument must still be a float when it
// reaches to_chars, since that type decides how many digits are needed.
double f32(float v) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    double d = 0;
    auto back = std::from_chars(buf, res.ptr, d);
    // Infinity and NaN have no digits to read back.
    return back.ec == std::errc() && back.ptr == res.ptr ? d : static_cast<double>(v);
}

namespace {

void escape_u(std::string& out, unsigned cp) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xF]);
}

}  // namespace

// Plain bytes go out in runs; the rest as nlohmann escapes them.
void append_string(std::string& out, std::string_view raw, bool ascii) {
    // Filled only when the input needs repair. s may then point into it, so it has to live until
    // the last append.
    std::string fixed;
    std::string_view s = raw;
    if (!text::is_valid_utf8(s)) {
        fixed = text::sanitize_utf8(s);
        s = fixed;
    }
    out.push_back('"');
    // Start of the bytes not copied yet. They are flushed just before an escape is written and
    // once more after the loop.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && (!ascii || c < 0x7F)) continue;
        out.append(s.data() + run, i - run);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Takes the control characters without a short escape and, in ascii mode, 0x7F.
                if (c < 0x80) {
                    escape_u(out, c);
                } else {
                    // A valid sequence (the text was made valid above), escaped as UTF-16.
                    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
                    // Keeps the payload bits of the lead byte; each continuation byte then adds
                    // six more. E2 82 AC gives 0x2, 0x82 and finally 0x20AC.
                    unsigned cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
                    for (std::size_t k = 1; k < len; ++k) {
                        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
                    }
                    // Leaves i on the last byte of the sequence, so that both the next run and the
                    // loop's own step begin right after it.
                    i += len - 1;
                    if (cp < 0x10000) {
                        escape_u(out, cp);
                    } else {
                        // A surrogate pair carries 20 bits, ten in each half. U+1F600 less 0x10000
                        // is 0xF600, which gives D83D and DE00.
                        escape_u(out, 0xD800 + ((cp - 0x10000) >> 10));
                        escape_u(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
                    }
                }
        }
        run = i + 1;
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

namespace {

// Builds the text of one tree by recursion, with every level appending to the same out_. value()
// chooses by type, and array() and object() call it again for their children.
class Writer {
public:
    Writer(bool pretty, bool ascii) : pretty_(pretty), ascii_(ascii) {}

    std::string take() { return std::move(out_); }

    // indent is the number of spaces before the line this value's closing bracket will stand on;
    // children get two more. Compact output passes it along but never uses it. The recursion is as
    // deep as the tree is nested.
    void value(const Json& j, std::size_t indent) {
        switch (j.type()) {
            case Json::value_t::null: out_ += "null"; return;
            case Json::value_t::boolean: out_ += j.get<bool>() ? "true" : "false"; return;
            case Json::value_t::number_integer: integer(j.get<std::int64_t>()); return;
            case Json::value_t::number_unsigned: integer(j.get<std::uint64_t>()); return;
            case Json::value_t::number_float: out_ += float_text(j.get<double>()); return;
            case Json::value_t::string: string(j.get_ref<const std::string&>()); return;
            case Json::value_t::array: array(j.get_ref<const Json::array_t&>(), indent); return;
            case Json::value_t::object: object(j.get_ref<const Json::object_t&>(), indent); return;
            case Json::value_t::binary: binary(j.get_binary(), indent); return;
            case Json::value_t::discarded: out_ += "<discarded>"; return;
        }
    }

private:
    template <class T>
    void integer(T v) {
        // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion
        // always fits.
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, res.ptr);
    }

    void newline(std::size_t indent) {
        out_.push_back('\n');
        out_.append(indent, ' ');
    }

    void array(const Json::array_t& a, std::size_t indent) {
        if (a.empty()) {
            out_ += "[]";
            return;
        }
        out_.push_back('[');
        bool first = true;
        for (const Json& v : a) {
            if (!first) out_.push_back(',');
            first = false;
            if (pretty_) newline(indent + 2);
            value(v, indent + 2);
        }
        // The closing bracket returns to the parent's own indent. Empty arrays never get here,
        // which keeps them as "[]" on one line in the pretty form too.
        if (pretty_) newline(indent);
        out_.push_back(']');
    }

    void object(const Json::object_t& o, std::size_t indent) {
        if (o.empty()) {
            out_ += "{}";
            return;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, v] : o) {
            if (!first) out_.push_back(',');
            first = false;
            if (pretty_) newline(indent + 2);
            string(key);
            out_ += pretty_ ? ": " : ":";
            value(v, indent + 2);
        }
        if (pretty_) newline(indent);
        out_.push_back('}');
    }

    // nlohmann's form of a binary value: {"bytes": [...], "subtype": n-or-null}.
    void binary(const Json::binary_t& b, std::size_t indent) {
        out_.push_back('{');
        if (pretty_) newline(indent + 2);
        // The bytes stay on one line even in the pretty form, unlike the elements of an ordinary
        // array.
        out_ += pretty_ ? "\"bytes\": [" : "\"bytes\":[";
        for (std::size_t k = 0; k < b.size(); ++k) {
            if (k > 0) out_ += pretty_ ? ", " : ",";
            integer(static_cast<unsigned>(b[k]));
        }
        out_ += "],";
        if (pretty_) newline(indent + 2);
        out_ += pretty_ ? "\"subtype\": " : "\"subtype\":";
        if (b.has_subtype())
            integer(b.subtype());
        else
            out_ += "null";
        if (pretty_) newline(indent);
        out_.push_back('}');
    }

    // Keys and string values both pass through here, so they get the same UTF-8 repair and
    // escapes.
    void string(const std::string& raw) { append_string(out_, raw, ascii_); }

    bool pretty_;
    bool ascii_;
    std::string out_;
};

std::string write(const Json& j, bool pretty, bool ascii) {
    Writer w(pretty, ascii);
    w.value(j, 0);
    return w.take();
}

}  // namespace

std::string dump_pretty(const Json& j) { return write(j, true, false); }

std::string dump_compact(const Json& j) { return write(j, false, false); }

std::string dump_compact_ascii(const Json& j) { return write(j, false, true); }

}  // namespace quor_lib::json
