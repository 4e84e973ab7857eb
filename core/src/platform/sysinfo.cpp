/*
 * Multiplies the system's page count by its page size, and copies two of uname's fields.
 */
#include "platform/sysinfo.hpp"

#include <sys/utsname.h>
#include <unistd.h>

namespace quor_lib::platform {

std::uint64_t total_memory_bytes() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    // Widened before multiplying, so the range of long doesn't limit the product.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<OsName> os_name() {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return OsName{u.sysname, u.release};
}

}  // namespace quor_lib::platform
