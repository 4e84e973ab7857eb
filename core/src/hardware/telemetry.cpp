/*
 * Samples the machine's load in an endless loop and hands each sample, turned into JSON, to a
 * callback. The GPU entry is built once before the loop and copied into each sample, while CPU and
 * memory are read afresh every round. The AppHandle overload only supplies an emitter and a stop
 * test that never fires, then runs the same loop.
 */
#include "hardware/telemetry.hpp"

#include <thread>

#include "common/time.hpp"
#include "hardware/detect.hpp"

namespace quor_lib::hardware {

namespace {

std::uint64_t now_ms() {
    time::Instant t = time::now();
    // A clock set before 1970 would wrap to a huge number in the unsigned cast, so it gives 0.
    // Otherwise 12 s and 345'678'901 ns give 12345.
    if (t.seconds < 0) return 0;
    return static_cast<std::uint64_t>(t.seconds) * 1000 + t.nanos / 1'000'000;
}

}  // namespace

json::Json to_json(const GpuSample& gpu) {
    return json::Json{{"index", gpu.index},
                      {"name", gpu.name},
                      {"vramTotalBytes", gpu.vram_total_bytes},
                      {"vramUsedBytes", gpu.vram_used_bytes},
                      {"utilizationPct", json::f32(gpu.utilization_pct)},
                      {"temperatureC", json::f32(gpu.temperature_c)}};
}

json::Json to_json(const TelemetrySample& s) {
    json::Json gpus = json::Json::array();
    for (const auto& g : s.gpus) gpus.push_back(to_json(g));
    return json::Json{{"tsMs", s.ts_ms},
                      {"cpuUsagePct", json::f32(s.cpu_usage_pct)},
                      {"memTotalBytes", s.mem_total_bytes},
                      {"memUsedBytes", s.mem_used_bytes},
                      {"gpus", std::move(gpus)}};
}

GpuSample telemetry_gpu(const std::vector<GpuInfo>& gpus) {
    GpuSample g;
    g.name = gpus.empty() ? "GPU" : gpus.front().name;
    g.vram_total_bytes = gpus.empty() ? 0 : gpus.front().vram_total_bytes.value_or(0);
    return g;
}

void telemetry_loop(const EmitFn& emit, const std::function<bool()>& stop, const TelemetryOptions& options) {
    CpuUsage cpu(options.sources);
    const GpuSample gpu = telemetry_gpu(detect_gpus(options.sources));
    for (;;) {
        std::this_thread::sleep_for(options.period);  // resumes after signals for the time left
        if (stop()) return;
        TelemetrySample s;
        s.cpu_usage_pct = cpu.refresh();
        // Without memory figures both fields keep their 0 and the sample is still emitted.
        if (auto memory = memory_figures(options.sources)) {
            s.mem_total_bytes = memory->total_bytes;
            // Capping available at total keeps the unsigned subtraction from wrapping: total 8 and
            // available 10 give 0 in use.
            s.mem_used_bytes = memory->total_bytes - std::min(memory->available_bytes, memory->total_bytes);
        }
        s.ts_ms = now_ms();
        s.gpus.push_back(gpu);
        emit(kTelemetryEvent, to_json(s));
    }
}

void telemetry_loop(AppHandle app) {
    telemetry_loop([&app](const std::string& event, const json::Json& payload) { app.emit(event, payload); },
                   [] { return false; });
}

}  // namespace quor_lib::hardware
