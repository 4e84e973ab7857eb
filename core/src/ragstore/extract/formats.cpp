#include "ragstore/extract/formats.hpp"

#include <cmath>
#include <optional>

#include "common/json.hpp"
#include "common/text.hpp"
#include "ragstore/extract/markers.hpp"
#include "ragstore/strings.hpp"

namespace quor_lib::ragstore::extract {

namespace {

// serde-style nesting limit: deeper documents are not taken as JSON (and could not be written
// back without deep recursion).
constexpr int kMaxDepth = 128;

// The line's one JSON value with its object keys in ascending byte order, or nothing when the
// line is not exactly one JSON value. A repeated key keeps its last value.
std::optional<json::Json> parse_sorted(const std::string& line) {
    if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // nlohmann would skip a BOM
    bool refused = false;
    auto guard = [&refused](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if ((event == E::object_start || event == E::array_start) && depth >= kMaxDepth) refused = true;
        if (event == E::value && parsed.is_number_float() && !std::isfinite(parsed.get<double>())) refused = true;
        return !refused;
    };
    // nlohmann::json keeps object keys in a std::map: ascending byte order.
    nlohmann::json v = nlohmann::json::parse(line, guard, /*allow_exceptions=*/false);
    if (refused || v.is_discarded()) return std::nullopt;
    return json::Json(v);
}

}  // namespace

std::string decode_text_bytes(std::string_view bytes) {
    if (bytes.size() > 2 && bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    } else if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
    }
    return text::sanitize_utf8(bytes);
}

std::string extract_json_text(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::string_view line : split_at_line_feeds(input)) {
        std::string trimmed = text::trim(line);
        if (trimmed.empty()) continue;
        if (auto value = parse_sorted(trimmed)) {
            out += json::dump_pretty(*value);
        } else {
            out.append(line);
        }
        out.push_back('\n');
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

std::string extract_csv_text(std::string_view input) {
    // Lines end at "\n" or "\r\n"; a last line without a line feed counts.
    std::vector<std::string_view> lines;
    std::string_view rest = input;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    std::string out;
    if (lines.empty()) return out;
    std::string_view header = lines.front();
    std::vector<std::string_view> group;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (text::trim(lines[i]).empty()) continue;
        if (group.size() >= kCsvGroupRows) flush_csv_group(out, header, group);
        group.push_back(lines[i]);
    }
    flush_csv_group(out, header, group);
    return out;
}

}  // namespace quor_lib::ragstore::extract
