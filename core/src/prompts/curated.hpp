// The curated prompt library: a fixed set of system prompts built into the program, parsed
// once on first use and then only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"

namespace quor_lib::prompts {

struct Prompt {
    std::string id, title, category, body;
};

struct CuratedSet {
    std::string version;
    std::vector<Prompt> prompts;
};

// The built-in document, exactly as compiled in (UTF-8, two-space indent, final newline).
std::string_view curated_text();

// Parses a curated document. Logs "loaded {} curated prompts" on success and
// "curated prompts failed to parse: {}" on failure (target "prompts").
std::optional<CuratedSet> parse_curated_text(std::string_view text);
// Parses the built-in document; only the once-per-process cell calls it.
std::optional<CuratedSet> parse_curated();

// The parsed built-in library, filled on first use; Catalog "curated prompts failed to parse"
// when the document did not parse (on every call, without parsing again).
Result<const CuratedSet*> curated_prompts();
// The accessor's answer for a filled cell: the set, or the Catalog error for the empty marker.
Result<const CuratedSet*> served(const std::optional<CuratedSet>& cell);

json::Json to_json(const Prompt& p);
json::Json to_json(const CuratedSet& set);

}  // namespace quor_lib::prompts
