// The speed benchmark: four fixed prompts through the engine, averaged into one result per
// model and kept in "benchmarks.json" under the data root; the list the page shows, fastest
// first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "chat/records.hpp"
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

inline constexpr const char* kFileName = "benchmarks.json";

BenchResult read_result(const json::Value& v);  // throws json::DecodeError
// The whole file: {"results": [...]}; no "results" reads as none.
std::vector<BenchResult> read_file(const json::Value& v);  // throws json::DecodeError
json::Json to_json(const BenchResult& r);
json::Json to_json(const std::vector<BenchResult>& results);
// The file's text: {"results": [...]}, pretty-printed.
std::string file_text(const std::vector<BenchResult>& results);

// The results of "benchmarks.json" under the data root `root` in stored order; any failure gives
// an empty list.
std::vector<BenchResult> load_results(const std::filesystem::path& root);
// The stored results, highest genTps first; equal speeds keep their stored order.
std::vector<BenchResult> list(const std::filesystem::path& root);

// The prompts, in the order they run, and the tokens each may generate.
inline constexpr const char* kPrompts[] = {
    "Write a haiku about the ocean.",
    "List the first eight prime numbers.",
    "Explain what a hash map is in two sentences.",
    "Summarize the water cycle in three short bullet points.",
};
inline constexpr std::uint32_t kMaxTokens = 160;

// The result of the prompts that ran (at least one): means of their first-token times (whole
// milliseconds, truncated) and rates, the last one's GPU flag.
BenchResult summarize(const std::string& model_sha, const std::string& model_name,
                      const std::vector<chat::GenStats>& runs, const std::string& ran_at);

// Runs the prompts through the engine (chat::stream_engine) under the operation "benchmark",
// checking its cancel flag before each, then stores the result in "benchmarks.json" in place of
// the model's earlier one and answers it. A file there that does not read is first moved aside
// ("benchmarks.json.corrupt", ".1", ...) under the data root `root`. An embedding model of the
// library (downloads::embedding_only) is refused with Chat "{embedding_only_text}" before the
// operation begins. Runs on a blocking-pool worker; one run at a time.
Result<BenchResult> run(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::filesystem::path& root,
                        const std::string& model_sha, const std::string& model_name);

}  // namespace quor_lib::benchmark
