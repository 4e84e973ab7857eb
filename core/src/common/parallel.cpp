/*
 * Spreads indexed items over the caller and short-lived helper threads, which all draw from one
 * atomic counter until it reaches the count or an item throws.
 */
#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quor_lib::parallel {

void for_each_index(std::size_t count, std::size_t min_per_thread, unsigned max_threads,
                    const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto run = [&] {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
        } catch (...) {
            std::lock_guard<std::mutex> g(failure_mutex);
            if (!failure) failure = std::current_exception();
            // Makes every later draw fail the loop test; items already running still finish.
            next = count;
        }
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // With 10 items, 4 per thread, and a limit and cores of 8, this gives 10 / 4 + 1 = 3 threads,
    // the caller included.
    const std::size_t threads =
        std::min({std::size_t{std::max(1u, max_threads)}, cores, count / std::max<std::size_t>(1, min_per_thread) + 1});
    std::vector<std::thread> helpers;
    for (std::size_t k = 1; k < threads; ++k) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the others share the items
        }
    }
    run();
    for (std::thread& t : helpers) t.join();
    // Needs no lock, as the joins have ended every writer.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quor_lib::parallel
