/*
 * Parses JSON text into a tree and decodes typed values from it, with errors that name a line and
 * column. Parser::run builds the tree and only notes the paths of repeated keys; Object::get
 * raises the error when such a key is asked for. Value and Object carry a path instead of a
 * position, and when decoding fails Parser::locate walks the text again to find the place. That
 * second walk needs the same text that was parsed, which is why parse keeps a copy of it in the
 * Doc.
 */
#include "common/json.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/text.hpp"

namespace quor_lib::json {

namespace {

// Escapes the two characters that have a meaning in a path, so that the key "a/b" becomes "/a~1b"
// and cannot be mistaken for a key b inside a. split_path undoes this, and the two must change
// together.
void append_step(std::string& path, std::string_view key) {
    path.push_back('/');
    for (char c : key) {
        if (c == '~')
            path += "~0";
        else if (c == '/')
            path += "~1";
        else
            path.push_back(c);
    }
}

std::string child_path(const std::string& parent, std::string_view key) {
    std::string out = parent;
    append_step(out, key);
    return out;
}

// The steps of a path, unescaped.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> steps;
    // The empty path is the root and has no steps, whereas "/" has one step, the empty key.
    if (path.empty()) return steps;
    path.remove_prefix(1);
    while (true) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        std::string step;
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (part[i] == '~' && i + 1 < part.size()) {
                // The character after '~' is consumed with it, so "~01" gives "~1" and is not
                // unescaped a second time.
                step.push_back(part[i + 1] == '1' ? '/' : '~');
                ++i;
            } else {
                step.push_back(part[i]);
            }
        }
        steps.push_back(std::move(step));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return steps;
}

// Line (from 1) and column (bytes since the last line break) after the first `offset` bytes.
Pos position_of(std::string_view text, std::size_t offset) {
    // substr stops at the end of the text, so an offset past the end counts as the end.
    std::string_view before = text.substr(0, offset);
    std::size_t last_break = before.rfind('\n');
    Pos p;
    p.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    p.column = last_break == std::string_view::npos ? before.size() : before.size() - last_break - 1;
    return p;
}

// Where a key is found while parsing: the chain of containers up from it, so that the path of
// a repeated key is built only when one occurs.
struct Step {
    // The steps live in the stack frames of object() and array(), so a chain is valid only while
    // the value below it is being parsed.
    const Step* parent;
    const std::string* key;  // nullptr for an array element
    std::size_t index;
};

// Goes up to the root before it appends anything, so the outermost step comes first: the second b
// in {"a":[{"b":1,"b":2}]} has the path "/a/0/b".
std::string path_of(const Step* s) {
    if (s == nullptr) return {};
    std::string out = path_of(s->parent);
    if (s->key != nullptr)
        append_step(out, *s->key);
    else
        out += "/" + std::to_string(s->index);
    return out;
}

