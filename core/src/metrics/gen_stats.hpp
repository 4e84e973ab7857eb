// The statistics of one generation: what the performance journal records of a reply, and what
// a chat reply keeps with it (its "stats"). Both rates are finite.
#pragma once

#include <cstdint>

namespace quor_lib::metrics {

struct GenStats {
    std::uint64_t ttft_ms = 0;
    std::uint32_t prompt_n = 0;
    std::uint32_t predicted_n = 0;
    double prompt_per_second = 0.0;
    double predicted_per_second = 0.0;
    std::uint32_t context_used = 0;
    bool gpu_active = false;  // the one required key
    bool cancelled = false;

    bool operator==(const GenStats&) const = default;
};

}  // namespace quor_lib::metrics
