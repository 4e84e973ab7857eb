/*
 * Reads the system's real-time clock and turns Unix seconds into UTC calendar fields and RFC 3339
 * text. rfc3339() takes date and time from civil_utc() and appends the fraction itself; calls
 * share no state.
 */
#include "common/time.hpp"

#include <cstdio>
#include <ctime>

namespace quor_lib::time {

Instant now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Instant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

Civil civil_utc(std::int64_t seconds) {
    // days from civil, inverted (Howard Hinnant's algorithm), valid for all int64 days we meet
    std::int64_t days = seconds / 86400;
    std::int64_t rem = seconds % 86400;
    // Division truncates toward zero, so seconds before 1970 need flooring: -1 gives day 0 and
    // remainder -1, corrected to day -1 and 86399, which is 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Counts days from 0000-03-01, so a leap day falls at the end of a counted year. Second 0
    // becomes day 719468: era 4, year 1969, day of year 306, month index 10, which ends as 1
    // January 1970.
    days += 719468;
    std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    auto doe = static_cast<unsigned>(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    return Civil{static_cast<int>(y),
                 static_cast<int>(m),
                 static_cast<int>(d),
                 static_cast<int>(rem / 3600),
                 static_cast<int>(rem % 3600 / 60),
                 static_cast<int>(rem % 60)};
}

std::string rfc3339(const Instant& t) {
    Civil c = civil_utc(t.seconds);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                          c.second);
    std::string out(buf, static_cast<std::size_t>(n));
    if (t.nanos != 0) {
        if (t.nanos % 1000000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03u", t.nanos / 1000000);
        else if (t.nanos % 1000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06u", t.nanos / 1000);
        else
            n = std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += "+00:00";
    return out;
}

}  // namespace quor_lib::time
