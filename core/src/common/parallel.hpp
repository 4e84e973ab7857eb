// Loops whose items are independent, spread over a few threads for the length of one call.
#pragma once

#include <cstddef>
#include <functional>

namespace quor_lib::parallel {

// Calls work(i) for every i below count, on the calling thread and on up to max_threads - 1
// threads started for the call (one per min_per_thread items at the most, never more than the
// machine's cores), which end before it returns. The items are handed out one at a time, in
// order; work must be safe to run on several of them at once. When work throws, items not yet
// handed out are skipped and the first exception is thrown again once every thread has ended.
// When no thread can be started, the calling thread does all the items.
void for_each_index(std::size_t count, std::size_t min_per_thread, unsigned max_threads,
                    const std::function<void(std::size_t)>& work);

}  // namespace quor_lib::parallel
