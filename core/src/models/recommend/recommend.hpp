// Model recommendations: every catalog entry rated against the machine's HardwareReport, with
// one best pick, alternates, the best pick of each role and a verdict for every quantisation.
// Pure computation. Not built yet: recommend_models answers that it is not available.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "hardware/hardware.hpp"
#include "models/role.hpp"

namespace quor_lib::models::recommend {

// Ordered best first; a Pick never carries Exceeds.
enum class FitMode { GpuFull, GpuTight, PartialOffload, Cpu, Exceeds };

// "gpuFull", "gpuTight", "partialOffload", "cpu", "exceeds".
const char* fit_mode_text(FitMode mode);

// One recommended entry with its chosen quantisation.
struct Pick {
    std::string entry_id;
    std::string name;
    std::string family;
    double params_b = 0;
    std::vector<Role> roles;
    std::uint32_t quality = 0;
    std::string blurb;
    std::string quant;
    double file_gb = 0;
    double est_mem_gb = 0;
    double headroom_gb = 0;
    double headroom_pct = 0;
    FitMode fit_mode = FitMode::Cpu;
    std::optional<std::uint32_t> gpu_offload_pct;  // only for PartialOffload
    std::uint32_t max_ctx = 0;
    std::string note;
};

// The verdict for one quantisation.
struct QuantFit {
    std::string entry_id;
    std::string quant;
    FitMode fit_mode = FitMode::Exceeds;
    double est_mem_gb = 0;
    std::optional<std::uint32_t> gpu_offload_pct;
    std::uint32_t max_ctx = 0;
};

struct RolePick {
    Role role = Role::General;
    Pick pick;
};

struct Recommendations {
    std::string mode;  // "cpuOnly" or "gpuFull"
    hardware::ComputeClass compute_class = hardware::ComputeClass::CpuOnly;
    double budget_gb = 0;
    double ram_budget_gb = 0;
    std::uint64_t gpu_count = 0;
    bool multi_gpu = false;
    double vram_in_use_gb = 0;
    std::uint32_t default_ctx = 8192;
    std::optional<Pick> best;
    std::vector<Pick> alternates;   // at most three
    std::vector<RolePick> by_role;  // at most one per role, in role order
    std::vector<QuantFit> fits;
    std::vector<std::string> notes;
};

// Every key in declared order; a float that is not finite as null.
json::Json to_json(const Pick& p);
json::Json to_json(const QuantFit& f);
json::Json to_json(const Recommendations& r);

// The recommendations for the report. Its only error is the Catalog error of a catalog that
// did not parse.
Result<Recommendations> recommend_models(const hardware::HardwareReport& report);

}  // namespace quor_lib::models::recommend
