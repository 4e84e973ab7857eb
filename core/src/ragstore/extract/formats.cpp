#include "ragstore/extract/formats.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "common/json.hpp"
#include "common/text.hpp"
#include "ragstore/extract/markers.hpp"
#include "ragstore/strings.hpp"

namespace quor_lib::ragstore::extract {

namespace {

// serde-style nesting limit: deeper documents are not taken as JSON (and could not be written
// back without deep recursion).
constexpr std::size_t kMaxDepth = 128;

// Writes one JSON value pretty, straight from the parser's events into the output, without
// building a tree: memory follows the text, not the number of values. Object keys come out in
// ascending byte order, a repeated key with its last value, as a parsed-then-written value
// would: members are written as they come and an object is reordered in place only when its
// keys did not arrive sorted.
class PrettySax {
public:
    explicit PrettySax(std::string& out) : out_(out) {}

    // Whether the parse was stopped because the text passed kMaxExtractedBytes.
    bool too_long() const { return too_long_; }

    bool null() { return scalar("null"); }
    bool boolean(bool v) { return scalar(v ? "true" : "false"); }
    bool number_integer(std::int64_t v) { return integer(v); }
    bool number_unsigned(std::uint64_t v) { return integer(v); }
    bool number_float(double v, const std::string&) {
        if (!std::isfinite(v)) return false;
        return scalar(json::float_text(v));
    }
    bool string(std::string& v) {
        before_value();
        json::append_string(out_, v);
        return within_limit();
    }
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open('{'); }
    bool start_array(std::size_t) { return open('['); }
    bool key(std::string& k) {
        Frame& f = stack_.back();
        if (f.count > 0) out_.push_back(',');
        if (f.count > 0 && !(f.last_key < k)) f.sorted = false;
        f.last_key = k;
        f.starts.push_back(out_.size());
        ++f.count;
        newline(stack_.size());
        json::append_string(out_, k);
        out_ += ": ";
        return within_limit();
    }
    bool end_object() { return close('}'); }
    bool end_array() { return close(']'); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Frame {
        bool object = false;
        std::size_t count = 0;
        bool sorted = true;
        std::string last_key;
        // Where each member begins in the output (its line feed, after the comma before it);
        // a member ends where the next one's comma is, the last at the end of the output.
        std::vector<std::size_t> starts;
    };

    void newline(std::size_t depth) {
        out_.push_back('\n');
        out_.append(2 * depth, ' ');
    }

    // An array's element starts on a line of its own; an object's value follows its key.
    void before_value() {
        if (stack_.empty() || stack_.back().object) return;
        Frame& f = stack_.back();
        if (f.count++ > 0) out_.push_back(',');
        newline(stack_.size());
    }

    bool scalar(std::string_view text) {
        before_value();
        out_.append(text);
        return within_limit();
    }

    bool within_limit() {
        if (out_.size() > kMaxExtractedBytes) too_long_ = true;
        return !too_long_;
    }

    template <class T>
    bool integer(T v) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        return scalar(std::string_view(buf, std::size_t(res.ptr - buf)));
    }

    bool open(char bracket) {
        if (stack_.size() >= kMaxDepth) return false;
        before_value();
        out_.push_back(bracket);
        stack_.push_back(Frame{bracket == '{', 0, true, {}, {}});
        return within_limit();
    }

    bool close(char bracket) {
        Frame& f = stack_.back();
        if (f.object && !f.sorted) reorder(f);
        const bool empty = f.count == 0;
        stack_.pop_back();
        if (!empty) newline(stack_.size());
        out_.push_back(bracket);
        return within_limit();
    }

    // Rewrites the object's members in key order, the last of each repeated key only. Keys are
    // compared as the text holds them, unescaped first where they hold an escape.
    void reorder(const Frame& f) {
        const std::size_t n = f.starts.size();
        std::vector<std::string> unescaped;
        std::vector<std::pair<std::string_view, std::size_t>> keys;
        keys.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t open = out_.find('"', f.starts[i]);
            std::size_t close = open + 1;
            bool escaped = false;
            while (out_[close] != '"') {
                if (out_[close] == '\\') {
                    escaped = true;
                    ++close;
                }
                ++close;
            }
            std::string_view quoted(out_.data() + open, close + 1 - open);
            if (escaped) {
                unescaped.push_back(nlohmann::json::parse(quoted).get<std::string>());
                keys.emplace_back(std::string_view(), i);
            } else {
                keys.emplace_back(quoted.substr(1, quoted.size() - 2), i);
            }
        }
        // The unescaped texts are in place now; views into them stay valid.
        for (std::size_t i = 0, u = 0; i < n; ++i) {
            if (keys[i].first.data() == nullptr) keys[i].first = unescaped[u++];
        }
        std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        auto end_of = [&](std::size_t i) { return i + 1 < n ? f.starts[i + 1] - 1 : out_.size(); };
        std::string body;
        for (std::size_t k = 0; k < n; ++k) {
            if (k + 1 < n && keys[k + 1].first == keys[k].first) continue;  // a later one wins
            if (!body.empty()) body.push_back(',');
            const std::size_t i = keys[k].second;
            body.append(out_, f.starts[i], end_of(i) - f.starts[i]);
        }
        out_.replace(f.starts.front(), std::string::npos, body);
    }

