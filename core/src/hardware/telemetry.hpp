// The live load band: once a period (a second) the telemetry loop measures CPU usage, memory
// in use and the GPU and emits one TelemetrySample as "telemetry://sample". Nothing is stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "hardware/linux_probe.hpp"
#include "hardware/report.hpp"
#include "shell/app.hpp"

namespace quor_lib::hardware {

inline constexpr const char* kTelemetryEvent = "telemetry://sample";

struct GpuSample {
    std::uint32_t index = 0;  // always 0
    std::string name;
    std::uint64_t vram_total_bytes = 0;
    std::uint64_t vram_used_bytes = 0;  // 0 when not measured
    float utilization_pct = 0.0f;       // not measured: always 0.0
    float temperature_c = 0.0f;         // not measured: always 0.0

    bool operator==(const GpuSample&) const = default;
};

struct TelemetrySample {
    std::uint64_t ts_ms = 0;  // milliseconds since the Unix epoch
    float cpu_usage_pct = 0.0f;
    std::uint64_t mem_total_bytes = 0;
    std::uint64_t mem_used_bytes = 0;  // total - available
    std::vector<GpuSample> gpus;       // always exactly one entry
};

// Keys in declaration order; every key is written, the floats as numbers.
json::Json to_json(const GpuSample& gpu);
json::Json to_json(const TelemetrySample& sample);

// The GPU entry of every sample, fixed at start: the first GPU's name and VRAM total, else
// "GPU" with 0. Memory in use is not measured on Linux (0).
GpuSample telemetry_gpu(const std::vector<GpuInfo>& gpus);

using EmitFn = std::function<void(const std::string& event, const json::Json& payload)>;

struct TelemetryOptions {
    LinuxSources sources;
    std::chrono::milliseconds period{1000};
};

// Probes the GPUs once, then forever: sleeps one period (the first sample comes a period after
// start), asks `stop` and returns when it answers true, samples and calls `emit` with
// kTelemetryEvent and the sample. Runs on the calling thread; `emit` and `stop` are called
// only there and must stay valid until the call returns.
void telemetry_loop(const EmitFn& emit, const std::function<bool()>& stop, const TelemetryOptions& options = {});

// The body of the "hw-telemetry" thread: the loop above with the machine's own sources and a
// one-second period, emitting every sample through `app` (an emit that fails is dropped).
// Never returns. `app` is the thread's own copy of the handle, so the application outlives it.
void telemetry_loop(AppHandle app);

}  // namespace quor_lib::hardware
