// Hardware detection on Linux: the whole machine report, and the GPU list alone. Every call
// probes anew (nothing is cached) and runs its probes one after another on the calling thread;
// detections may run at the same time on different threads.
#pragma once

#include <vector>

#include "error/error.hpp"
#include "hardware/linux_probe.hpp"
#include "hardware/report.hpp"

namespace quor_lib::hardware {

// The machine report. Probes that fail fall back (physicalCores null, logicalCores 1,
// frequency 0, memory 0, brand from the machine model, no GPUs, OS "Linux"/"unknown"/
// "localhost"); memory is never unified on Linux, so the GPU budget is the largest VRAM total
// and the compute class follows from it. A helper program (nvidia-smi) is bounded by
// `src.probe_timeout`. Never fails on Linux; the Result keeps the callers' contract.
Result<HardwareReport> detect(const LinuxSources& src = {});

// The GPUs alone (DRM cards, with nvidia-smi for NVIDIA names and VRAM). Never fails.
std::vector<GpuInfo> detect_gpus(const LinuxSources& src = {});

}  // namespace quor_lib::hardware
