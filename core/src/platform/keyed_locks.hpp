// Locks made on demand, one per key text: a table in which a thread holds a key exclusively
// while others that want the same key wait. An entry exists only while a thread holds or waits
// for its key, so the table stays as small as the keys in use. Not recursive: a thread that
// holds a key must not take it again. Any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quor_lib::platform {

class KeyedLocks {
public:
    // Blocks until no other thread holds the key, then holds it.
    void lock(const std::string& key);
    // Releases a key the calling thread holds.
    void unlock(const std::string& key);

private:
    struct Entry {
        int users = 0;  // the holder and the waiters
        bool held = false;
    };
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

// Holds one key of a table for its lifetime. `locks` must outlive the guard; tables used from
// detached threads are best never destroyed.
class KeyedLockGuard {
public:
    KeyedLockGuard(KeyedLocks& locks, std::string key);
    ~KeyedLockGuard();
    KeyedLockGuard(const KeyedLockGuard&) = delete;
    KeyedLockGuard& operator=(const KeyedLockGuard&) = delete;

private:
    KeyedLocks& locks_;
    std::string key_;
};

}  // namespace quor_lib::platform
