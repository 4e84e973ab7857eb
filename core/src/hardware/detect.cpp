/*
 * Runs the probes one after another against the same sources and folds their optional results into
 * one report, with a fixed fallback where a probe found nothing. The machine model is read first
 * because it replaces a missing CPU brand, and the GPU list must precede the budget and compute
 * class derived from it.
 */
#include "hardware/detect.hpp"

#include "common/time.hpp"
#include "hardware/parse.hpp"

namespace quor_lib::hardware {

std::vector<GpuInfo> detect_gpus(const LinuxSources& src) { return drm_gpus(src); }

Result<HardwareReport> detect(const LinuxSources& src) {
    const std::string model = machine_model(src);
    HardwareReport r;
    // Stays optional, so an unknown count is passed on instead of guessed.
    r.cpu.physical_cores = physical_cores(src);
    r.cpu.logical_cores = logical_cores(src).value_or(1);
    r.cpu.base_frequency_mhz = max_frequency_mhz(src).value_or(0);
    const auto memory = memory_figures(src);
    r.memory.total_bytes = memory ? memory->total_bytes : 0;
    r.cpu.brand = cpu_brand(src).value_or(model);

    r.gpus = detect_gpus(src);
    r.is_unified_memory = false;
    r.gpu_memory_budget_bytes = discrete_budget(r.gpus);
    r.compute_class = compute_class(r.gpu_memory_budget_bytes);

    r.cpu.arch = machine_arch(src);
    r.memory.available_bytes = memory ? memory->available_bytes : 0;
    r.disks = collect_disks(mounted_disks(src));
    const OsIdentity os = os_identity(src);
    r.os.name = os.name.value_or("Linux");
    r.os.version = os.version.value_or("unknown");
    r.os.hostname = os.hostname.value_or("localhost");
    r.os.arch = r.cpu.arch;
    r.detected_at = time::now_rfc3339();
    return r;
}

}  // namespace quor_lib::hardware
