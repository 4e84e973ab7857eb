/*
 * Makes threads wait per key text, with one mutex and one condition variable serving every key.
 */
#include "platform/keyed_locks.hpp"

#include <cassert>
#include <utility>

namespace quor_lib::platform {

void KeyedLocks::lock(const std::string& key) {
    std::unique_lock<std::mutex> g(mu_);
    Entry& e = entries_[key];  // references into an unordered_map survive rehashing
    // Counted before waiting, so the holder's unlock cannot erase the entry `e` refers to.
    ++e.users;
    cv_.wait(g, [&] { return !e.held; });
    e.held = true;
}

void KeyedLocks::unlock(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(key);
    assert(it != entries_.end() && it->second.held);  // only the holder unlocks
    it->second.held = false;
    if (--it->second.users == 0) entries_.erase(it);
    // Waiters for different keys share cv_, so notify_one could wake only another key's waiter.
    cv_.notify_all();
}

KeyedLockGuard::KeyedLockGuard(KeyedLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) {
    // `key` is already moved from here.
    locks_.lock(key_);
}

KeyedLockGuard::~KeyedLockGuard() { locks_.unlock(key_); }

}  // namespace quor_lib::platform
