/*
 * Keeps one process-wide list of armed faults, which file operations consult through take() before
 * making the real call. The list is touched only under the mutex. An atomic flag mirrors whether
 * it is non-empty, so take() returns without locking when nothing is armed.
 */
#include "platform/fault.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace quor_lib::platform::fault {

namespace {

struct Armed {
    std::atomic<bool> any{false};
    std::mutex mu;
    std::vector<Fault> faults;  // guarded by mu
};

// Never destroyed: threads may still write files while the process exits.
Armed& armed() {
    static auto* a = new Armed();
    return *a;
}

}  // namespace

void arm(Fault f) {
    Armed& a = armed();
    std::lock_guard<std::mutex> g(a.mu);
    a.faults.push_back(std::move(f));
    a.any.store(true);
}

void clear() {
    Armed& a = armed();
    std::lock_guard<std::mutex> g(a.mu);
    a.faults.clear();
    a.any.store(false);
}

std::optional<Fault> take(Call call, const std::filesystem::path& path) {
    Armed& a = armed();
    if (!a.any.load()) return std::nullopt;
    std::lock_guard<std::mutex> g(a.mu);
    for (auto it = a.faults.begin(); it != a.faults.end(); ++it) {
        if (it->call != call) continue;
        if (!it->path_part.empty() && path.string().find(it->path_part) == std::string::npos) continue;
        // The first match in arming order decides, even while it is still skipping: with skip 2,
        // two matching calls pass and the third fires.
        if (it->skip > 0) {
            --it->skip;
            return std::nullopt;
        }
        Fault fired = *it;
        a.faults.erase(it);
        a.any.store(!a.faults.empty());
        return fired;
    }
    return std::nullopt;
}

}  // namespace quor_lib::platform::fault