// The C locale for strtod, whatever locale the process runs in.
locale_t c_locale() {
    // Created once and kept for the life of the process. Under another locale strtod could expect
    // a decimal comma and stop at the point.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

// A recursive descent parser with a single cursor, i_, which the helpers move forward. It serves
// two uses: run, which checks the text and builds values, and locate, which only skips through a
// text that run has already accepted.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // Parses the whole text into doc.value; records repeated keys.
    void run(Doc& doc) {
        doc_ = &doc;
        skip_ws();
        doc.value = value(nullptr, 0, false);
        skip_ws();
        if (i_ < s_.size()) {
            // Steps over the offending byte before failing, as the other error paths do, so that
            // the column counts that byte: in "1 x" the x is reported at column 3.
            ++i_;
            fail("trailing characters");
        }
    }

    // In a text that parsed: the offset just after the value at the path; with `repeat`, the
    // offset after the colon (and white space) of the second occurrence of the path's last key.
    // npos when the path leads nowhere.
    std::size_t locate(const std::vector<std::string>& steps, bool repeat) {
        // Nothing here may call value(), because doc_ is set by run alone and a repeated key would
        // be recorded through a null pointer.
        i_ = 0;
        skip_ws();
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const std::string& step = steps[k];
            bool last = k + 1 == steps.size();
            if (eof()) return std::string_view::npos;
            if (peek() == '{') {
                ++i_;
                int seen = 0;
                while (true) {
                    skip_ws();
                    if (eof() || peek() != '"') return std::string_view::npos;
                    ++i_;
                    std::string key = string_body();
                    skip_ws();
                    ++i_;  // ':'
                    skip_ws();
                    // Without repeat the first match is taken, which is also the occurrence that
                    // object() keeps. With repeat, the first match of the last step only raises
                    // seen and is skipped: in {"a":1,"a":2} the walk stops at the second a and
                    // returns offset 11. The order of the tests matters, since seen must count
                    // matching keys only.
                    if (key == step && !(repeat && last && seen++ == 0)) break;
                    skip_value();
                    skip_ws();
                    // No comma after the value means that the object ended without the key.
                    if (eof() || peek() != ',') return std::string_view::npos;
                    ++i_;
                }
                if (repeat && last) return i_;
            } else if (peek() == '[') {
                ++i_;
                std::size_t index = 0;
                auto [p, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
                // The whole step must be a decimal index; "1x" or an empty step leads nowhere in
                // an array.
                if (ec != std::errc() || p != step.data() + step.size()) return std::string_view::npos;
                for (std::size_t n = 0; n < index; ++n) {
                    skip_ws();
                    if (eof() || peek() == ']') return std::string_view::npos;
                    skip_value();
                    skip_ws();
                    if (eof() || peek() != ',') return std::string_view::npos;
                    ++i_;
                }
                skip_ws();
                if (eof() || peek() == ']') return std::string_view::npos;
            } else {
                return std::string_view::npos;
            }
        }
        // Reached with repeat only when the path is empty or ends in an array element, and neither
        // has a key that could be repeated.
        if (repeat) return std::string_view::npos;
        skip_value();
        return i_;
    }

private:
    // Takes the position from the cursor, so i_ must stand just after the byte to be reported when
    // this is called.
    [[noreturn]] void fail(const std::string& msg) {
        Pos p = position_of(s_, i_);
        throw DecodeError{{msg, p.line, p.column}};
    }

    bool eof() const { return i_ >= s_.size(); }
    // Has no bounds check; callers make sure first that the end is not reached.
    char peek() const { return s_[i_]; }
    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                ++i_;
            else
                break;
        }
    }

    // Skips one value of a text that is known to parse.
    void skip_value() {
        char c = peek();
        if (c == '"') {
            skip_string();
        } else if (c == '{' || c == '[') {
            // Both kinds of bracket share one counter, which is enough because the text is known
            // to have matching pairs.
            int depth = 0;
            do {
                c = s_[i_];
                if (c == '"') {
                    // Strings are skipped whole so that a bracket inside one does not change the
                    // depth. The continue goes to the loop's condition, which holds here because a
                    // string is met only inside an open container.
                    skip_string();
                    continue;
                }
                if (c == '{' || c == '[')
                    ++depth;
                else if (c == '}' || c == ']')
                    --depth;
                ++i_;
            } while (depth > 0 && !eof());
        } else {
            while (!eof() && std::strchr(",]} \t\n\r", peek()) == nullptr) ++i_;
        }
    }
    void skip_string() {
        ++i_;
        while (!eof() && peek() != '"') i_ += peek() == '\\' ? 2 : 1;
        ++i_;
    }

    // `inside` is the container the value sits in; `dropped` is true inside the value of a
    // repeated key, which is thrown away (so its own repeats do not count).
    Json value(const Step* inside, int depth, bool dropped) {
        if (eof()) fail("EOF while parsing a value");
        char c = peek();
        switch (c) {
            case '{': return object(inside, depth, dropped);
            case '[': return array(inside, depth, dropped);
            case '"': ++i_; return string_body();
            case 't': literal("true"); return true;
            case 'f': literal("false"); return false;
            case 'n': literal("null"); return nullptr;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                ++i_;
                fail("expected value");
        }
    }

    void literal(const char* word) {
        for (const char* p = word; *p; ++p) {
            if (eof()) fail("EOF while parsing a value");
            // The differing byte is consumed before the failure, so "nulx" is reported at column
            // 4. Extra letters after a complete word are left for the caller to refuse.
            if (s_[i_++] != *p) fail("expected ident");
        }
    }

    Json object(const Step* inside, int depth, bool dropped) {
        // Bounds the recursion, so that deep nesting ends in an error and not in an exhausted
        // stack. The root has depth 0: 128 nested containers are accepted and the next one fails.
        // array() applies the same limit.
        if (depth >= 128) fail("recursion limit exceeded");
        ++i_;  // '{'
        Json out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        std::unordered_set<std::string> seen;
        skip_ws();
        if (!eof() && peek() == '}') {
            ++i_;
            return out;
        }
        while (true) {
            skip_ws();
            if (eof()) fail("EOF while parsing an object");
            if (peek() != '"') {
                ++i_;
                fail(members.empty() ? "key must be a string" : "trailing comma");
            }
            ++i_;
            std::string key = string_body();
            skip_ws();
            if (eof()) fail("EOF while parsing an object");
            if (s_[i_++] != ':') fail("expected `:`");
            skip_ws();
            bool dup = false;
            // A short scan is enough for small objects. Once 16 members are stored, the set is
            // filled with their keys and then takes each new key itself, so it stays complete for
            // the rest of the object.
            if (members.size() < 16) {
                for (const auto& m : members) {
                    if (m.first == key) {
                        dup = true;
                        break;
                    }
                }
            } else {
                // A large object: a key set, not a scan per key.
                if (seen.empty()) {
                    for (const auto& m : members) seen.insert(m.first);
                }
                // insert reports false in second when the key was already there.
                dup = !seen.insert(key).second;
            }
            Step here{inside, &key, 0};
            // The value of a repeated key is parsed as well, since the cursor must get past it and
            // its syntax must still be checked. Passing dropped down keeps repeats inside it out
            // of dup_keys, as their paths would lead into a value that is not in the tree.
            Json v = value(&here, depth + 1, dropped || dup);
            if (!dup) {
                // emplace_back appends without looking for an equal key, so the test above is what
                // keeps keys unique. The first value wins. The key is moved only in this branch;
                // the other one still reads it through here.
                members.emplace_back(std::move(key), std::move(v));
            } else if (!dropped) {
                doc_->dup_keys.insert(path_of(&here));
            }
            skip_ws();
            if (eof()) fail("EOF while parsing an object");
            char c = s_[i_++];
            if (c == '}') return out;
            if (c != ',') fail("expected `,` or `}`");
            skip_ws();
            // Looks past the comma at once, so that {"a":1,} is reported as a trailing comma at
            // the closing brace.
            if (!eof() && peek() == '}') {
                ++i_;
                fail("trailing comma");
            }
        }
    }

    Json array(const Step* inside, int depth, bool dropped) {
        if (depth >= 128) fail("recursion limit exceeded");
        ++i_;  // '['
        Json out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        skip_ws();
        if (!eof() && peek() == ']') {
            ++i_;
            return out;
        }
        while (true) {
            skip_ws();
            if (eof()) fail("EOF while parsing a list");
            // The size before the push is the index of the element about to be parsed.
            Step here{inside, nullptr, items.size()};
            items.push_back(value(&here, depth + 1, dropped));
            skip_ws();
            if (eof()) fail("EOF while parsing a list");
            char c = s_[i_++];
            if (c == ']') return out;
            if (c != ',') fail("expected `,` or `]`");
            skip_ws();
            if (!eof() && peek() == ']') {
                ++i_;
                fail("trailing comma");
            }
        }
    }

    // Reads exactly four digits of either case, the highest first: "00e9" gives 0xE9.
    unsigned hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) fail("EOF while parsing a string");
            char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= unsigned(c - 'A' + 10);
            else
                fail("invalid escape");
        }
        return v;
    }

    // After the opening quote; raw bytes are collected and made valid UTF-8 at the end.
    std::string string_body() {
        // Expects the cursor just after the opening quote and leaves it just after the closing
        // one. locate relies on this too, and compares the decoded key, so a key written with
        // escapes is still found.
        std::string raw;
        bool invalid = false;  // raw bytes that are no UTF-8 (escapes always give valid text)
        while (true) {
            // Copy the run of plain bytes at once.
            std::size_t start = i_;
            while (i_ < s_.size()) {
                auto c = static_cast<unsigned char>(s_[i_]);
                // The run ends at a quote, a backslash or a control character; the code after the
                // loop decides which of them it was.
                if (c == '"' || c == '\\' || c < 0x20) break;
                if (c < 0x80) {
                    ++i_;
                } else if (std::size_t n = text::utf8_sequence_length(s_.substr(i_))) {
                    i_ += n;
                } else {
                    // The bad byte stays in the run and only the flag is set; the repair happens
                    // once, on the finished string.
                    invalid = true;
                    ++i_;
                }
            }
            raw.append(s_.data() + start, i_ - start);
            if (eof()) fail("EOF while parsing a string");
            char c = s_[i_++];
            if (c == '"') break;
            if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (eof()) fail("EOF while parsing a string");
            char e = s_[i_++];
            switch (e) {
                case '"': raw.push_back('"'); break;
                case '\\': raw.push_back('\\'); break;
                case '/': raw.push_back('/'); break;
                case 'b': raw.push_back('\b'); break;
                case 'f': raw.push_back('\f'); break;
                case 'n': raw.push_back('\n'); break;
                case 'r': raw.push_back('\r'); break;
                case 't': raw.push_back('\t'); break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // a high surrogate must be followed by an escaped low one
                        if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                            i_ += 2;
                            unsigned lo = hex4();
                            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            } else {
                                text::push_utf8(raw, 0xFFFD);
                                cp = lo >= 0xD800 && lo <= 0xDFFF ? 0xFFFD : lo;
                            }
                        } else {
                            // A surrogate on its own has no valid UTF-8 form, so it is replaced
                            // and the string is not refused.
                            cp = 0xFFFD;
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        cp = 0xFFFD;
                    }
                    text::push_utf8(raw, cp);
                    break;
                }
                default: fail("invalid escape");
            }
        }
        // Text without bad bytes skips the repair pass.
        return invalid ? text::sanitize_utf8(raw) : raw;
    }

    bool digit_next() const { return !eof() && peek() >= '0' && peek() <= '9'; }

    // Checks the JSON grammar by hand and converts afterwards, because from_chars alone would
    // accept forms that JSON forbids, such as "01" or "1.".
    Json number() {
        std::size_t start = i_;
        bool neg = false;
        if (peek() == '-') {
            neg = true;
            ++i_;
        }
        if (eof()) fail("EOF while parsing a value");
        if (peek() == '0') {
            ++i_;
            // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at its second digit.
            if (digit_next()) {
                ++i_;
                fail("invalid number");
            }
        } else if (peek() >= '1' && peek() <= '9') {
            while (digit_next()) ++i_;
        } else {
            ++i_;
            fail("invalid number");
        }
        bool is_float = false;
        if (!eof() && peek() == '.') {
            is_float = true;
            ++i_;
            if (!digit_next()) {
                if (!eof()) ++i_;
                fail("invalid number");
            }
            while (digit_next()) ++i_;
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++i_;
            if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
            if (!digit_next()) {
                if (!eof()) ++i_;
                fail("invalid number");
            }
            while (digit_next()) ++i_;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + i_;
        // Whole numbers stay exact: non-negative ones are stored unsigned and negative ones
        // signed, a difference that as_uint and unexpected depend on. One that does not fit in 64
        // bits, such as 18446744073709551616, falls through and becomes a double.
        if (!is_float) {
            if (neg) {
                std::int64_t v = 0;
                auto r = std::from_chars(first, last, v);
                if (r.ec == std::errc() && r.ptr == last) return Json(v);
            } else {
                std::uint64_t v = 0;
                auto r = std::from_chars(first, last, v);
                if (r.ec == std::errc() && r.ptr == last) return Json(v);
            }
        }
        double d = 0;
        auto r = std::from_chars(first, last, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Too large, or so small that it reads as zero: strtod tells which.
            std::string lit(first, last);
            // from_chars leaves d unchanged when the result is out of range. strtod_l needs a
            // terminated string, hence the copy; it gives infinity for 1e400, which is refused
            // below, and zero for 1e-400, which is accepted.
            d = strtod_l(lit.c_str(), nullptr, c_locale());
        }
        if (!std::isfinite(d)) fail("number out of range");
        return Json(d);
    }

    std::string_view s_;
    Doc* doc_ = nullptr;
    std::size_t i_ = 0;
};

}  // namespace

