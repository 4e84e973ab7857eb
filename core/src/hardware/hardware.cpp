// The probes are not built yet.
#include "hardware/hardware.hpp"

namespace quor_lib::hardware {

Result<HardwareReport> detect() { return QuorError::hardware("hardware detection is not available yet"); }

std::vector<GpuInfo> detect_gpus() { return {}; }

void telemetry_loop(AppHandle) {}

}  // namespace quor_lib::hardware
