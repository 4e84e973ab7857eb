/*
 * Builds one text key per conversation and holds that key's entry in a shared table until the
 * guard is destroyed.
 */
#include "chat/lock.hpp"

namespace quor_lib::chat {

namespace {

platform::KeyedLocks& conversation_locks() {
    static auto* locks = new platform::KeyedLocks();
    return *locks;
}

// The NUL separators keep ids "a","bc" apart from "ab","c". Normalising is textual, so "x/./y"
// equals "x/y" but links stay unresolved.
std::string make_key(const std::filesystem::path& root, const std::string& ws, const std::string& id) {
    std::string key = root.lexically_normal().string();
    key.push_back('\0');
    key += ws;
    key.push_back('\0');
    key += id;
    return key;
}

}  // namespace

ConversationLock::ConversationLock(const std::filesystem::path& data_root, const std::string& workspace_id,
                                   const std::string& conversation_id)
    : hold_(conversation_locks(), make_key(data_root, workspace_id, conversation_id)) {}

ConversationLock::~ConversationLock() = default;

}  // namespace quor_lib::chat
