#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"

namespace quor_lib::json {

std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

double f32(float v) {
    if (!std::isfinite(v)) return static_cast<double>(v);
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return static_cast<double>(v);
    double out = 0.0;
    std::from_chars(buf, end, out);
    return out;
}

namespace {

std::string child_path(const std::string& parent, const std::string& key) {
    std::string out = parent;
    out.push_back('/');
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out.push_back(c);
    }
    return out;
}

class Parser {
public:
    Parser(std::string_view text, Doc& doc) : s_(text), doc_(doc) {}

    void run() {
        skip_ws();
        doc_.value = value("", 0);
        skip_ws();
        if (i_ < s_.size()) {
            advance();
            fail("trailing characters");
        }
    }

private:
    [[noreturn]] void fail(const std::string& msg) { throw DecodeError{{msg, line_, col_}}; }

    bool eof() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    char advance() {
        char c = s_[i_++];
        if (c == '\n') {
            ++line_;
            col_ = 0;
        } else {
            ++col_;
        }
        return c;
    }
    void skip_ws() {
        while (!eof()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') advance();
            else break;
        }
    }

    Json value(const std::string& path, int depth) {
        if (eof()) fail("EOF while parsing a value");
        Json out;
        char c = peek();
        switch (c) {
            case '{': out = object(path, depth); break;
            case '[': out = array(path, depth); break;
            case '"': advance(); out = string_body(); break;
            case 't': literal("true"); out = true; break;
            case 'f': literal("false"); out = false; break;
            case 'n': literal("null"); out = nullptr; break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    out = number();
                } else {
                    advance();
                    fail("expected value");
                }
        }
        doc_.end_pos[path] = Pos{line_, col_};
        return out;
    }

    void literal(const char* word) {
        for (const char* p = word; *p; ++p) {
            if (eof()) fail("EOF while parsing a value");
            if (advance() != *p) fail("expected ident");
        }
    }

    Json object(const std::string& path, int depth) {
        if (depth >= 128) fail("recursion limit exceeded");
        advance();  // '{'
        Json obj = Json::object();
        skip_ws();
        if (!eof() && peek() == '}') {
            advance();
            return obj;
        }
        while (true) {
            skip_ws();
            if (eof()) fail("EOF while parsing an object");
            if (peek() != '"') {
                advance();
                fail(obj.empty() ? "key must be a string" : "trailing comma");
            }
            advance();
            std::string key = string_body();
            skip_ws();
            if (eof()) fail("EOF while parsing an object");
            if (advance() != ':') fail("expected `:`");
            skip_ws();
            std::string cpath = child_path(path, key);
            bool dup = obj.contains(key);
            Pos key_end{line_, col_};
            Json v = value(dup ? cpath + "\x01" : cpath, depth + 1);
            if (dup) {
                doc_.dup_keys.emplace(cpath, key_end);
            } else {
                obj[key] = std::move(v);
            }
            skip_ws();
            if (eof()) fail("EOF while parsing an object");
            char c = advance();
            if (c == '}') return obj;
            if (c != ',') fail("expected `,` or `}`");
            skip_ws();
            if (!eof() && peek() == '}') {
                advance();
                fail("trailing comma");
            }
        }
    }

    Json array(const std::string& path, int depth) {
        if (depth >= 128) fail("recursion limit exceeded");
        advance();  // '['
        Json arr = Json::array();
        skip_ws();
        if (!eof() && peek() == ']') {
            advance();
            return arr;
        }
        while (true) {
            skip_ws();
            if (eof()) fail("EOF while parsing a list");
            arr.push_back(value(path + "/" + std::to_string(arr.size()), depth + 1));
            skip_ws();
            if (eof()) fail("EOF while parsing a list");
            char c = advance();
            if (c == ']') return arr;
            if (c != ',') fail("expected `,` or `]`");
            skip_ws();
            if (!eof() && peek() == ']') {
                advance();
                fail("trailing comma");
            }
        }
    }

