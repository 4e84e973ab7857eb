// Hardware detection: the machine described in one record, the HardwareReport, which the page
// receives from detect_hardware and passes back to the model recommendations. Detection keeps
// no state; every call probes anew. The probes are not built yet: detect() answers that it is
// not available, detect_gpus() finds none and the telemetry loop returns at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "shell/app.hpp"

namespace quor_lib::hardware {

enum class ComputeClass { CpuOnly, VramLow, VramMid, VramHigh, VramWorkstation };
enum class GpuVendor { Nvidia, Amd, Intel, Other };

struct CpuInfo {
    std::string brand;
    std::optional<std::uint32_t> physical_cores;
    std::uint32_t logical_cores = 1;
    std::uint32_t base_frequency_mhz = 0;
    std::string arch = "aarch64";
};

struct MemoryInfo {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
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
    std::string source;  // "sysctl" or "iokit"
};

struct DiskInfo {
    std::string name;
    std::string mount;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    std::string kind;  // "HDD", "SSD" or "Unknown(n)"
};

struct OsInfo {
    std::string name;
    std::string version;
    std::string hostname;
    std::string arch = "aarch64";
};

struct HardwareReport {
    CpuInfo cpu;
    MemoryInfo memory;
    std::vector<GpuInfo> gpus;
    std::vector<DiskInfo> disks;
    OsInfo os;
    ComputeClass compute_class = ComputeClass::CpuOnly;
    bool is_unified_memory = false;
    std::uint64_t gpu_memory_budget_bytes = 0;
    std::string detected_at;  // RFC 3339, UTC
};

// "cpuOnly", "vramLow", ...; "nvidia", "amd", "intel", "other".
const char* compute_class_text(ComputeClass c);
const char* vendor_text(GpuVendor v);

// Every key in declared order; an empty optional as null.
json::Json to_json(const GpuInfo& gpu);
json::Json to_json(const HardwareReport& report);

// Reads a report back as detect_hardware answers it (throws json::DecodeError). Each record
// may also be a JSON array of its values in key order; unknown keys are ignored; the optional
// keys (physicalCores and the eight optional ones of GpuInfo) may be absent or null; a wrong
// type names the record ("struct HardwareReport", "struct CpuInfo", ...).
HardwareReport read_report(const json::Value& v);

// Probes the machine. Hardware error when the first probe fails.
Result<HardwareReport> detect();
// The GPU list; never fails.
std::vector<GpuInfo> detect_gpus();
// The body of the "hw-telemetry" thread, with its own copy of the handle.
void telemetry_loop(AppHandle app);

}  // namespace quor_lib::hardware
