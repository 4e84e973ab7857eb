/*
 * Converts the chat records to JSON for the page and the conversation file, and reads the stored
 * ones back. Writing nests to_json calls from conversation to message to statistics, sources and
 * tool steps, and the read_ functions descend the same way. Each reader takes the keys that are
 * present, remembers which required ones it saw and checks those last, so optional keys may be
 * missing from a file. A key's spelling has to agree between a record's writer and its reader, or
 * a saved value is not found again on loading.
 */
#include "chat/records.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

namespace quor_lib::chat {

namespace {

using json::Json;

// The answers that list every conversation or every hit build their objects member by member:
// the braced form copies each member once more.
template <class T, class F>
Json list_json(const std::vector<T>& items, F&& each) {
    Json arr = Json::array();
    // The array storage is reserved once for the known count, so appending does not move the
    // elements already built.
    arr.get_ref<Json::array_t&>().reserve(items.size());
    for (const T& item : items) arr.push_back(each(item));
    return arr;
}

// The element type needs its own to_json overload; the other form takes a callable instead.
template <class T>
Json list_json(const std::vector<T>& items) {
    return list_json(items, [](const T& item) { return to_json(item); });
}

// Absent statistics become an explicit null, so the key is still written; read_message accepts
// that null as absent.
Json opt_stats(const std::optional<GenStats>& s) { return s ? to_json(*s) : Json(nullptr); }

std::int32_t as_i32(const json::Value& v) {
    const Json& j = v.raw();
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // Unsigned is tested first because the library's is_number_integer is also true for unsigned
    // values. Read as a signed 64-bit number, 18446744073709551615 would turn into -1 and pass the
    // range test; here it is compared unsigned and refused.
    if (j.is_number_unsigned()) {
        auto x = j.get<std::uint64_t>();
        if (x > static_cast<std::uint64_t>(hi)) v.invalid_value("i32");
        return static_cast<std::int32_t>(x);
    }
    if (j.is_number_integer()) {
        auto x = j.get<std::int64_t>();
        if (x < lo || x > hi) v.invalid_value("i32");
        return static_cast<std::int32_t>(x);
    }
    // Everything that is not stored as an integer ends here, including 3.0, which is whole but
    // parsed as a floating-point number. The call does not come back, which is why no return
    // follows it.
    v.invalid_type("i32");
}

// A null gives the same empty result as a key that is absent, so the nulls written for unknown
// pages load again.
std::optional<std::int32_t> as_opt_i32(const json::Value& v) {
    if (v.is_null()) return std::nullopt;
    return as_i32(v);
}

// A number that a 32-bit float can hold (integers are taken too).
float as_f32(const json::Value& v) {
    if (!v.raw().is_number()) v.invalid_type("f32");
    float f = static_cast<float>(v.raw().get<double>());
    // The range test comes after the narrowing: 1e39 is a finite double but becomes infinity as a
    // float, and is refused. A value such as 0.1 is merely rounded to the nearest float.
    if (!std::isfinite(f)) v.invalid_value("f32");
    return f;
}

// Elements keep their order and none is skipped: one that cannot be read fails the list as a
// whole.
template <class T, class F>
std::vector<T> as_list(const json::Value& v, F&& read) {
    std::vector<T> out;
    for (const json::Value& item : v.as_array()) out.push_back(read(item));
    return out;
}

// Reads one key when present; answers whether it was.
template <class F>
bool take(const json::Object& o, const char* key, F&& read) {
    // A key holding null counts as present and its null goes to the callback, so each callback
    // decides whether null is allowed. The answer only says that the key was there, which is what
    // require needs.
    auto v = o.get(key);
    if (v) read(*v);
    return v.has_value();
}

// After every present key was read: the first required key that was absent, in table order.
void require(const json::Object& o, std::initializer_list<std::pair<const char*, bool>> keys) {
    for (const auto& [key, present] : keys) {
        if (!present) o.fail(std::string("missing field `") + key + "`");
    }
}

// An empty object with room for its members: adding one moves none of the others.
Json object_with_room(std::size_t members) {
    Json o = Json::object();
    o.get_ref<Json::object_t&>().reserve(members);
    return o;
}

}  // namespace

// These key names are the ones read_gen_stats looks up. All eight are written even though just
// "gpuActive" is required on reading.
Json to_json(const GenStats& s) {
    return Json{{"ttftMs", s.ttft_ms},
                {"promptN", s.prompt_n},
                {"predictedN", s.predicted_n},
                {"promptPerSecond", s.prompt_per_second},
                {"predictedPerSecond", s.predicted_per_second},
                {"contextUsed", s.context_used},
                {"gpuActive", s.gpu_active},
                {"cancelled", s.cancelled}};
}

Json to_json(const Source& s) {
    return Json{{"docId", s.doc_id},
                {"docName", s.doc_name},
                {"chunkIndex", s.chunk_index},
                {"score", json::f32(s.score)},
                {"excerpt", s.excerpt},
                {"pageStart", json::opt(s.page_start)},
                {"pageEnd", json::opt(s.page_end)},
                {"fileName", json::opt(s.file_name)}};
}

Json to_json(const ToolStep& t) {
    return Json{{"server", t.server}, {"tool", t.tool}, {"arguments", t.arguments}, {"result", t.result}, {"ok", t.ok}};
}

// Matching is exact, so "User" becomes Other with its text kept. Keeping the text lets an
// unfamiliar role survive a load and save unchanged.
MessageRole read_role(std::string_view text) {
    if (text == "user") return {RoleKind::User, {}};
    if (text == "assistant") return {RoleKind::Assistant, {}};
    if (text == "system") return {RoleKind::System, {}};
    return {RoleKind::Other, std::string(text)};
}

// The inverse of read_role. For the three named kinds the text in `other` is ignored; for Other it
// is the entire answer, so an Other holding "user" would be read back as User.
std::string role_text(const MessageRole& role) {
    switch (role.kind) {
        case RoleKind::User: return "user";
        case RoleKind::Assistant: return "assistant";
        case RoleKind::System: return "system";
        case RoleKind::Other: return role.other;
    }
    return role.other;
}

Json to_json(const ChatMessage& m) {
    return Json{{"role", role_text(m.role)},
                {"content", m.content},
                {"ts", m.ts},
                {"stats", opt_stats(m.stats)},
                {"sources", list_json(m.sources)},
                {"toolSteps", list_json(m.tool_steps)}};
}

Json to_json(const Conversation& c) {
    return Json{{"schema", c.schema},
                {"id", c.id},
                {"workspaceId", c.workspace_id},
                {"title", c.title},
                {"modelSha", json::opt(c.model_sha)},
                {"createdAt", c.created_at},
                {"updatedAt", c.updated_at},
                {"messages", list_json(c.messages)}};
}

Json to_json(const ConversationMeta& m) {
    // The number is a capacity, not a limit: keep it in step with the members below, since a
    // further one would still be stored but could move those already added.
    Json o = object_with_room(4);
    o["id"] = m.id;
    o["title"] = m.title;
    o["updatedAt"] = m.updated_at;
    o["messageCount"] = m.message_count;
    return o;
}

Json to_json(const SearchMatch& m) {
    Json o = object_with_room(3);
    o["messageIndex"] = m.message_index;
    o["role"] = role_text(m.role);
    o["snippet"] = m.snippet;
    return o;
}

Json to_json(const SearchHit& h) {
    Json o = object_with_room(5);
    o["id"] = h.id;
    o["title"] = h.title;
    o["updatedAt"] = h.updated_at;
    o["messageCount"] = h.message_count;
    // Builds the nested array through the SearchMatch overload above; a hit without matches gets
    // an empty array, not null.
    o["matches"] = list_json(h.matches);
    return o;
}

Json to_json(const ChatDelta& d) {
    return Json{{"workspaceId", d.workspace_id}, {"conversationId", d.conversation_id}, {"delta", d.delta}};
}

// The stats and error keys are present in every event, with null for an absent value, so a
// receiver tests the value and not the key.
Json to_json(const ChatDone& d) {
    return Json{{"workspaceId", d.workspace_id},
                {"conversationId", d.conversation_id},
                {"content", d.content},
                {"stats", opt_stats(d.stats)},
                {"error", json::opt(d.error)}};
}

Json to_json(const std::vector<ConversationMeta>& list) { return list_json(list); }

Json to_json(const std::vector<SearchHit>& list) { return list_json(list); }

// Both the JSON export and read_conversation rely on this form, so a key changed in to_json
// changes exported files too.
std::string to_file_text(const Conversation& c) { return json::dump_pretty(to_json(c)); }

// A key that is absent leaves its field as GenStats initialises it, so records without the newer
// or optional figures still load. A key that is present with the wrong type is an error, not a
// fallback to that initial value.
GenStats read_gen_stats(const json::Value& v) {
    json::Object o = v.as_object("struct GenStats");
    GenStats s;
    take(o, "ttftMs", [&](const json::Value& f) { s.ttft_ms = f.as<std::uint64_t>(); });
    take(o, "promptN", [&](const json::Value& f) { s.prompt_n = f.as<std::uint32_t>(); });
    take(o, "predictedN", [&](const json::Value& f) { s.predicted_n = f.as<std::uint32_t>(); });
    take(o, "promptPerSecond", [&](const json::Value& f) { s.prompt_per_second = f.as_f64(); });
    take(o, "predictedPerSecond", [&](const json::Value& f) { s.predicted_per_second = f.as_f64(); });
    take(o, "contextUsed", [&](const json::Value& f) { s.context_used = f.as<std::uint32_t>(); });
    bool gpu = take(o, "gpuActive", [&](const json::Value& f) { s.gpu_active = f.as_bool(); });
    take(o, "cancelled", [&](const json::Value& f) { s.cancelled = f.as_bool(); });
    // Runs after the reads, so a wrong type is reported before a missing key: an object with only
    // "ttftMs" set to a text fails on that value, not on the absent "gpuActive".
    require(o, {{"gpuActive", gpu}});
    return s;
}

Source read_source(const json::Value& v) {
    json::Object o = v.as_object("struct Source");
    Source s;
    bool doc_id = take(o, "docId", [&](const json::Value& f) { s.doc_id = f.as_string(); });
    bool doc_name = take(o, "docName", [&](const json::Value& f) { s.doc_name = f.as_string(); });
    bool chunk = take(o, "chunkIndex", [&](const json::Value& f) { s.chunk_index = as_i32(f); });
    bool score = take(o, "score", [&](const json::Value& f) { s.score = as_f32(f); });
    bool excerpt = take(o, "excerpt", [&](const json::Value& f) { s.excerpt = f.as_string(); });
    // Pages and the file name are left out of the required table below, so both a missing key and
    // a null load as no value.
    take(o, "pageStart", [&](const json::Value& f) { s.page_start = as_opt_i32(f); });
    take(o, "pageEnd", [&](const json::Value& f) { s.page_end = as_opt_i32(f); });
    take(o, "fileName", [&](const json::Value& f) { s.file_name = f.as_opt_string(); });
    require(o,
            {{"docId", doc_id}, {"docName", doc_name}, {"chunkIndex", chunk}, {"score", score}, {"excerpt", excerpt}});
    return s;
}

// Unlike the other records, all fields are required. The arguments are read as a text, so JSON
// inside them stays an undecoded string.
ToolStep read_tool_step(const json::Value& v) {
    json::Object o = v.as_object("struct ToolStep");
    ToolStep t;
    bool server = take(o, "server", [&](const json::Value& f) { t.server = f.as_string(); });
    bool tool = take(o, "tool", [&](const json::Value& f) { t.tool = f.as_string(); });
    bool args = take(o, "arguments", [&](const json::Value& f) { t.arguments = f.as_string(); });
    bool result = take(o, "result", [&](const json::Value& f) { t.result = f.as_string(); });
    bool ok = take(o, "ok", [&](const json::Value& f) { t.ok = f.as_bool(); });
    require(o, {{"server", server}, {"tool", tool}, {"arguments", args}, {"result", result}, {"ok", ok}});
    return t;
}

ChatMessage read_message(const json::Value& v) {
    json::Object o = v.as_object("struct ChatMessage");
    ChatMessage m;
    bool role = take(o, "role", [&](const json::Value& f) { m.role = read_role(f.as_string()); });
    bool content = take(o, "content", [&](const json::Value& f) { m.content = f.as_string(); });
    take(o, "ts", [&](const json::Value& f) { m.ts = f.as_string(); });
    // Null is tested here because read_gen_stats expects an object. Sources and tool steps have no
    // such test: their value goes straight to as_array, and only a missing key leaves them empty
    // without being read.
    take(o, "stats", [&](const json::Value& f) {
        if (!f.is_null()) m.stats = read_gen_stats(f);
    });
    take(o, "sources", [&](const json::Value& f) { m.sources = as_list<Source>(f, read_source); });
    take(o, "toolSteps", [&](const json::Value& f) { m.tool_steps = as_list<ToolStep>(f, read_tool_step); });
    require(o, {{"role", role}, {"content", content}});
    return m;
}

// Fails as a whole when any nested message fails, so a caller does not receive a conversation with
// turns missing. A file without "messages" still loads, with no turns.
Conversation read_conversation(const json::Value& v) {
    json::Object o = v.as_object("struct Conversation");
    Conversation c;
    // The stored number is kept as it is and written back by to_json; no field below is read
    // differently because of it.
    take(o, "schema", [&](const json::Value& f) { c.schema = f.as<std::uint32_t>(); });
    bool id = take(o, "id", [&](const json::Value& f) { c.id = f.as_string(); });
    bool ws = take(o, "workspaceId", [&](const json::Value& f) { c.workspace_id = f.as_string(); });
    bool title = take(o, "title", [&](const json::Value& f) { c.title = f.as_string(); });
    take(o, "modelSha", [&](const json::Value& f) { c.model_sha = f.as_opt_string(); });
    take(o, "createdAt", [&](const json::Value& f) { c.created_at = f.as_string(); });
    take(o, "updatedAt", [&](const json::Value& f) { c.updated_at = f.as_string(); });
    take(o, "messages", [&](const json::Value& f) { c.messages = as_list<ChatMessage>(f, read_message); });
    require(o, {{"id", id}, {"workspaceId", ws}, {"title", title}});
    return c;
}

// Failures inside the nested readers come back through this Result, so a caller handles one error
// for bad JSON and for a bad field.
Result<Conversation> parse_conversation(std::string_view text) { return json::decode_text(text, read_conversation); }

}  // namespace quor_lib::chat
