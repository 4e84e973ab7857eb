/*
 * Loads a stored conversation, turns it into JSON or Markdown text in memory, and only then
 * replaces the destination, so a failed load leaves that file untouched.
 */
#include "chat/export.hpp"

#include <charconv>

#include "chat/store.hpp"
#include "common/text.hpp"
#include "platform/durable.hpp"
#include "shell/log.hpp"

namespace quor_lib::chat {

namespace fs = std::filesystem;

namespace {

std::string label_of(const MessageRole& role) {
    switch (role.kind) {
        case RoleKind::User: return "You";
        case RoleKind::Assistant: return "Assistant";
        case RoleKind::System:
        case RoleKind::Other: return role_text(role);
    }
    // Reached only by a kind outside the enumerators; the switch returns for the others.
    return role_text(role);
}

}  // namespace

std::string fixed1(double v) {
    // to_chars, unlike printf, ignores the process locale (a window may have set one with a
    // decimal comma).
    char buf[512];
    // The largest double takes 309 digits, so with sign, point and one decimal it fits in 512
    // bytes and the error code needs no test.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    return std::string(buf, res.ptr);
}

std::string to_markdown(const Conversation& c) {
    std::size_t n = c.messages.size();
    std::string out = "# " + c.title + "\n\n";
    // Only a count of 1 is singular: 0 gives "0 messages".
    out += "> " + std::to_string(n) + " message" + (n == 1 ? "" : "s") + " \u00B7 updated " + c.updated_at + "\n\n";
    for (const ChatMessage& m : c.messages) {
        out += "## " + label_of(m.role) + "\n\n" + text::trim(m.content) + "\n\n";
        if (!m.stats) continue;
        const GenStats& s = *m.stats;
        // Milliseconds become seconds first: 1250 is exactly 1.25, a tie, so it prints as "1.2s".
        out += "> " + fixed1(static_cast<double>(s.ttft_ms) / 1000.0) + "s to first token \u00B7 " +
               fixed1(s.predicted_per_second) + " tok/s \u00B7 " + std::to_string(s.context_used) + " ctx" +
               (s.gpu_active ? "" : " \u00B7 CPU") + "\n\n";
    }
    return out;
}

Status export_(const fs::path& data_root, const std::string& workspace_id, const std::string& conversation_id,
               const std::string& format, const std::string& dest) {
    QUOR_TRY(Conversation c, get(data_root, workspace_id, conversation_id));
    // The comparison is exact, so "JSON" gives Markdown.
    std::string bytes = format == "json" ? to_file_text(c) : to_markdown(c);
    QUOR_TRY_STATUS(platform::replace_file_durable(dest, bytes));
    log::info("chat", "exported conversation {} as {} to {}", conversation_id, format, dest);
    return {};
}

}  // namespace quor_lib::chat
