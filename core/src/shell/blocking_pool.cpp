/*
 * Runs queued jobs on detached threads that share one mutex-guarded block of queue and counters. A
 * caller queues a job, then wakes an idle worker or starts a new one. Workers hold their own
 * reference to the block, so it outlives the pool object.
 */
#include "shell/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quor_lib::shell {

struct BlockingPool::Shared {
    std::size_t max_threads;
    std::chrono::milliseconds keep_alive;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
};

namespace {

void worker(std::shared_ptr<BlockingPool::Shared> s);

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : shared_(std::make_shared<Shared>()) {
    // With a cap of 0 no thread could start, yet jobs would still be queued.
    shared_->max_threads = max_threads == 0 ? 1 : max_threads;
    shared_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() = default;

bool BlockingPool::spawn(std::function<void()> job) {
    std::unique_lock<std::mutex> g(shared_->mu);
    // A woken worker counts as idle until it takes its job, hence the comparison with the whole
    // queue: 1 idle and 2 queued calls for another thread.
    shared_->queue.push_back(std::move(job));
    // Every idle thread takes one queued job; start a thread when the idle ones are too few.
    if (shared_->idle >= shared_->queue.size()) {
        shared_->cv.notify_one();
        return true;
    }
    if (shared_->threads < shared_->max_threads) {
        try {
            std::thread(worker, shared_).detach();
            // The new worker blocks on the mutex held here, so it is counted before it can retire.
            ++shared_->threads;
        } catch (const std::system_error&) {
            // With other threads alive the job stays queued for them.
            if (shared_->threads == 0) {
                shared_->queue.pop_back();
                return false;
            }
        }
    }
    return true;
}

std::size_t BlockingPool::threads() const {
    std::lock_guard<std::mutex> g(shared_->mu);
    return shared_->threads;
}

namespace {

void worker(std::shared_ptr<BlockingPool::Shared> s) {
    std::unique_lock<std::mutex> g(s->mu);
    for (;;) {
        ++s->idle;
        bool has_job = s->cv.wait_for(g, s->keep_alive, [&] { return !s->queue.empty(); });
        --s->idle;
        if (!has_job) {
            --s->threads;
            return;
        }
        auto job = std::move(s->queue.front());
        s->queue.pop_front();
        g.unlock();
        try {
            job();
        } catch (...) {
            // Jobs report their own faults; the thread stays usable.
        }
        // Destroys the job's captures while unlocked, so their destructors may call the pool.
        job = nullptr;
        g.lock();
    }
}

}  // namespace

BlockingPool& blocking_pool() {
    static BlockingPool* pool = new BlockingPool();
    return *pool;
}

}  // namespace quor_lib::shell
