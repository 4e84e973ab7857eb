// The pure rules of hardware detection: reading the outputs of the macOS probe programs
// (`sysctl`, `system_profiler -json`, `vm_stat`), turning display entries into GPUs, the
// Apple-silicon GPU, the GPU memory budget and compute class, and the disk list. Nothing here
// touches the machine; the probes that feed these functions live in linux_probe.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "hardware/report.hpp"

namespace quor_lib::hardware {

// An unsigned 64-bit decimal: digits only, one optional leading "+", no overflow, not empty.
// The error is the parser's reason ("cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type").
Result<std::uint64_t> parse_u64(std::string_view text);

// The value `sysctl -n <name>` printed: trimmed of Unicode white space; nothing left gives the
// Hardware error "sysctl {name}: empty".
Result<std::string> sysctl_string_from(std::string_view name, std::string_view output);
// As sysctl_string_from, then parse_u64; a bad number gives "sysctl {name} parse: {reason}".
Result<std::uint64_t> sysctl_u64_from(std::string_view name, std::string_view output);

// "8 GB" -> 8 GiB, "1536 MB" -> 1.5 GiB; the unit case-insensitive, pieces after the second
// ignored; anything else (one piece, a fraction, a sign other than "+", another unit) none.
std::optional<std::uint64_t> parse_vram(std::string_view text);

// nvidia, amd ("amd" or "advanced micro"), intel, else other; case-insensitive, first match wins.
GpuVendor vendor_from_text(std::string_view text);

// The page count of the first line of `vm_stat` output that begins with "Pages active:"
// (its last piece, trailing dots removed), or none.
std::optional<std::uint64_t> active_pages_from_vm_stat(std::string_view output);
// Active memory in bytes: the page count times the page size, 16384 when the size is unknown.
std::optional<std::uint64_t> active_memory_from(std::optional<std::uint64_t> page_size,
                                                std::string_view vm_stat_output);

// The CPU brand from `system_profiler SPHardwareDataType -json`: the first entry's "chip_type",
// else its "cpu_type"; none when the output is not JSON or has no such text.
std::optional<std::string> brand_from_hardware_json(std::string_view output);
// The "SPDisplaysDataType" array of `system_profiler SPDisplaysDataType -json`, or none.
std::optional<std::vector<json::Json>> displays_from_json(std::string_view output);

// One GPU of the display list (source "iokit"). Only the first present VRAM key is parsed.
GpuInfo gpu_from_display(const json::Json& entry);
// One GpuInfo per display entry, in order; none gives an empty list.
std::vector<GpuInfo> display_gpus_from(const std::optional<std::vector<json::Json>>& displays);

// The one GPU of an Apple-silicon machine (source "sysctl"), named after the first display
// entry's model (else the brand, else "Apple Silicon") with " ({} cores)" when known.
GpuInfo apple_silicon_gpu(const std::optional<std::vector<json::Json>>& displays,
                          const std::optional<std::string>& brand, std::uint64_t total_memory_bytes,
                          std::optional<std::uint64_t> active_memory_bytes);

// Three quarters of unified memory, in double precision truncated toward zero.
std::uint64_t unified_budget(std::uint64_t total_memory_bytes);
// The largest vramTotalBytes among the GPUs that have one, 0 when none has.
std::uint64_t discrete_budget(const std::vector<GpuInfo>& gpus);
// From budget / 2^30: below 2 cpuOnly, below 6 vramLow, below 16 vramMid, below 32 vramHigh,
// else vramWorkstation (each bound belongs to the higher class).
ComputeClass compute_class(std::uint64_t gpu_memory_budget_bytes);

// What the system-information facility knows of a disk's kind.
struct DiskKind {
    enum Tag { Hdd, Ssd, Unknown } tag = Unknown;
    long raw = -1;  // the facility's raw kind number, for Unknown
};
// One mounted disk as the facility lists it; name and mount are raw bytes.
struct FacilityDisk {
    std::string name;
    std::string mount;
    DiskKind kind;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

// "HDD", "SSD", or "Unknown(<raw>)".
std::string disk_kind_text(DiskKind kind);
// False for mount points under "/System/Volumes/" or "/private/" (system volumes).
bool is_listed_mount(std::string_view mount);
// Name and mount decoded as UTF-8 with replacement.
DiskInfo disk_info(const FacilityDisk& disk);
// One DiskInfo per listed disk, in the facility's order.
std::vector<DiskInfo> collect_disks(const std::vector<FacilityDisk>& disks);

}  // namespace quor_lib::hardware
