// The speed benchmark: its run (not built yet: it answers that the benchmark is not
// available), the result record, the reader of "benchmarks.json" and the list the page shows,
// fastest first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "ops/ops.hpp"
#include "runtime/llm.hpp"
#include "shell/app.hpp"

namespace quor_lib::benchmark {

struct BenchResult {
    std::uint32_t schema = 1;
    std::string model_sha;
    std::string model_name;
    std::uint64_t ttft_ms = 0;
    double gen_tps = 0;
    double prompt_tps = 0;
    bool gpu_active = false;
    std::uint64_t prompts = 0;
    std::string ran_at;
};

BenchResult read_result(const json::Value& v);  // throws json::DecodeError
json::Json to_json(const BenchResult& r);
json::Json to_json(const std::vector<BenchResult>& results);

// The results of "benchmarks.json" in stored order; any failure gives an empty list.
std::vector<BenchResult> load_results(const AppHandle& app);
// The stored results, highest genTps first; equal speeds keep their stored order.
std::vector<BenchResult> list(const AppHandle& app);

// Runs the fixed prompts through the engine under the operation "benchmark", stores the
// result in "benchmarks.json" and answers it. Runs on a blocking-pool worker.
Result<BenchResult> run(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& model_sha,
                        const std::string& model_name);

}  // namespace quor_lib::benchmark