// Scans the text from its start on every call, which is affordable because it serves error
// messages. A path that cannot be found gives a default Pos.
Pos Doc::position_after(const std::string& path) const {
    std::size_t at = Parser(text).locate(split_path(path), false);
    return at == std::string_view::npos ? Pos{} : position_of(text, at);
}

Pos Doc::repeat_position(const std::string& key_path) const {
    std::size_t at = Parser(text).locate(split_path(key_path), true);
    return at == std::string_view::npos ? Pos{} : position_of(text, at);
}

namespace detail {

Result<Doc> parse_view(std::string_view text) {
    Doc doc;
    doc.text = text;
    try {
        Parser(text).run(doc);
    } catch (const DecodeError& e) {
        // Syntax errors leave the parser as exceptions and become a returned error here, so
        // callers of parse check the Result and need no catch for them.
        return QuorError(e.err);
    }
    return doc;
}

}  // namespace detail

Result<Doc> parse(std::string_view text) {
    // The copy is made before parsing so that the Doc refers to it and not to the caller's text.
    // Moving the shared pointer later does not move the string, so views into it stay valid.
    auto kept = std::make_shared<const std::string>(text);
    auto doc = detail::parse_view(*kept);
    if (doc.ok()) doc->kept = std::move(kept);
    return doc;
}