    unsigned hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) fail("EOF while parsing a string");
            char c = advance();
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else fail("invalid escape");
        }
        return v;
    }

    // After the opening quote; raw bytes are collected and made valid UTF-8 at the end.
    std::string string_body() {
        std::string raw;
        while (true) {
            if (eof()) fail("EOF while parsing a string");
            char c = advance();
            if (c == '"') break;
            if (static_cast<unsigned char>(c) < 0x20) {
                fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                raw.push_back(c);
                continue;
            }
            if (eof()) fail("EOF while parsing a string");
            char e = advance();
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
                            advance();
                            advance();
                            unsigned lo = hex4();
                            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            } else {
                                text::push_utf8(raw, 0xFFFD);
                                cp = lo >= 0xD800 && lo <= 0xDFFF ? 0xFFFD : lo;
                            }
                        } else {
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
        return text::sanitize_utf8(raw);
    }

    Json number() {
        std::size_t start = i_;
        bool neg = false;
        if (peek() == '-') {
            neg = true;
            advance();
        }
        if (eof()) fail("EOF while parsing a value");
        if (peek() == '0') {
            advance();
            if (!eof() && peek() >= '0' && peek() <= '9') {
                advance();
                fail("invalid number");
            }
        } else if (peek() >= '1' && peek() <= '9') {
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        } else {
            advance();
            fail("invalid number");
        }
        bool is_float = false;
        if (!eof() && peek() == '.') {
            is_float = true;
            advance();
            if (eof() || !(peek() >= '0' && peek() <= '9')) {
                if (!eof()) advance();
                fail("invalid number");
            }
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            advance();
            if (!eof() && (peek() == '+' || peek() == '-')) advance();
            if (eof() || !(peek() >= '0' && peek() <= '9')) {
                if (!eof()) advance();
                fail("invalid number");
            }
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        }
        std::string lit(s_.substr(start, i_ - start));
        if (!is_float) {
            errno = 0;
            if (neg) {
                long long v = std::strtoll(lit.c_str(), nullptr, 10);
                if (errno == 0) return Json(static_cast<std::int64_t>(v));
            } else {
                unsigned long long v = std::strtoull(lit.c_str(), nullptr, 10);
                if (errno == 0) return Json(static_cast<std::uint64_t>(v));
            }
        }
        double d = std::strtod(lit.c_str(), nullptr);
        if (!std::isfinite(d)) fail("number out of range");
        return Json(d);
    }

    std::string_view s_;
    Doc& doc_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t col_ = 0;
};

std::string format_float(double d) {
    char buf[64];
    for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    std::string s = buf;
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

Result<Doc> parse(std::string_view text) {
    Doc doc;
    try {
        Parser(text, doc).run();
    } catch (const DecodeError& e) {
        return QuorError(e.err);
    }
    return doc;
}

Pos Value::pos() const {
    if (doc_ == nullptr) return {};
    auto it = doc_->end_pos.find(path_);
    return it == doc_->end_pos.end() ? Pos{} : it->second;
}

void Value::fail(const std::string& description) const {
    Pos p = pos();
    throw DecodeError{{description, p.line, p.column}};
}

std::string Value::unexpected() const {
    const Json& j = *j_;
    if (j.is_null()) return "null";
    if (j.is_boolean()) return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    if (j.is_number_unsigned()) return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
    if (j.is_number_integer()) return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    if (j.is_number_float()) return "floating point `" + format_float(j.get<double>()) + "`";
    if (j.is_string()) return "string " + text::debug_quote(j.get_ref<const std::string&>());
    if (j.is_array()) return "sequence";
    return "map";
}

void Value::invalid_type(const std::string& expected) const {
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
    if (j_->is_null()) return std::nullopt;
    return as_string();
}

bool Value::as_bool() const {
    if (!j_->is_boolean()) invalid_type("a boolean");
    return j_->get<bool>();
}

double Value::as_f64() const {
    if (!j_->is_number()) invalid_type("f64");
    return j_->get<double>();
}

std::uint64_t Value::as_uint(std::uint64_t max, const char* expected) const {
    if (j_->is_number_unsigned()) {
        auto v = j_->get<std::uint64_t>();
        if (v > max) invalid_value(expected);
        return v;
    }
    if (j_->is_number_integer()) {
        // Values built in code (not parsed) hold non-negative numbers as signed integers.
        auto v = j_->get<std::int64_t>();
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
        out.emplace_back(doc_, &(*j_)[k], path_ + "/" + std::to_string(k));
    }
    return out;
}

std::vector<std::string> Value::as_string_list() const {
    std::vector<std::string> out;
    for (const Value& v : as_array()) out.push_back(v.as_string());
    return out;
}

Object Value::as_object(const std::string& expected) const {
    if (!j_->is_object()) invalid_type(expected);
    return Object(doc_, j_, path_);
}

std::optional<Value> Object::get(const std::string& key) const {
    std::string cpath = child_path(path_, key);
    if (doc_ != nullptr) {
        auto dup = doc_->dup_keys.find(cpath);
        if (dup != doc_->dup_keys.end()) {
            throw DecodeError{{"duplicate field `" + key + "`", dup->second.line, dup->second.column}};
        }
    }
    auto it = j_->find(key);
    if (it == j_->end()) return std::nullopt;
    return Value(doc_, &*it, cpath);
}

Value Object::required(const std::string& key) const {
    auto v = get(key);
    if (!v) fail("missing field `" + key + "`");
    return *v;
}

void Object::fail(const std::string& description) const {
    Pos p;
    if (doc_ != nullptr) {
        auto it = doc_->end_pos.find(path_);
        if (it != doc_->end_pos.end()) p = it->second;
    }
    throw DecodeError{{description, p.line, p.column}};
}

}  // namespace quor_lib::json
