// UTC clock with RFC 3339 text: "+00:00" offset, and a fraction only when the nanoseconds are
// not zero: 3 digits for whole milliseconds, 6 for whole microseconds, else 9.
#pragma once

#include <cstdint>
#include <string>

namespace quor_lib::time {

struct Instant {
    std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
    std::uint32_t nanos = 0;
};

Instant now();
std::string rfc3339(const Instant& t);
inline std::string now_rfc3339() { return rfc3339(now()); }
inline std::int64_t unix_seconds() { return now().seconds; }

// Broken-down UTC calendar fields of a Unix second.
struct Civil {
    int year, month, day, hour, minute, second;
};
Civil civil_utc(std::int64_t seconds);

}  // namespace quor_lib::time
