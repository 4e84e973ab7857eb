// The system-monitoring commands: hardware detection (long-running), the speed benchmark
// (long-running) and its stored results, and the local performance journal.
#include "benchmark/benchmark.hpp"
#include "hardware/hardware.hpp"
#include "lib/routes.hpp"
#include "metrics/metrics.hpp"
#include "ops/ops.hpp"
#include "runtime/llm.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib {

namespace {

using commands::answer_record;

Result<json::Json> detect_hardware() { return answer_record(hardware::detect()); }

Result<json::Json> run_benchmark(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& model_sha,
                                 const std::string& model_name) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_record(benchmark::run(app, llm, ops, root, model_sha, model_name));
}

Result<json::Json> list_benchmarks() {
    // Never fails: without a data root there are no results.
    auto root = workspaces::data_root();
    return benchmark::to_json(root.ok() ? benchmark::list(*root) : std::vector<benchmark::BenchResult>{});
}

Result<json::Json> get_metrics_settings() {
    // Never fails: without a data root the settings are the defaults.
    auto root = workspaces::data_root();
    return metrics::to_json(root.ok() ? metrics::load_settings(*root) : metrics::MetricsSettings{});
}

Result<json::Json> set_metrics_share(bool share) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_record(metrics::set_share(root, share));
}

Result<json::Json> get_metrics_history(std::uint64_t limit) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_record(metrics::history(root, limit));
}

Result<json::Json> get_metrics_sample() {
    QUOR_TRY(auto root, workspaces::data_root());
    return metrics::sample_payload(root);
}

using commands::ArgReader;
using commands::llm_of;
using commands::long_route;
using commands::ops_of;
using commands::pooled_short_route;
using commands::short_route;
constexpr auto kChat = error::ErrorKind::Chat;
constexpr auto kWs = error::ErrorKind::Workspace;

const commands::Route kRoutes[] = {
    long_route("detect_hardware", error::ErrorKind::Hardware, "probe task failed: {}",
               [](const AppHandle&, const ArgReader&) { return detect_hardware(); }),
    long_route("run_benchmark", kChat, "benchmark task failed: {}",
               [](const AppHandle& app, const ArgReader& a) {
                   // The model is looked up by the text as sent, byte for byte.
                   auto model_sha = a.sha256("modelSha").sent();
                   auto model_name = a.text("modelName");
                   return run_benchmark(app, llm_of(app), ops_of(app), model_sha, model_name);
               }),
    short_route("list_benchmarks", kChat, [](const AppHandle&, const ArgReader&) { return list_benchmarks(); }),
    short_route("get_metrics_settings", kWs, [](const AppHandle&, const ArgReader&) { return get_metrics_settings(); }),
    short_route("set_metrics_share", kWs,
                [](const AppHandle&, const ArgReader& a) { return set_metrics_share(a.boolean("share")); }),
    // These two read the journal: on the blocking pool, never on the thread that delivered them.
    pooled_short_route("get_metrics_history", kWs,
                       [](const AppHandle&, const ArgReader& a) { return get_metrics_history(a.count("limit")); }),
    pooled_short_route("get_metrics_sample", kWs,
                       [](const AppHandle&, const ArgReader&) { return get_metrics_sample(); }),
};

}  // namespace

std::span<const commands::Route> commands::monitoring_routes() { return kRoutes; }

}  // namespace quor_lib
