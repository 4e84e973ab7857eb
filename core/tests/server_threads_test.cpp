/*
 * Checks how many threads the server gets: half the physical cores, rounded down and at least one,
 * with the logical count used when the physical one is absent. A table exercises the rule itself,
 * then the running machine's value is compared with the rule applied to its probed core counts.
 */
#include <gtest/gtest.h>

#include <optional>

#include "hardware/linux_probe.hpp"
#include "runtime/threads.hpp"

namespace {

using quor_lib::runtime::server_threads;
using quor_lib::runtime::server_threads_for;

TEST(ServerThreads, HalfThePhysicalCoresAndAtLeastOne) {
    struct Case {
        std::optional<std::uint32_t> physical, logical;
        unsigned threads;
    };
    const Case cases[] = {
        {8, 8, 4},                        // one thread per core
        {4, 8, 2},                        // two threads per core: the cores count
        {3, 3, 1},                        //
        {2, 2, 1},                        //
        {1, 2, 1},                        // a single core still computes
        {16, 32, 8},                      //
        {std::nullopt, 6, 3},             // no topology: the logical CPUs stand in
        {std::nullopt, 1, 1},             //
        {std::nullopt, std::nullopt, 1},  // nothing known
        {0, 4, 1},                        //
    };
    // Three cores give 3 / 2 = 1. A physical count of 0 gives 1 although 4 logical CPUs would give
    // 2, so only an absent count falls back.
    for (const auto& c : cases) {
        EXPECT_EQ(server_threads_for(c.physical, c.logical), c.threads)
            << "physical " << c.physical.value_or(0) << ", logical " << c.logical.value_or(0);
    }
}

TEST(ServerThreads, ThisMachineFollowsTheRule) {
    const quor_lib::hardware::LinuxSources machine;
    EXPECT_EQ(server_threads(), server_threads_for(quor_lib::hardware::physical_cores(machine),
                                                   quor_lib::hardware::logical_cores(machine)));
    EXPECT_EQ(quor_lib::runtime::server_threads_arg(), std::to_string(server_threads()));
}

}  // namespace
