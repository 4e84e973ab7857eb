#include "benchmark/benchmark.hpp"

namespace quor_lib::benchmark {

// The benchmark run is not built yet.
Result<BenchResult> run(const AppHandle&, runtime::Llm&, ops::Ops&, const std::string&, const std::string&) {
    return QuorError::chat("the speed benchmark is not available yet");
}

}  // namespace quor_lib::benchmark
