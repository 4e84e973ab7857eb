// The blocking pool: threads for work that may block for long (long-running commands,
// download jobs). Threads are started on demand up to a cap and end after a while idle;
// jobs beyond the cap wait in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quor_lib::shell {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 512,
                          std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    // Idle threads end on their own; running jobs finish first.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues the job. False only when no thread exists and none can be started: the job is
    // then dropped without running.
    bool spawn(std::function<void()> job);

    // Threads alive now (for tests and diagnostics).
    std::size_t threads() const;

    struct Shared;  // the queue and counters, shared with the workers

private:
    std::shared_ptr<Shared> shared_;
};

// The process-wide pool; never destroyed, so detached workers stay valid during exit.
BlockingPool& blocking_pool();

}  // namespace quor_lib::shell