    std::string& out_;
    std::vector<Frame> stack_;
    bool too_long_ = false;
};

QuorError too_long() { return extracted_text_too_long(); }

enum class Pretty { Written, NotOneValue, TooLong };

// Appends the line's one JSON value, pretty with sorted keys; when the line is not exactly one
// JSON value, or its text would pass kMaxExtractedBytes, appends nothing.
Pretty append_pretty(std::string& out, const std::string& line) {
    if (line.starts_with("\xEF\xBB\xBF")) return Pretty::NotOneValue;  // nlohmann would skip a BOM
    const std::size_t mark = out.size();
    PrettySax sax(out);
    if (nlohmann::json::sax_parse(line, &sax, nlohmann::json::input_format_t::json, /*strict=*/true)) {
        return Pretty::Written;
    }
    out.resize(mark);
    return sax.too_long() ? Pretty::TooLong : Pretty::NotOneValue;
}

}  // namespace

namespace {

// The byte-order mark decode_text_bytes drops: 3 for EF BB BF (in a text longer than two
// bytes), else 2 for FF FE, else 0.
std::size_t mark_length(std::string_view bytes) {
    if (bytes.size() > 2 && bytes.starts_with("\xEF\xBB\xBF")) return 3;
    if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE")) return 2;
    return 0;
}

}  // namespace

std::string decode_text_bytes(std::string_view bytes) { return text::sanitize_utf8(bytes.substr(mark_length(bytes))); }

std::string decode_text_bytes(std::string&& bytes) {
    const std::size_t mark = mark_length(bytes);
    if (!text::is_valid_utf8(std::string_view(bytes).substr(mark))) return decode_text_bytes(std::string_view(bytes));
    bytes.erase(0, mark);
    return std::move(bytes);
}

Result<std::string> extract_json_text(std::string_view input) {
    std::string out;
    // Room for the limit and one more value: the text never moves as it grows, so memory follows
    // what is written (untouched room costs nothing).
    out.reserve(
        std::size_t(std::min<std::uint64_t>(kMaxExtractedBytes + input.size() + 65536, 2 * kMaxExtractedBytes)));
    for (std::string_view rest = input; !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        std::string trimmed = text::trim(line);
        if (trimmed.empty()) continue;
        switch (append_pretty(out, trimmed)) {
            case Pretty::Written: break;
            case Pretty::NotOneValue: out.append(line); break;
            case Pretty::TooLong: return too_long();
        }
        out.push_back('\n');
        if (out.size() > kMaxExtractedBytes) return too_long();
    }
    return out;
}

void flush_csv_group(std::string& out, std::string_view header, std::vector<std::string_view>& rows) {
    if (rows.empty()) return;
    out.append(header);
    out.push_back('\n');
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out.append(rows[i]);
    }
    out += "\n\n";
    out += kRowGroup;
    out += "\n";
    rows.clear();
}

Result<std::string> extract_csv_text(std::string_view input) {
    // Lines end at "\n" or "\r\n"; a last line without a line feed counts. They are taken one
    // at a time: only the current group is held beside the text.
    std::string_view rest = input;
    auto next_line = [&rest]() {
        std::size_t nl = rest.find('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        return line;
    };
    std::string out;
    if (rest.empty()) return out;
    // Room for the limit: the text never moves as it grows (untouched room costs nothing).
    out.reserve(std::size_t(kMaxExtractedBytes));
    const std::string_view header = next_line();
    std::vector<std::string_view> group;
    std::size_t group_bytes = 0;
    // Every group repeats the header: a long header over short rows would multiply the text.
    auto flush = [&]() -> Status {
        if (group.empty()) return {};
        if (out.size() + header.size() + group_bytes + kRowGroup.size() + 4 > kMaxExtractedBytes) return too_long();
        flush_csv_group(out, header, group);
        group_bytes = 0;
        return {};
    };
    while (!rest.empty()) {
        std::string_view line = next_line();
        if (text::trim(line).empty()) continue;
        if (group.size() >= kCsvGroupRows) QUOR_TRY_STATUS(flush());
        group.push_back(line);
        group_bytes += line.size() + 1;
    }
    QUOR_TRY_STATUS(flush());
    return out;
}

QuorError extracted_text_too_long() {
    return QuorError::workspace("extracted text is above the limit of " + std::to_string(kMaxExtractedBytes) +
                                " bytes");
}

}  // namespace quor_lib::ragstore::extract
