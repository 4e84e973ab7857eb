/*
 * Converts benchmark results between their structs and JSON, and reads the stored list back for
 * display. Loading goes through the record-file reader with read_file as its decoder, which
 * decodes the entries one by one; list then sorts what was loaded and leaves the file alone. The
 * writing side only builds text, and run() puts it on disk. The key names in the reader and the
 * writer have to stay in step, or stored results stop decoding.
 */
#include "benchmark/benchmark.hpp"

#include <algorithm>

#include "workspaces/data_root.hpp"

namespace quor_lib::benchmark {

BenchResult read_result(const json::Value& v) {
    json::Object o = v.as_object("struct BenchResult");
    BenchResult r;
    // A record without a schema keeps the struct's default of 1; the keys read with required throw
    // when absent.
    if (auto s = o.get("schema")) r.schema = s->as<std::uint32_t>();
    r.model_sha = o.required("modelSha").as_string();
    r.model_name = o.required("modelName").as_string();
    r.ttft_ms = o.required("ttftMs").as<std::uint64_t>();
    r.gen_tps = o.required("genTps").as_f64();
    r.prompt_tps = o.required("promptTps").as_f64();
    r.gpu_active = o.required("gpuActive").as_bool();
    r.prompts = o.required("prompts").as<std::uint64_t>();
    r.ran_at = o.required("ranAt").as_string();
    return r;
}

json::Json to_json(const BenchResult& r) {
    json::Json j = json::Json::object();
    j["schema"] = r.schema;
    j["modelSha"] = r.model_sha;
    j["modelName"] = r.model_name;
    j["ttftMs"] = r.ttft_ms;
    j["genTps"] = r.gen_tps;
    j["promptTps"] = r.prompt_tps;
    j["gpuActive"] = r.gpu_active;
    j["prompts"] = r.prompts;
    j["ranAt"] = r.ran_at;
    return j;
}

json::Json to_json(const std::vector<BenchResult>& results) {
    json::Json arr = json::Json::array();
    for (const auto& r : results) arr.push_back(to_json(r));
    return arr;
}

std::vector<BenchResult> read_file(const json::Value& v) {
    json::Object o = v.as_object("struct BenchFile");
    std::vector<BenchResult> out;
    if (auto list = o.get("results")) {
        // One entry that does not decode throws out of the loop, so the file is read whole or not
        // at all.
        for (const auto& item : list->as_array()) out.push_back(read_result(item));
    }
    return out;
}

std::string file_text(const std::vector<BenchResult>& results) {
    json::Json j = json::Json::object();
    j["results"] = to_json(results);
    return json::dump_pretty(j);
}

std::vector<BenchResult> load_results(const std::filesystem::path& root) {
    // Takes the value alone and drops the reader's unreadable flag; run() checks that flag before
    // it writes.
    return workspaces::read_record_file<std::vector<BenchResult>>(root / kFileName, read_file,
                                                                  workspaces::kMaxResultsFileBytes)
        .value;
}

std::vector<BenchResult> list(const std::filesystem::path& root) {
    auto results = load_results(root);
    // Stable, so speeds 12, 30, 12 come out as 30, then the two 12s in stored order.
    std::stable_sort(results.begin(), results.end(),
                     [](const BenchResult& a, const BenchResult& b) { return a.gen_tps > b.gen_tps; });
    return results;
}

}  // namespace quor_lib::benchmark
