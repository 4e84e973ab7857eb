#include "chat/lock.hpp"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace quor_lib::chat {

namespace {

class Registry {
public:
    void lock(const std::string& key) {
        std::unique_lock<std::mutex> g(mu_);
        Entry& e = entries_[key];  // references into an unordered_map survive rehashing
        ++e.users;
        cv_.wait(g, [&] { return !e.held; });
        e.held = true;
    }

    void unlock(const std::string& key) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = entries_.find(key);
        it->second.held = false;
        if (--it->second.users == 0) entries_.erase(it);
        cv_.notify_all();
    }

private:
    struct Entry {
        int users = 0;  // holder and waiters
        bool held = false;
    };
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<std::string, Entry> entries_;
};

Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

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
    : key_(make_key(data_root, workspace_id, conversation_id)) {
    registry().lock(key_);
}

ConversationLock::~ConversationLock() { registry().unlock(key_); }

}  // namespace quor_lib::chat
