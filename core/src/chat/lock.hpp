// Per-conversation locks: every load-modify-save of one conversation file runs under the lock
// of its (data root, workspace id, conversation id), so that two writers never both start from
// the same loaded record and the later save silently drops the earlier change (a rename made
// while a reply is being generated, for example).
//
// The table of locks (platform::KeyedLocks) is process-wide and never destroyed, so holders on
// detached threads stay safe during exit. The locks are not recursive: a thread that holds one
// must not take the same one again. A holder does file work only (load, change, save); it never
// waits for a generation, the network or another conversation's lock while holding one.
// Readers (get, list, search, export) take no lock: every save replaces the file whole by a
// rename.
#pragma once

#include <filesystem>
#include <string>

#include "platform/keyed_locks.hpp"

namespace quor_lib::chat {

// Holds the lock of one conversation for its lifetime; blocks until it is free. Any thread.
class ConversationLock {
public:
    ConversationLock(const std::filesystem::path& data_root, const std::string& workspace_id,
                     const std::string& conversation_id);
    ~ConversationLock();
    ConversationLock(const ConversationLock&) = delete;
    ConversationLock& operator=(const ConversationLock&) = delete;

private:
    platform::KeyedLockGuard hold_;
};

}  // namespace quor_lib::chat