void Value::fail(const std::string& description) const {
    // A value built in code has no document, and its errors carry a default position.
    Pos p = doc_ != nullptr ? doc_->position_after(path_) : Pos{};
    throw DecodeError{{description, p.line, p.column}};
}

std::string Value::unexpected() const {
    const Json& j = *j_;
    if (j.is_null()) return "null";
    if (j.is_boolean()) return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    // The unsigned test must come before the integer test, since the library counts unsigned
    // numbers as integers too and a large one would be read as negative.
    if (j.is_number_unsigned()) return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
    if (j.is_number_integer()) return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    if (j.is_number_float()) return "floating point `" + float_text(j.get<double>()) + "`";
    if (j.is_string()) return "string " + text::debug_quote(j.get_ref<const std::string&>());
    if (j.is_array()) return "sequence";
    return "map";
}

void Value::invalid_type(const std::string& expected) const {
    // as_bool on the number 5 gives "invalid type: integer `5`, expected a boolean".
    fail("invalid type: " + unexpected() + ", expected " + expected);
}

void Value::invalid_value(const std::string& expected) const {
    fail("invalid value: " + unexpected() + ", expected " + expected);
}

std::string Value::as_string() const {
    if (!j_->is_string()) invalid_type("a string");
    return j_->get<std::string>();
}

