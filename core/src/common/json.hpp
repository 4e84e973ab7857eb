// JSON conventions of the core: records with keys in declared order, the pretty form of the
// data root and the compact form for the page, and a strict record reader with serde-style
// messages ("missing field `id`", "invalid type: string \"x\", expected u16", ...) carrying
// the line and column of the input where the reader stopped.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace quor_lib::json {

using Json = nlohmann::ordered_json;

// Two-space indent, no trailing newline; invalid UTF-8 becomes U+FFFD.
std::string dump_pretty(const Json& j);
// No whitespace at all; invalid UTF-8 becomes U+FFFD.
std::string dump_compact(const Json& j);

// The double whose shortest text is the float's shortest text, so a 32-bit value is written as itself, not widened.
double f32(float v);

struct Pos {
    std::size_t line = 0;
    std::size_t column = 0;
};

// A parsed document: the value tree plus, by path ("" for the root, "/key", "/0", ...), the
// input position just after each value and after each key that repeats one of its object.
struct Doc {
    Json value;
    std::unordered_map<std::string, Pos> end_pos;
    std::unordered_map<std::string, Pos> dup_keys;  // "<object path>/<key>" -> position
};

// Strict parse of one JSON value followed only by white space. Invalid UTF-8 inside strings
// becomes U+FFFD. Duplicate keys are recorded (the first value is kept) for the reader to refuse.
Result<Doc> parse(std::string_view text);

// The exception the record reader uses internally; decode() turns it into a QuorError.
struct DecodeError {
    error::JsonError err;
};

class Object;

// A view of one value inside a Doc (or of a bare Json without positions).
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

    // serde's description of this value: "string \"x\"", "integer `5`", "null", "map"...
    std::string unexpected() const;

private:
    template <class T>
    static const char* uint_name() {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    }
    Pos pos() const;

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

// Parses the text and decodes it in one step.
template <class F>
auto decode_text(std::string_view text, F&& f) -> Result<decltype(f(std::declval<Value>()))> {
    auto doc = parse(text);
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
