// System information read from the kernel: the memory size and the OS name.
// Each call reads afresh; none fails (a value that cannot be read is empty or zero).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quor_lib::platform {

// Physical memory in bytes; 0 when unknown.
std::uint64_t total_memory_bytes();

struct OsName {
    std::string type;     // "Linux"
    std::string release;  // the kernel release
};
// The kernel's name and release; nullopt when uname fails.
std::optional<OsName> os_name();

}  // namespace quor_lib::platform