std::optional<std::string> Value::as_opt_string() const {
    // Only null counts as absent; a value of another type than string still fails.
    if (j_->is_null()) return std::nullopt;
    return as_string();
}

bool Value::as_bool() const {
    if (!j_->is_boolean()) invalid_type("a boolean");
    return j_->get<bool>();
}

double Value::as_f64() const {
    // Integers are accepted as well, and those beyond 2^53 may be rounded.
    if (!j_->is_number()) invalid_type("f64");
    return j_->get<double>();
}

std::uint64_t Value::as_uint(std::uint64_t max, const char* expected) const {
    if (j_->is_number_unsigned()) {
        auto v = j_->get<std::uint64_t>();
        // With a max of 255, 256 is an invalid value, while 1.0 is an invalid type because it was
        // stored as a double.
        if (v > max) invalid_value(expected);
        return v;
    }
    if (j_->is_number_integer()) {
        // Values built in code (not parsed) hold non-negative numbers as signed integers.
        auto v = j_->get<std::int64_t>();
        // The sign is tested before the cast, which would turn -1 into the largest unsigned number
        // and let it pass a max of that size.
        if (v < 0 || static_cast<std::uint64_t>(v) > max) invalid_value(expected);
        return static_cast<std::uint64_t>(v);
    }
    invalid_type(expected);
}

std::vector<Value> Value::as_array() const {
    if (!j_->is_array()) invalid_type("a sequence");
    std::vector<Value> out;
    out.reserve(j_->size());
    for (std::size_t k = 0; k < j_->size(); ++k) {
        // Each element points into the parsed tree and does not copy it, so the tree must outlive
        // the list. The longer path lets an error in the element be located.
        out.emplace_back(doc_, &(*j_)[k], path_ + "/" + std::to_string(k));
    }
    return out;
}

std::vector<std::string> Value::as_string_list() const {
    std::vector<std::string> out;
    // The first element that is not a string ends the decoding, with the position of that element.
    for (const Value& v : as_array()) out.push_back(v.as_string());
    return out;
}

Object Value::as_object(const std::string& expected) const {
    if (!j_->is_object()) invalid_type(expected);
    return Object(doc_, j_, path_);
}

std::optional<Value> Object::get(const std::string& key) const {
    std::string cpath = child_path(path_, key);
    // Repeats are checked before the lookup because the tree holds only the first value and would
    // hide them. A repeated key that is never asked for goes unnoticed.
    if (doc_ != nullptr && !doc_->dup_keys.empty() && doc_->dup_keys.count(cpath) != 0) {
        Pos p = doc_->repeat_position(cpath);
        throw DecodeError{{"duplicate field `" + key + "`", p.line, p.column}};
    }
    auto it = j_->find(key);
    if (it == j_->end()) return std::nullopt;
    return Value(doc_, &*it, std::move(cpath));
}

Value Object::required(const std::string& key) const {
    // A key that is present with the value null counts as found; whether null is acceptable is
    // decided by the as_ call that follows.
    auto v = get(key);
    if (!v) fail("missing field `" + key + "`");
    return *v;
}

void Object::fail(const std::string& description) const {
    Pos p = doc_ != nullptr ? doc_->position_after(path_) : Pos{};
    throw DecodeError{{description, p.line, p.column}};
}

}  // namespace quor_lib::json
