// JSON conventions of the core: records with keys in declared order, the pretty form of the
// data root and the compact form for the page, one layout for every float written, and a
// strict record reader with serde-style messages ("missing field `id`", "invalid type: string
// \"x\", expected u16", ...) carrying the line and column of the input where the reader stopped.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error/error.hpp"

namespace quor_lib::json {

using Json = nlohmann::ordered_json;

// The writers below give the text nlohmann's dump gives for everything but floats, which are
// written by float_text. Invalid UTF-8 in a string or key becomes U+FFFD (one per maximal
// invalid subpart); no writer throws.

// Two-space indent, one member or element per line, no trailing newline.
std::string dump_pretty(const Json& j);
// No whitespace at all.
std::string dump_compact(const Json& j);
// Appends a string as the writers above write it (with ascii, as dump_compact_ascii does).
void append_string(std::string& out, std::string_view s, bool ascii = false);
// The compact form with every character from U+007F up escaped as \uXXXX (surrogate pairs
// above U+FFFF): pure ASCII, safe to place in a script.
std::string dump_compact_ascii(const Json& j);

// A float as JSON text: the shortest digits that read back to the same double, laid out as
// serde_json writes them. With value = 0.d1d2...dn x 10^kk:
//   whole and kk <= 16      digits, zeros, ".0"          100.0, 1e15 -> "1000000000000000.0"
//   0 < kk <= 16            point after kk digits        3.25
//   -5 < kk <= 0            "0." then -kk zeros, digits  0.00001
//   otherwise               exponent, no "+"             1e-6, 1.5e-7, 1e16, 1.2345e22
// Zero is "0.0" or "-0.0". Not finite (never read from JSON text, only handed in by code):
// "null", as nlohmann writes it.
std::string float_text(double v);

// The double whose shortest text is the float's shortest text, so a 32-bit value is written as itself, not widened.
double f32(float v);

struct Pos {
    std::size_t line = 0;
    std::size_t column = 0;
};

// A parsed document: the value tree, the text it came from, and the keys that repeat within
// their object. Positions are not kept: an error message finds its position by reading the
// text again (see position_after, repeat_position).
struct Doc {
    Json value;
    // The parsed text: owned by `kept` when the Doc came from parse(); by decode_text's caller
    // otherwise, for the duration of that call.
    std::string_view text;
    std::shared_ptr<const std::string> kept;
    // "<object path>/<key>" of every key given more than once in its object (the first value
    // is kept). Paths: "" the root, "/key" (with "~" as "~0", "/" as "~1"), "/0" an element.
    std::unordered_set<std::string> dup_keys;

    // Line and column just after the value at path ({} when there is no such value).
    Pos position_after(const std::string& path) const;
    // Line and column after the colon (and white space) of the second occurrence of a key.
    Pos repeat_position(const std::string& key_path) const;
};

// Strict parse of one JSON value followed only by white space. Invalid UTF-8 inside strings
// becomes U+FFFD. Duplicate keys are recorded (the first value is kept) for the reader to refuse.
// The Doc keeps its own copy of the text.
Result<Doc> parse(std::string_view text);

// The exception the record reader uses internally; decode() turns it into a QuorError.
struct DecodeError {
    error::JsonError err;
};

class Object;

// A view of one value inside a Doc (or of a bare Json without positions). The Doc and the Json
// must outlive the view.
class Value {
public:
    Value(const Doc* doc, const Json* j, std::string path) : doc_(doc), j_(j), path_(std::move(path)) {}

    const Json& raw() const { return *j_; }
    const std::string& path() const { return path_; }
    bool is_null() const { return j_->is_null(); }

    std::string as_string() const;
    std::optional<std::string> as_opt_string() const;  // null -> nullopt
    bool as_bool() const;
    double as_f64() const;
    // Whole numbers only (no fraction or exponent); `expected` names the type: "u16", "u64"...
    std::uint64_t as_uint(std::uint64_t max, const char* expected) const;
    template <class T>
    T as() const {
        static_assert(std::is_unsigned_v<T>);
        return static_cast<T>(as_uint(std::numeric_limits<T>::max(), uint_name<T>()));
    }
    std::vector<Value> as_array() const;  // expected "a sequence"
    std::vector<std::string> as_string_list() const;
    Object as_object(const std::string& expected) const;  // expected "struct Name"

    [[noreturn]] void invalid_type(const std::string& expected) const;
    [[noreturn]] void invalid_value(const std::string& expected) const;
    [[noreturn]] void fail(const std::string& description) const;

    // serde's description of this value: "string \"x\"", "integer `5`", "floating point `1.0`",
    // "null", "map"...
    std::string unexpected() const;

private:
    template <class T>
    static const char* uint_name() {
        if constexpr (sizeof(T) == 1)
            return "u8";
        else if constexpr (sizeof(T) == 2)
            return "u16";
        else if constexpr (sizeof(T) == 4)
            return "u32";
        else
            return "u64";
    }

    const Doc* doc_;
    const Json* j_;
    std::string path_;
};

class Object {
public:
    Object(const Doc* doc, const Json* j, std::string path) : doc_(doc), j_(j), path_(std::move(path)) {}

    // The value under key, nullopt when absent; a key given twice is refused.
    std::optional<Value> get(const std::string& key) const;
    // Absent: "missing field `key`" at the end of the object.
    Value required(const std::string& key) const;
    [[noreturn]] void fail(const std::string& description) const;

private:
    const Doc* doc_;
    const Json* j_;
    std::string path_;
};

// Runs a decoder over a parsed document; reader failures become QuorError::Json.
template <class F>
auto decode(const Doc& doc, F&& f) -> Result<decltype(f(std::declval<Value>()))> {
    try {
        return f(Value(&doc, &doc.value, ""));
    } catch (const DecodeError& e) {
        return QuorError(e.err);
    }
}

namespace detail {
// Parses without copying the text: the Doc refers to it.
Result<Doc> parse_view(std::string_view text);
}  // namespace detail

// Parses the text and decodes it in one step.
template <class F>
auto decode_text(std::string_view text, F&& f) -> Result<decltype(f(std::declval<Value>()))> {
    auto doc = detail::parse_view(text);
    if (!doc.ok()) return std::move(doc).error();
    return decode(doc.value(), std::forward<F>(f));
}

// Decodes a bare value (a command argument): errors carry no position.
template <class F>
auto decode_value(const Json& j, F&& f) -> Result<decltype(f(std::declval<Value>()))> {
    try {
        return f(Value(nullptr, &j, ""));
    } catch (const DecodeError& e) {
        return QuorError(e.err);
    }
}

// An optional value as JSON: the value or null.
template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace quor_lib::json
