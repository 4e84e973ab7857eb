/*
 * Measures a model by streaming the fixed prompts through the engine one after another, then
 * averages the runs and stores the average as that model's single entry. The operation claimed at
 * the start carries the progress and the cancel flag and keeps a second run out. It is closed as
 * done, cancelled or failed before the results file is touched. A cancelled run still yields a
 * stored result if at least one prompt finished.
 */
#include <fmt/format.h>

#include "benchmark/benchmark.hpp"
#include "chat/stream.hpp"
#include "common/time.hpp"
#include "downloads/library.hpp"
#include "shell/log.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib::benchmark {
namespace {
constexpr const char* kOpId = "benchmark";
constexpr std::uint64_t kPromptCount = std::size(kPrompts);
}  // namespace

BenchResult summarize(const std::string& model_sha, const std::string& model_name,
                      const std::vector<chat::GenStats>& runs, const std::string& ran_at) {
    BenchResult r;
    r.model_sha = model_sha;
    r.model_name = model_name;
    // Counts the prompts that finished, so a run stopped after two stores 2 rather than the full
    // number.
    r.prompts = runs.size();
    r.ran_at = ran_at;
    // Guards the integer division below, which would divide by zero.
    if (runs.empty()) return r;
    std::uint64_t ttft = 0;
    double gen = 0, prompt = 0;
    for (const auto& s : runs) {
        ttft += s.ttft_ms;
        gen += s.predicted_per_second;
        prompt += s.prompt_per_second;
    }
    const auto n = static_cast<double>(runs.size());
    // Integer division drops the fraction: times of 100 and 101 ms give 201 / 2 = 100.
    r.ttft_ms = ttft / runs.size();
    r.gen_tps = gen / n;
    r.prompt_tps = prompt / n;
    r.gpu_active = runs.back().gpu_active;
    return r;
}

Result<BenchResult> run(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::filesystem::path& root,
                        const std::string& model_sha, const std::string& model_name) {
    // A model that answers no chat is refused before anything is registered or started; a library
    // that cannot be read refuses nothing here (the engine's start reports it).
    auto found = downloads::find_model(root, model_sha);
    if (found.ok() && *found && downloads::embedding_only(**found)) {
        return QuorError::chat(downloads::embedding_only_text(**found));
    }
    auto token = ops.begin(app, kOpId, ops::OpKind::Benchmark, "Benchmarking " + model_name, true, std::nullopt);
    // No token means the operation id is still held by an earlier run.
    if (!token) return QuorError::chat("a benchmark is already running");

    std::vector<chat::GenStats> runs;
    for (std::uint64_t i = 0; i < kPromptCount; ++i) {
        // The flag is looked at between prompts; the results gathered so far stay in runs and are
        // averaged below.
        if (ops::is_cancelled(*token)) break;
        ops.progress(app, kOpId, i, kPromptCount, fmt::format("prompt {}/{}", i + 1, kPromptCount));
        auto stats = chat::stream_engine(app, llm, root, model_sha, kPrompts[i], kMaxTokens);
        if (!stats.ok()) {
            // One failed prompt ends the whole benchmark: the earlier runs are discarded and the
            // stored file stays as it was.
            ops.failed(app, kOpId, stats.error().to_string());
            return std::move(stats).error();
        }
        runs.push_back(stats.value());
    }
    if (ops::is_cancelled(*token))
        ops.cancelled(app, kOpId);
    else
        ops.done(app, kOpId);
    if (runs.empty()) return QuorError::chat("benchmark cancelled before any result");

    BenchResult result = summarize(model_sha, model_name, runs, time::now_rfc3339());

    const auto file = root / kFileName;
    auto stored =
        workspaces::read_record_file<std::vector<BenchResult>>(file, read_file, workspaces::kMaxResultsFileBytes);
    if (stored.unreadable) {
        // Its results are kept beside it rather than overwritten.
        QUOR_TRY_STATUS(
            workspaces::set_aside_unreadable(file, *stored.unreadable, "bench", std::string(kFileName) + ".corrupt"));
    }
    std::vector<BenchResult> results;
    // Drops the model's old entry and appends the new one last. With A, B, C stored, a new run of
    // A leaves B, C, A, and that order settles ties in list().
    for (auto& r : stored.value)
        if (r.model_sha != model_sha) results.push_back(std::move(r));
    results.push_back(result);
    QUOR_TRY_STATUS(workspaces::write_json_atomic(file, file_text(results)));

    log::info("bench", "benchmarked {}: {:.1f} tok/s gen, {} ms ttft ({} prompts)", model_name, result.gen_tps,
              result.ttft_ms, result.prompts);
    return result;
}

}  // namespace quor_lib::benchmark
