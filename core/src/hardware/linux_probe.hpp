// The machine as Linux describes it: /proc (cpuinfo, meminfo, stat, self/mounts, sys/kernel),
// /sys (devices/system/cpu, class/drm, class/block, block/*/queue/rotational, class/dmi),
// /etc/os-release, statvfs of the mount points, and `nvidia-smi` run by absolute path under a
// time limit when it is installed. Every path is taken below `LinuxSources::root`, so the
// probes run unchanged on a captured tree. Each function reads anew and keeps no state (except
// CpuUsage, which keeps its previous reading); all are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/parse.hpp"
#include "hardware/report.hpp"

namespace quor_lib::hardware {

// Where the probes find the machine: QUOR_HARDWARE_ROOT when it is set (a captured tree that
// tests put in place of the machine's), else "/". Read at each call.
std::filesystem::path hardware_root();

struct LinuxSources {
    std::filesystem::path root = hardware_root();   // where proc/, sys/, etc/ and usr/ are found
    std::chrono::milliseconds probe_timeout{5000};  // limit for a helper program (nvidia-smi)
};

// The CPU's name ("model name" of cpuinfo), or none.
std::optional<std::string> cpu_brand(const LinuxSources& src);
// Cores: distinct thread-sibling sets of the online CPUs (else core ids of cpuinfo), or none.
std::optional<std::uint32_t> physical_cores(const LinuxSources& src);
// Online CPUs (else cpuinfo's processors), or none.
std::optional<std::uint32_t> logical_cores(const LinuxSources& src);
// The highest cpufreq maximum of the online CPUs in MHz (else cpuinfo's highest "cpu MHz").
std::optional<std::uint32_t> max_frequency_mhz(const LinuxSources& src);
// The machine's model: DMI product name, device-tree model, CPU brand or architecture. Never empty.
std::string machine_model(const LinuxSources& src);
// The kernel's architecture name ("x86_64", "aarch64").
std::string machine_arch(const LinuxSources& src);

struct MemoryFigures {
    std::uint64_t total_bytes = 0;      // MemTotal x 1024
    std::uint64_t available_bytes = 0;  // MemAvailable x 1024 (MemFree on kernels without it)
};
// From meminfo; none when MemTotal cannot be read.
std::optional<MemoryFigures> memory_figures(const LinuxSources& src);

// One GPU per DRM card backed by a display controller, in card order (name from nvidia-smi,
// pci.ids or the vendor and device ids; VRAM from amdgpu's counter or nvidia-smi), then the
// NVIDIA GPUs that nvidia-smi lists without a DRM card. Source "drm" (or "nvidia-smi").
std::vector<GpuInfo> drm_gpus(const LinuxSources& src);

// One GPU as `nvidia-smi --query-gpu=pci.bus_id,name,memory.total --format=csv,noheader,nounits` lists it.
struct NvidiaGpu {
    std::string bus_id;  // normalised "0000:01:00.0"
    std::string name;
    std::optional<std::uint64_t> memory_total_bytes;
};
std::vector<NvidiaGpu> parse_nvidia_smi(std::string_view csv);

// Mounted file systems on block devices (mount source under /dev/ naming an entry of
// /sys/class/block), one per mount point, in mount order, with statvfs sizes and the disk's
// rotational flag as kind (Unknown(-1) when unreadable). Mounts statvfs cannot read are left out.
std::vector<FacilityDisk> mounted_disks(const LinuxSources& src);

struct OsIdentity {
    std::optional<std::string> name;      // the kernel's type name, "Linux"
    std::optional<std::string> version;   // os-release VERSION_ID
    std::optional<std::string> hostname;  // the kernel's host name
};
OsIdentity os_identity(const LinuxSources& src);

// Global CPU usage from the first line of /proc/stat, between two readings.
class CpuUsage {
public:
    // Takes the first reading.
    explicit CpuUsage(LinuxSources src);
    // Takes a new reading; the busy share of the time since the previous one, 0..100 (0 when
    // no time passed or /proc/stat cannot be read).
    float refresh();

private:
    struct Times {
        std::uint64_t busy = 0;
        std::uint64_t total = 0;
    };
    std::optional<Times> read() const;

    LinuxSources src_;
    std::optional<Times> last_;
};

}  // namespace quor_lib::hardware
