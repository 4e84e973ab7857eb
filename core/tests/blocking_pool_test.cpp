/*
 * Holds jobs mid-run so that the pool's growth, its thread cap, its survival of a throwing job and
 * the end of idle threads can be read off as counts. A test spawns jobs from a Gate, waits for its
 * counters to reach a value, releases it and waits for the jobs to finish. One mutex and condition
 * variable guard all the Gate's state.
 */
#include "shell/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using quor_lib::shell::BlockingPool;
using namespace std::chrono_literals;

namespace {

// Jobs that hold their thread until released; counts how many run at once.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int running = 0;
    int max_running = 0;
    int finished = 0;

    std::function<void()> job() {
        return [this] {
            std::unique_lock<std::mutex> g(mu);
            ++running;
            max_running = std::max(max_running, running);
            cv.notify_all();
            // Waiting gives up the mutex, so further jobs can enter and be counted. Once open is
            // set, later jobs pass straight through.
            cv.wait(g, [&] { return open; });
            --running;
            ++finished;
            cv.notify_all();
        };
    }
    // Bounded wait for a condition on the counters.
    template <class P>
    bool wait_until(P pred) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, 30s, [&] { return pred(*this); });
    }
    void release() {
        std::lock_guard<std::mutex> g(mu);
        open = true;
        cv.notify_all();
    }
};

}  // namespace

TEST(BlockingPool, GrowsAThreadPerBlockedJob) {
    BlockingPool pool(512, 200ms);
    Gate gate;
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(pool.spawn(gate.job()));
    EXPECT_TRUE(gate.wait_until([](Gate& g) { return g.running == 40; }));
    gate.release();
    EXPECT_TRUE(gate.wait_until([](Gate& g) { return g.finished == 40; }));
}

TEST(BlockingPool, JobsBeyondTheCapWaitTheirTurn) {
    BlockingPool pool(4, 200ms);
    Gate gate;
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(pool.spawn(gate.job()));
    EXPECT_TRUE(gate.wait_until([](Gate& g) { return g.running == 4; }));
    gate.release();
    EXPECT_TRUE(gate.wait_until([](Gate& g) { return g.finished == 12; }));
    // Eight of the twelve jobs start only after the release, and the peak must still be exactly 4.
    EXPECT_EQ(gate.max_running, 4);
    EXPECT_LE(pool.threads(), 4u);
}

TEST(BlockingPool, AThrowingJobLeavesThePoolUsable) {
    BlockingPool pool(1, 200ms);
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("boom"); }));
    Gate gate;
    ASSERT_TRUE(pool.spawn([&] { ++ran; }));
    // On a single thread taking jobs in spawn order, this job finishing implies the counting job
    // has run.
    ASSERT_TRUE(pool.spawn(gate.job()));
    EXPECT_TRUE(gate.wait_until([](Gate& g) { return g.running == 1; }));
    gate.release();
    EXPECT_TRUE(gate.wait_until([](Gate& g) { return g.finished == 1; }));
    EXPECT_EQ(ran.load(), 1);
}

TEST(BlockingPool, IdleThreadsEnd) {
    BlockingPool pool(8, 20ms);
    Gate gate;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.spawn(gate.job()));
    gate.release();
    EXPECT_TRUE(gate.wait_until([](Gate& g) { return g.finished == 3; }));
    // Threads end some time after their last job, so poll for up to 3000 x 10 ms = 30 s.
    for (int i = 0; i < 3000 && pool.threads() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.threads(), 0u);
}
