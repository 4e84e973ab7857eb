/*
 * Holds the workspace templates as JSON text, parses them into structs and writes those structs
 * back as JSON. The first call to templates() parses the text and keeps the outcome in a
 * function-local static, which served() turns into a pointer or a Catalog error. Parsing runs from
 * the whole document down to its entries, and an entry that cannot be read fails the set rather
 * than being skipped. The readers and writers spell the same keys separately, so a renamed key
 * must change in the text, the reader and the writer together.
 */
#include "models/templates/templates.hpp"

#include "shell/log.hpp"

namespace quor_lib::models::templates {

namespace {

// The built-in templates. Edit with care: the text is served as it stands.
constexpr std::string_view kTemplates = R"json({
  "version": "1",
  "templates": [
    {
      "id": "code-assistant",
      "name": "Code Assistant",
      "description": "Writes, reviews, and debugs code — with the reasoning shown.",
      "glyph": "C",
      "accentHue": 205,
      "purpose": "Write, review, and debug code. Explain the reasoning behind changes and prefer idiomatic, well-tested solutions.",
      "modelRole": "coding",
      "ragEnabled": false,
      "suggestedTools": [
        "a filesystem server, to read the files in your project",
        "a git server, for history and diffs"
      ]
    },
    {
      "id": "document-reviewer",
      "name": "Document Reviewer",
      "description": "Answers from your own documents, and cites the passages.",
      "glyph": "D",
      "accentHue": 160,
      "purpose": "Answer questions about the documents in this workspace. Cite the source passages and say plainly when the answer isn't in them.",
      "modelRole": "general",
      "ragEnabled": true,
      "suggestedTools": []
    },
    {
      "id": "creative-writer",
      "name": "Creative Writer",
      "description": "A drafting partner for prose, scripts, and copy.",
      "glyph": "W",
      "accentHue": 345,
      "purpose": "Help draft and refine writing. Match the requested tone, keep prose tight, and offer specific alternatives over vague praise.",
      "modelRole": "general",
      "ragEnabled": false,
      "suggestedTools": []
    },
    {
      "id": "research-assistant",
      "name": "Research Assistant",
      "description": "Investigates a question and synthesizes what it finds.",
      "glyph": "R",
      "accentHue": 275,
      "purpose": "Investigate topics and synthesize findings. Reason step by step, weigh sources, and separate what's established from what's speculative.",
      "modelRole": "reasoning",
      "ragEnabled": true,
      "suggestedTools": [
        "a web-fetch or search server, for live sources"
      ]
    },
    {
      "id": "math-tutor",
      "name": "Math Tutor",
      "description": "Teaches math step by step, checking understanding.",
      "glyph": "M",
      "accentHue": 25,
      "purpose": "Tutor math step by step. Show every step, explain the why, and check the student's understanding before moving on.",
      "modelRole": "reasoning",
      "ragEnabled": false,
      "suggestedTools": []
    }
  ]
}
)json";

// Fills one entry key by key; a missing or mistyped required key abandons the whole read, so no
// half-filled entry reaches the set.
TemplateEntry read_entry(const json::Value& v) {
    json::Object o = v.as_object("struct TemplateEntry");
    TemplateEntry t;
    t.id = o.required("id").as_string();
    t.name = o.required("name").as_string();
    t.description = o.required("description").as_string();
    t.glyph = o.required("glyph").as_string();
    t.accent_hue = o.required("accentHue").as<std::uint16_t>();
    t.purpose = o.required("purpose").as_string();
    t.model_role = read_role(o.required("modelRole"));
    t.rag_enabled = o.required("ragEnabled").as_bool();
    // The one key that may be absent: the list then stays empty, just as for an empty array, and
    // to_json still writes the key.
    if (auto tools = o.get("suggestedTools")) t.suggested_tools = tools->as_string_list();
    return t;
}

TemplateSet read_set(const json::Value& v) {
    json::Object o = v.as_object("struct TemplateSet");
    TemplateSet set;
    set.version = o.required("version").as_string();
    // Entries keep document order, and ids are not compared, so two entries with the same id would
    // both stay.
    for (const json::Value& t : o.required("templates").as_array()) set.templates.push_back(read_entry(t));
    return set;
}

}  // namespace

std::string_view embedded_text() { return kTemplates; }

// Reduces a parse failure to an empty optional. The detailed reason goes to the log alone, since
// served() later answers with a fixed message.
std::optional<TemplateSet> parse_text(std::string_view text) {
    auto set = json::decode_text(text, read_set);
    if (!set.ok()) {
        log::error("catalog", "embedded templates failed to parse: {}", set.error().payload_text());
        return std::nullopt;
    }
    log::info("catalog", "loaded {} workspace templates (v{})", set->templates.size(), set->version);
    // Moves the set out of the result, so the log line that reads its size and version has to come
    // before this.
    return std::move(set).value();
}

std::optional<TemplateSet> parse_embedded() { return parse_text(kTemplates); }

Result<const TemplateSet*> templates() {
    // Initialised once, thread-safe; later calls only read.
    static const std::optional<TemplateSet> cell = parse_embedded();
    // The pointer leads into the static above, so it stays valid after the call, and callers share
    // one read-only set. A failed parse is kept as an empty cell, which gives the same error on
    // every later call.
    return served(cell);
}

// The returned pointer refers into the caller's cell, not to a copy, so the cell must outlive
// every use of it; a temporary passed here would leave the pointer dangling.
Result<const TemplateSet*> served(const std::optional<TemplateSet>& cell) {
    if (!cell) return QuorError::catalog("embedded templates failed to parse");
    return &*cell;
}

json::Json to_json(const TemplateEntry& t) {
    return json::Json{{"id", t.id},
                      {"name", t.name},
                      {"description", t.description},
                      {"glyph", t.glyph},
                      {"accentHue", t.accent_hue},
                      {"purpose", t.purpose},
                      {"modelRole", models::to_json(t.model_role)},
                      {"ragEnabled", t.rag_enabled},
                      {"suggestedTools", t.suggested_tools}};
}

json::Json to_json(const TemplateSet& set) {
    // Starting from an explicit array makes a set without templates come out as [] rather than
    // null.
    json::Json list = json::Json::array();
    for (const TemplateEntry& t : set.templates) list.push_back(to_json(t));
    return json::Json{{"version", set.version}, {"templates", std::move(list)}};
}

}  // namespace quor_lib::models::templates
