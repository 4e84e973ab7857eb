// The workspace templates: ready-made starting points for a new workspace, built into the
// program, parsed once on first use and then only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "models/role.hpp"

namespace quor_lib::models::templates {

struct TemplateEntry {
    std::string id, name, description, glyph;
    std::uint16_t accent_hue = 0;
    std::string purpose;
    Role model_role = Role::General;
    bool rag_enabled = false;
    std::vector<std::string> suggested_tools;
};

struct TemplateSet {
    std::string version;
    std::vector<TemplateEntry> templates;
};

// The built-in document, exactly as compiled in (UTF-8, two-space indent, final newline).
std::string_view embedded_text();

// Parses a template document. Logs "loaded {} workspace templates (v{})" on success and
// "embedded templates failed to parse: {}" on failure (target "catalog").
std::optional<TemplateSet> parse_text(std::string_view text);
// Parses the built-in document; only the once-per-process cell calls it.
std::optional<TemplateSet> parse_embedded();

// The parsed built-in set, filled on first use; Catalog "embedded templates failed to parse"
// when the document did not parse (on every call, without parsing again).
Result<const TemplateSet*> templates();
// The accessor's answer for a filled cell: the set, or the Catalog error for the empty marker.
Result<const TemplateSet*> served(const std::optional<TemplateSet>& cell);

json::Json to_json(const TemplateEntry& t);
json::Json to_json(const TemplateSet& set);

}  // namespace quor_lib::models::templates
