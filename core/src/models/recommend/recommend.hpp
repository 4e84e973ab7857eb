// Model recommendations: every entry of the built-in catalog rated against the machine's
// hardware report. Pure computation over values the caller owns and the read-only catalog: no
// files, no network, no state, no logging (the first use of the catalog may parse it, which
// logs). Safe to call from any thread at once.
//
// Units: budgets and estimates are plain numbers of gigabytes compared without conversion. The
// catalog's sizes and the unified-memory GPU budget are decimal gigabytes (10^9 bytes); GPU
// memory in use, discrete VRAM and system RAM are gibibytes (2^30 bytes).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "hardware/report.hpp"
#include "models/catalog.hpp"
#include "models/role.hpp"

namespace quor_lib::models::recommend {

// The context, in tokens, every verdict is computed for.
inline constexpr std::uint32_t kDefaultCtx = 8192;

// How a quantisation runs on the machine; the order is the rank (earlier is better). Written as
// "gpuFull", "gpuTight", "partialOffload", "cpu", "exceeds".
enum class FitMode { GpuFull, GpuTight, PartialOffload, Cpu, Exceeds };
const char* word(FitMode mode);

// One recommended entry with its chosen quantisation. Never carries Exceeds.
struct Pick {
    std::string entry_id;
    std::string name;
    std::string family;
    double params_b = 0;
    std::vector<Role> roles;
    std::uint32_t quality = 0;
    std::string blurb;
    std::string quant;  // the chosen quantisation's label
    double file_gb = 0;
    double est_mem_gb = 0;    // estimated memory at the default context
    double headroom_gb = 0;   // GPU budget minus est_mem_gb; negative when it does not fit the GPU
    double headroom_pct = 0;  // of the GPU budget, clamped to 0..100; 0 without a GPU budget
    FitMode fit_mode = FitMode::Cpu;
    std::optional<std::uint32_t> gpu_offload_pct;  // only for PartialOffload
    std::uint32_t max_ctx = 0;                     // 0 unless GpuFull or GpuTight
    std::string note;

    bool operator==(const Pick&) const = default;
};

// The verdict for one quantisation of one entry.
struct QuantFit {
    std::string entry_id;
    std::string quant;
    FitMode fit_mode = FitMode::Exceeds;
    double est_mem_gb = 0;
    std::optional<std::uint32_t> gpu_offload_pct;
    std::uint32_t max_ctx = 0;

    bool operator==(const QuantFit&) const = default;
};

struct RolePick {
    Role role = Role::General;
    Pick pick;

    bool operator==(const RolePick&) const = default;
};

// The budgets worked out from a hardware report.
struct Budgets {
    double budget_gb = 0;      // GPU memory budget
    double ram_budget_gb = 0;  // half the system RAM
    std::uint64_t gpu_count = 0;
    double vram_in_use_gb = 0;

    bool operator==(const Budgets&) const = default;
};

// The reply of `get_recommendations`.
struct Recommendations {
    std::string mode;  // "cpuOnly" when budget_gb is below 2.0, else "gpuFull"
    hardware::ComputeClass compute_class = hardware::ComputeClass::CpuOnly;
    double budget_gb = 0;
    double ram_budget_gb = 0;
    std::uint64_t gpu_count = 0;
    bool multi_gpu = false;
    double vram_in_use_gb = 0;
    std::uint32_t default_ctx = kDefaultCtx;
    std::optional<Pick> best;        // empty when nothing fits
    std::vector<Pick> alternates;    // the next up to three
    std::vector<RolePick> by_role;   // at most one per role, in role order
    std::vector<QuantFit> fits;      // every quantisation of every entry, document order
    std::vector<std::string> notes;  // one to three sentences

    bool operator==(const Recommendations&) const = default;
};

// The GPU and RAM budgets of a machine: on unified memory the report's GPU budget (decimal GB)
// less the largest GPU memory in use; otherwise 95% of each NVIDIA GPU of 2 GiB or more with a
// known total, less its memory in use.
Budgets budgets(const hardware::HardwareReport& report);

// The verdict for quantisation `q` of entry `e` at context `ctx` with GPU budget `gpu_gb` and
// RAM budget `ram_gb`. Exceeds when it fits neither.
QuantFit verdict(const CatalogEntry& e, const QuantOption& q, std::uint32_t ctx, double gpu_gb, double ram_gb);

// The best-fitting quantisation of the entry as a Pick (with its note), or nothing when every
// quantisation exceeds the budgets. `ctx` is the context of the verdicts.
std::optional<Pick> fit_quant(const CatalogEntry& e, std::uint32_t ctx, double gpu_gb, double ram_gb);

// The Pick of every entry without the embedding role, in document order; entries without a
// pick are left out.
std::vector<Pick> collect_picks(const std::vector<CatalogEntry>& entries, std::uint32_t ctx, double gpu_gb,
                                double ram_gb);

// The ranking order: earlier FitMode first, then higher quality; `less` means `a` ranks first.
// Equal picks compare equivalent (a stable sort keeps document order).
std::weak_ordering rank(const Pick& a, const Pick& b);

// The short label of a context length: "{n/1024 rounded, halves away from zero}K" from 1024
// up ("128K", "34K", "2K" for 1536), else the number itself.
std::string ctx_label(std::uint32_t n);

// The recommendations for the machine against the built-in catalog; Catalog "embedded catalog
// failed to parse" (before any work) when the catalog is absent.
Result<Recommendations> recommend_models(const hardware::HardwareReport& report);
// The same against the given catalog; `cat` may be nullptr (absent), and is only read during
// the call.
Result<Recommendations> recommend_models(const hardware::HardwareReport& report, const Catalog* cat);

// The JSON forms: keys in declaration order, every key present, an empty optional as null (the
// JSON writer writes a float that is not finite as null).
json::Json to_json(const Pick& p);
json::Json to_json(const QuantFit& f);
json::Json to_json(const RolePick& r);
json::Json to_json(const Recommendations& r);

}  // namespace quor_lib::models::recommend
