/*
 * Derives the thread count for llama-server from the machine's core counts, probing once and
 * keeping the result for the process.
 */
#include "runtime/threads.hpp"

#include <thread>

#include "hardware/linux_probe.hpp"

namespace quor_lib::runtime {

unsigned server_threads_for(std::optional<std::uint32_t> physical_cores, std::optional<std::uint32_t> logical_cores) {
    std::uint32_t cores = physical_cores.value_or(logical_cores.value_or(1));
    // Integer division rounds down: 8 cores give 4, 5 give 2, and 0 or 1 gives 1.
    return cores >= 2 ? cores / 2 : 1;
}

unsigned server_threads() {
    static const unsigned threads = [] {
        const hardware::LinuxSources machine;
        std::optional<std::uint32_t> logical = hardware::logical_cores(machine);
        if (!logical) {
            // A result of 0 means the count is unknown, so `logical` then stays empty.
            unsigned n = std::thread::hardware_concurrency();
            if (n > 0) logical = n;
        }
        return server_threads_for(hardware::physical_cores(machine), logical);
    }();
    return threads;
}

std::string server_threads_arg() { return std::to_string(server_threads()); }

}  // namespace quor_lib::runtime
