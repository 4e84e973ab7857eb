// The machine report of hardware detection (`HardwareReport` and its records), its JSON form
// (keys in declaration order, every key written, an empty optional as null) and its strict
// reader, which takes each record as a JSON object or as a JSON array of its values in key
// order. All records are plain values owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quor_lib::hardware {

// Written as its word, in this order: "cpuOnly", "vramLow", "vramMid", "vramHigh", "vramWorkstation".
enum class ComputeClass { CpuOnly, VramLow, VramMid, VramHigh, VramWorkstation };
// Written as its word, in this order: "nvidia", "amd", "intel", "other".
enum class GpuVendor { Nvidia, Amd, Intel, Other };

const char* word(ComputeClass c);
const char* word(GpuVendor v);

struct CpuInfo {
    std::string brand;
    std::optional<std::uint32_t> physical_cores;  // null when the probe fails
    std::uint32_t logical_cores = 1;              // 1 when the probe fails
    std::uint32_t base_frequency_mhz = 0;         // 0 when the probe fails
    std::string arch;

    bool operator==(const CpuInfo&) const = default;
};

struct MemoryInfo {
    std::uint64_t total_bytes = 0;  // 0 when the probe fails
    std::uint64_t available_bytes = 0;

    bool operator==(const MemoryInfo&) const = default;
};

struct GpuInfo {
    std::string name;
    GpuVendor vendor = GpuVendor::Other;
    std::optional<std::uint64_t> vram_total_bytes;
    std::optional<std::uint64_t> vram_used_bytes;
    std::optional<std::string> driver_version;
    std::optional<std::string> cuda_version;
    std::optional<std::string> architecture;
    std::optional<std::string> compute_capability;
    std::optional<float> temperature_c;
    std::optional<float> utilization_pct;
    std::string source;  // where the GPU was found: "sysctl", "iokit", "drm", "nvidia-smi"

    bool operator==(const GpuInfo&) const = default;
};

struct DiskInfo {
    std::string name;
    std::string mount;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    std::string kind;  // "HDD", "SSD" or "Unknown(<raw kind>)"

    bool operator==(const DiskInfo&) const = default;
};

struct OsInfo {
    std::string name;
    std::string version;
    std::string hostname;
    std::string arch;

    bool operator==(const OsInfo&) const = default;
};

struct HardwareReport {
    CpuInfo cpu;
    MemoryInfo memory;
    std::vector<GpuInfo> gpus;    // in probe order; may be empty
    std::vector<DiskInfo> disks;  // in the facility's order; may be empty
    OsInfo os;
    ComputeClass compute_class = ComputeClass::CpuOnly;
    bool is_unified_memory = false;
    std::uint64_t gpu_memory_budget_bytes = 0;
    std::string detected_at;  // RFC 3339, UTC

    bool operator==(const HardwareReport&) const = default;
};

json::Json to_json(const CpuInfo& cpu);
json::Json to_json(const MemoryInfo& memory);
json::Json to_json(const GpuInfo& gpu);
json::Json to_json(const DiskInfo& disk);
json::Json to_json(const OsInfo& os);
json::Json to_json(const HardwareReport& report);

// The strict readers. They throw json::DecodeError (run them through json::decode*, or hand
// read_report to the command layer's record reader) with serde-style texts:
// "missing field `detectedAt`", "duplicate field `{}`" (only when the value comes with its
// parsed document), "unknown variant `{}`, expected one of ...", "invalid type: ..., expected
// struct HardwareReport" (CpuInfo, MemoryInfo, GpuInfo, DiskInfo, OsInfo likewise), and for the
// array form "invalid length {}, expected struct {} with {} elements" or "..., expected fewer
// elements in array". Unknown keys are ignored.
HardwareReport read_report(const json::Value& v);
GpuInfo read_gpu(const json::Value& v);

}  // namespace quor_lib::hardware
