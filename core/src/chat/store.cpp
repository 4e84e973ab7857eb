/*
 * Turns workspace and conversation ids into file paths and runs the load, change and save steps on
 * those files. Paths come from conversation_path and chats_dir, so even a call that only reads may
 * create the chats directory. save, update and delete_ resolve the path first, then hold the
 * conversation's lock over the file access; get and the lists take no lock. rename works through
 * update, while fork reads with get and writes with save.
 */
#include "chat/store.hpp"

#include <algorithm>

#include "chat/lock.hpp"
#include "chat/summaries.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/fs.hpp"
#include "shell/log.hpp"
#include "workspaces/data_root.hpp"
#include "workspaces/store.hpp"

namespace quor_lib::chat {

namespace {

constexpr std::size_t kTitleMaxChars = 80;
// Counts only what is taken from the source title: with the arrow and blank in front, a fork's
// title has at most 46 characters.
constexpr std::size_t kForkTitleChars = 44;

// Save without taking the lock; the caller holds it.
Status save_locked(const fs::path& root, const Conversation& c) {
    // The path comes from the record's own ids, so a change that altered them would write a file
    // other than the locked one.
    QUOR_TRY(fs::path path, conversation_path(root, c.workspace_id, c.id));
    return workspaces::write_json_atomic(path, to_file_text(c));
}

}  // namespace

bool is_valid_conversation_id(std::string_view id) {
    // all_of is true for an empty text, hence the separate test. As "." and "/" are refused, an id
    // such as "../x" cannot lead out of the chats directory.
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

Result<fs::path> chats_dir(const fs::path& data_root, const std::string& workspace_id) {
    QUOR_TRY(fs::path dir, workspaces::workspace_dir(data_root, workspace_id));
    // Tested before anything is created, so that an unknown workspace ends in an error.
    if (!platform::file_kind(dir, platform::Links::Follow).ok()) {
        return QuorError::chat("workspace " + workspace_id + " not found");
    }
    fs::path chats = dir / "chats";
    QUOR_TRY_STATUS(platform::create_dir_all(chats));
    return chats;
}

Result<fs::path> conversation_path(const fs::path& data_root, const std::string& workspace_id,
                                   const std::string& conversation_id) {
    if (!is_valid_conversation_id(conversation_id)) {
        return QuorError::chat("invalid conversation id: " + conversation_id);
    }
    QUOR_TRY(fs::path chats, chats_dir(data_root, workspace_id));
    return chats / (conversation_id + ".json");
}

Result<Conversation> get(const fs::path& data_root, const std::string& workspace_id,
                         const std::string& conversation_id) {
    QUOR_TRY(fs::path path, conversation_path(data_root, workspace_id, conversation_id));
    return load_conversation_file(path);
}

Status save(const fs::path& data_root, const Conversation& conversation) {
    // Only the checks matter here: a bad id or missing workspace ends the call before the lock is
    // taken, and save_locked works the path out again.
    QUOR_TRY_STATUS(conversation_path(data_root, conversation.workspace_id, conversation.id));
    ConversationLock lock(data_root, conversation.workspace_id, conversation.id);
    return save_locked(data_root, conversation);
}

Result<Conversation> update(const fs::path& data_root, const std::string& workspace_id,
                            const std::string& conversation_id, const Change& change) {
    QUOR_TRY(fs::path path, conversation_path(data_root, workspace_id, conversation_id));
    ConversationLock lock(data_root, workspace_id, conversation_id);
    // Loading under the lock keeps another holder's save from falling between this read and the
    // write. A missing file returns here, before the change runs.
    QUOR_TRY(Conversation c, load_conversation_file(path));
    QUOR_TRY_STATUS(change(c));
    QUOR_TRY_STATUS(save_locked(data_root, c));
    return c;
}

bool has_json_extension(std::string_view file_name) {
    // "a.json" passes; ".json", "a.json.tmp" and "a.JSON" do not.
    auto dot = file_name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && file_name.substr(dot + 1) == "json";
}

Result<Conversation> load_conversation_file(const fs::path& path) {
    QUOR_TRY(std::string text, platform::read_file(path, kMaxConversationFileBytes));
    // Checked before parsing, so that bad bytes give an Io error and not a Json one.
    if (!text::is_valid_utf8(text)) return QuorError(error::IoError::custom("stream did not contain valid UTF-8"));
    return parse_conversation(text);
}

Result<MetaList> list_shared(const fs::path& data_root, const std::string& workspace_id) {
    QUOR_TRY(fs::path chats, chats_dir(data_root, workspace_id));
    return newest_first(chats, [&](const std::string& name, const QuorError& error) {
        log::warn("chat", "unreadable conversation {}: {}",
                  text::debug_quote(text::sanitize_utf8((chats / name).native())), error.to_string());
    });
}

Result<std::vector<ConversationMeta>> list(const fs::path& data_root, const std::string& workspace_id) {
    QUOR_TRY(MetaList l, list_shared(data_root, workspace_id));
    return *l;
}

Result<std::vector<ConversationMeta>> delete_(const fs::path& data_root, const std::string& workspace_id,
                                              const std::string& conversation_id) {
    QUOR_TRY(fs::path path, conversation_path(data_root, workspace_id, conversation_id));
    {
        // The block releases the lock before the list is read. An update that waited for it then
        // finds no file and fails.
        ConversationLock lock(data_root, workspace_id, conversation_id);
        // A file whose metadata cannot be read is taken as gone already.
        if (platform::file_kind(path, platform::Links::Follow).ok()) QUOR_TRY_STATUS(platform::remove_file(path));
    }
    return list(data_root, workspace_id);
}

Result<std::vector<ConversationMeta>> rename(const fs::path& data_root, const std::string& workspace_id,
                                             const std::string& conversation_id, const std::string& title) {
    // Trimming first keeps leading blanks from using up the 80 characters.
    std::string cut = text::take_chars(text::trim(title), kTitleMaxChars);
    if (cut.empty()) cut = "Untitled";
    auto renamed = update(data_root, workspace_id, conversation_id, [&](Conversation& c) {
        c.title = cut;
        return Status{};
    });
    if (!renamed.ok()) return std::move(renamed).error();
    return list(data_root, workspace_id);
}

// With 5 messages, upto 1 gives 2, and 4 or 9 gives 5. The result is 0 only when there are no
// messages, which fork refuses.
std::uint64_t fork_message_count(std::uint64_t upto, std::uint64_t message_count) {
    // upto < message_count leaves room for the + 1; any larger index takes every message.
    return upto < message_count ? upto + 1 : message_count;
}

Result<std::string> fork(const fs::path& data_root, const std::string& workspace_id, const std::string& conversation_id,
                         std::uint64_t upto) {
    QUOR_TRY(Conversation source, get(data_root, workspace_id, conversation_id));
    std::uint64_t n = fork_message_count(upto, source.messages.size());
    if (n == 0) return QuorError::chat("nothing to branch from");
    std::string now = time::now_rfc3339();
    QUOR_TRY(std::string id, ids::uuid_v4());
    Conversation copy;
    copy.schema = 1;
    copy.id = std::move(id);
    copy.workspace_id = workspace_id;
    copy.title = "\u21B3 " + text::take_chars(source.title, kForkTitleChars);
    copy.model_sha = source.model_sha;
    copy.created_at = now;
    copy.updated_at = now;
    // n is at most the source's size, so the end iterator stays in range.
    copy.messages.assign(source.messages.begin(), source.messages.begin() + static_cast<std::ptrdiff_t>(n));
    // save and not update, which would fail to load a file that does not exist yet.
    QUOR_TRY_STATUS(save(data_root, copy));
    return copy.id;
}

}  // namespace quor_lib::chat
