// The conversation commands' services: listing, reading, deleting, retitling, exporting,
// forking and searching the conversations of a workspace (one JSON file each in its "chats"
// folder). The records they answer (ConversationMeta, Conversation, SearchHit) belong to the
// conversation module, which is built separately; until it replaces these stubs they answer
// the records' JSON forms. Not built yet: every call answers that the store is not available.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "error/error.hpp"
#include "shell/app.hpp"

namespace quor_lib::chat {

// The workspace's conversations (ConversationMeta), newest "updatedAt" first.
Result<json::Json> list(const AppHandle& app, const std::string& workspace_id);
// One Conversation.
Result<json::Json> get(const AppHandle& app, const std::string& workspace_id, const std::string& conversation_id);
// Removes the conversation (an absent one is no error); the list after it.
Result<json::Json> delete_(const AppHandle& app, const std::string& workspace_id, const std::string& conversation_id);
// Sets the title (trimmed, at most 80 characters, "Untitled" when empty); the list after it.
Result<json::Json> rename(const AppHandle& app, const std::string& workspace_id, const std::string& conversation_id,
                          const std::string& title);
// Writes the conversation to `dest`: its stored JSON for "json", a Markdown transcript for any
// other format word.
Status export_(const AppHandle& app, const std::string& workspace_id, const std::string& conversation_id,
               const std::string& format, const std::string& dest);
// Copies the first fork_message_count(upto) messages into a new conversation; its id.
Result<std::string> fork(const AppHandle& app, const std::string& workspace_id, const std::string& conversation_id,
                         std::uint64_t upto);
// The matching conversations (SearchHit), newest first; empty for a blank query.
Result<json::Json> search(const AppHandle& app, const std::string& workspace_id, const std::string& query);

// How many messages a fork up to index `upto` copies: upto + 1, saturating at the largest
// count instead of wrapping to 0.
std::uint64_t fork_message_count(std::uint64_t upto);

}  // namespace quor_lib::chat
