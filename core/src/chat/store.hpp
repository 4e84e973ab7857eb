// The conversation store: one file "{id}.json" per conversation, in the file form of
// chat/records.hpp, in the "chats" directory of its workspace
// (<data root>/workspaces/<workspace id>/chats), and the commands that list, delete, rename and
// fork conversations.
//
// Every function takes the data root as resolved by the caller and may run on any thread. Every write replaces a file
// whole (a reader sees the old file or the new one), and every load-modify-save of one conversation runs under its
// ConversationLock (chat/lock.hpp); the list and the search keep summaries of the files they read, which every change
// of a file makes them read again. Ids are checked before any disk access: a conversation id is non-empty ASCII
// letters, digits and "-" ("invalid conversation id: {}"); a workspace id is 1 to 64 of the same ("invalid workspace
// id: {}").
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/records.hpp"
#include "error/error.hpp"

namespace quor_lib::chat {

namespace fs = std::filesystem;

bool is_valid_conversation_id(std::string_view id);

// The workspace's chats directory, created (0777 before the umask) when the workspace
// directory exists. Workspace "invalid workspace id: {}"; Chat "workspace {} not found" when
// the workspace directory's metadata cannot be read; Io when "chats" cannot be created.
Result<fs::path> chats_dir(const fs::path& data_root, const std::string& workspace_id);

// The conversation's file, which need not exist. Chat "invalid conversation id: {}" first,
// then the errors of chats_dir.
Result<fs::path> conversation_path(const fs::path& data_root, const std::string& workspace_id,
                                   const std::string& conversation_id);

// Loads a conversation: Io when the file cannot be read or is not UTF-8, Json when it is not a
// valid conversation. Takes no lock.
Result<Conversation> get(const fs::path& data_root, const std::string& workspace_id,
                         const std::string& conversation_id);

// Writes the record to the file named by its own workspace id and id, replacing the file whole,
// under that conversation's lock. For a record that was not loaded and changed in this call
// (a new conversation, a fork); a change to a stored one goes through update().
Status save(const fs::path& data_root, const Conversation& conversation);

// A change applied to a freshly loaded record, on the calling thread while the conversation's
// lock is held: it must keep the record's id and workspace id, do no long work and not save,
// update, rename or delete the same conversation. An error stops the update before anything
// is written.
using Change = std::function<Status(Conversation&)>;

// Under the conversation's lock: loads the file as it is now, applies the change and saves the
// result. A long task (a generation) that loaded the conversation earlier makes its final
// change through here, so that what others saved meanwhile (a new title) is kept. Fails with
// get()'s errors, the change's error or save's; a conversation deleted meanwhile stays deleted.
Result<Conversation> update(const fs::path& data_root, const std::string& workspace_id,
                            const std::string& conversation_id, const Change& change);

// True when the last "."-separated part of the file name is exactly "json" and that "." is not
// the name's first character.
bool has_json_extension(std::string_view file_name);

// The longest conversation file read: a longer one is unreadable.
inline constexpr std::uint64_t kMaxConversationFileBytes = 64ull << 20;

// Reads one conversation file: Io when it cannot be read (not a regular file, longer than
// kMaxConversationFileBytes) or is not UTF-8, Json when it is not a valid conversation. Takes no
// lock.
Result<Conversation> load_conversation_file(const fs::path& path);

// Stable sort, greatest updatedAt first, comparing the texts byte by byte.
template <class T>
void sort_newest_first(std::vector<T>& items);

// The workspace's conversations, newest first; a file that cannot be read or parsed is logged
// (warn, "chat": "unreadable conversation {path}: {error}") and skipped. What was read of each
// file is kept for the next call while the file is unchanged (chat/summaries.hpp).
Result<std::vector<ConversationMeta>> list(const fs::path& data_root, const std::string& workspace_id);
// The same list, shared with the next calls while no file changes: nothing is copied.
Result<std::shared_ptr<const std::vector<ConversationMeta>>> list_shared(const fs::path& data_root,
                                                                         const std::string& workspace_id);

// Removes the conversation's file (an absent file is no error) and answers the list after it.
Result<std::vector<ConversationMeta>> delete_(const fs::path& data_root, const std::string& workspace_id,
                                              const std::string& conversation_id);

// Sets the title (trimmed, first 80 characters, "Untitled" when empty) without moving
// updatedAt, and answers the list after it.
Result<std::vector<ConversationMeta>> rename(const fs::path& data_root, const std::string& workspace_id,
                                             const std::string& conversation_id, const std::string& title);

// Saves a new conversation holding copies of the source's messages 0..upto ("↳ " and the
// source title's first 44 characters as title, created and updated now) and answers its id.
// Chat "nothing to branch from" when the source has no messages. The source is not written.
Result<std::string> fork(const fs::path& data_root, const std::string& workspace_id, const std::string& conversation_id,
                         std::uint64_t upto);

// How many of message_count messages a fork up to index `upto` copies: upto + 1 without
// wrapping at the largest index, at most message_count.
std::uint64_t fork_message_count(std::uint64_t upto, std::uint64_t message_count);

template <class T>
void sort_newest_first(std::vector<T>& items) {
    std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.updated_at > b.updated_at; });
}

}  // namespace quor_lib::chat
