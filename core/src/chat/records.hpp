// The records a conversation is made of, the records the conversation commands and the search
// hand to the page, the payloads of "chat://delta" and "chat://done", and their JSON forms.
//
// Writers put every key of a record in its fixed order, null for an absent optional and [] for
// an empty list; the 32-bit "score" is written as its own shortest text. Readers are strict:
// a repeated key, a missing required key, a value of the wrong kind or a number outside its
// field's range refuses the whole document; keys they do not know are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "metrics/gen_stats.hpp"

namespace quor_lib::chat {

// Statistics of one generation (the journal's record of it).
using metrics::GenStats;

// One cited excerpt of a document.
struct Source {
    std::string doc_id;
    std::string doc_name;
    std::int32_t chunk_index = 0;
    float score = 0.0F;
    std::string excerpt;
    std::optional<std::int32_t> page_start;
    std::optional<std::int32_t> page_end;
    std::optional<std::string> file_name;

    bool operator==(const Source&) const = default;
};

// A tool call kept from a file; the core never makes one.
struct ToolStep {
    std::string server;
    std::string tool;
    std::string arguments;
    std::string result;
    bool ok = false;

    bool operator==(const ToolStep&) const = default;
};

// Who speaks in a message: the person ("user"), the model ("assistant") or the instruction the
// engine is given ("system"). A file may hold any other text: it is kept as read, as Other with
// its text, so that the file is written back unchanged.
enum class RoleKind { User, Assistant, System, Other };

struct MessageRole {
    RoleKind kind = RoleKind::User;
    std::string other;  // the text of an Other role; empty for the known ones

    bool operator==(const MessageRole&) const = default;
};

// The known texts give their kind; any other text is kept as Other.
MessageRole read_role(std::string_view text);
// "user", "assistant", "system", or the text of an Other role.
std::string role_text(const MessageRole& role);

struct ChatMessage {
    MessageRole role;
    std::string content;
    std::string ts;
    std::optional<GenStats> stats;
    std::vector<Source> sources;
    std::vector<ToolStep> tool_steps;

    bool operator==(const ChatMessage&) const = default;
};

// The file record.
struct Conversation {
    std::uint32_t schema = 1;
    std::string id;
    std::string workspace_id;
    std::string title;
    std::optional<std::string> model_sha;
    std::string created_at;
    std::string updated_at;  // sort key of the list and the search
    std::vector<ChatMessage> messages;

    bool operator==(const Conversation&) const = default;
};

struct ConversationMeta {
    std::string id;
    std::string title;
    std::string updated_at;
    std::uint64_t message_count = 0;

    bool operator==(const ConversationMeta&) const = default;
};

struct SearchMatch {
    std::uint64_t message_index = 0;
    MessageRole role;
    std::string snippet;

    bool operator==(const SearchMatch&) const = default;
};

struct SearchHit {
    std::string id;
    std::string title;
    std::string updated_at;
    std::uint64_t message_count = 0;
    std::vector<SearchMatch> matches;  // empty when only the title matched

    bool operator==(const SearchHit&) const = default;
};

// Payload of "chat://delta".
struct ChatDelta {
    std::string workspace_id;
    std::string conversation_id;
    std::string delta;
};

// Payload of "chat://done"; `error` is the failure's display text.
struct ChatDone {
    std::string workspace_id;
    std::string conversation_id;
    std::string content;
    std::optional<GenStats> stats;
    std::optional<std::string> error;
};

json::Json to_json(const GenStats& s);
json::Json to_json(const Source& s);
json::Json to_json(const ToolStep& t);
json::Json to_json(const ChatMessage& m);
json::Json to_json(const Conversation& c);
json::Json to_json(const ConversationMeta& m);
json::Json to_json(const SearchMatch& m);
json::Json to_json(const SearchHit& h);
json::Json to_json(const ChatDelta& d);
json::Json to_json(const ChatDone& d);
json::Json to_json(const std::vector<ConversationMeta>& list);
json::Json to_json(const std::vector<SearchHit>& list);

// The file form: pretty, two-space indent, no newline after the closing brace.
std::string to_file_text(const Conversation& c);
// The reply form of a record or list: compact, no whitespace.
template <class T>
std::string to_reply_text(const T& record) {
    return json::dump_compact(to_json(record));
}

// Record readers; they throw json::DecodeError, which json::decode turns into QuorError::Json.
GenStats read_gen_stats(const json::Value& v);
Source read_source(const json::Value& v);
ToolStep read_tool_step(const json::Value& v);
ChatMessage read_message(const json::Value& v);
Conversation read_conversation(const json::Value& v);

// Parses a whole conversation document; QuorError::Json with the reader's message on failure.
Result<Conversation> parse_conversation(std::string_view text);

}  // namespace quor_lib::chat
