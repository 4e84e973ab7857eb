/*
 * Turns a hardware report and the model catalog into ranked suggestions of what the machine can
 * run. The report is first reduced to a GPU and a RAM budget in gigabytes; verdict() then judges
 * one quantization against both, fit_quant() keeps an entry's best one, and recommend_models()
 * sorts these picks into a best choice, alternates and a pick per role. The ordering relies on
 * FitMode values comparing lower for a better fit. The functions share no mutable state, and the
 * to_json() overloads at the end only render finished results.
 */
#include "models/recommend/recommend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace quor_lib::models::recommend {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kGB = 1e9;
// Memory an engine needs beside the file and the context, in gigabytes.
constexpr double kOverheadGb = 0.5;
// Below this headroom share a GPU fit is tight.
constexpr double kTightShare = 0.15;
// The least share of the layers worth putting on the GPU.
constexpr double kMinOffloadShare = 0.15;
// A GPU budget below this many gigabytes counts as no GPU.
constexpr double kGpuFloorGb = 2.0;
// The usable share of a discrete GPU's memory.
constexpr double kUsableVram = 0.95;
// Also the order in which by_role is filled, and so the order of the "byRole" array.
constexpr std::array<Role, 4> kRoleOrder{Role::General, Role::Coding, Role::Reasoning, Role::Embedding};

// IEEE 754 totalOrder as a signed key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double d) {
    auto bits = std::bit_cast<std::int64_t>(d);
    // For a negative number the shift yields all ones, halved to a mask that flips every bit but
    // the sign, so a larger magnitude gives a smaller key: -2.0 sorts below -1.0. For a positive
    // number the mask is 0 and the bits stay as they are.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Truncates towards zero into an unsigned 32-bit integer, saturating at both ends.
std::uint32_t saturating_u32(double x) {
    // Written as a negation so that NaN lands here too; converting NaN or an out-of-range double
    // to an integer is undefined behaviour.
    if (!(x > 0)) return 0;
    if (x >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(x);
}

// Works the context cost back from the catalog's memory figure: with min_mem_gb 6.5 and file_gb
// 5.0, 1.0 GB is left after the overhead and is spread over kDefaultCtx tokens. The result is 0
// when the figure doesn't even cover file and overhead; verdict() handles that case apart, as it
// divides by this value.
double per_token_gb(const QuantOption& q) {
    return std::max(q.min_mem_gb - q.file_gb - kOverheadGb, 0.0) / static_cast<double>(kDefaultCtx);
}

bool has_role(const CatalogEntry& e, Role role) {
    return std::find(e.roles.begin(), e.roles.end(), role) != e.roles.end();
}

// Reads the fit mode, headroom, offload share and largest context from the pick, so make_pick()
// must have set them before calling this.
std::string note_for(const CatalogEntry& e, const Pick& p) {
    switch (p.fit_mode) {
        case FitMode::GpuFull: {
            // verdict() caps max_ctx at the entry's context length, so this holds exactly when the
            // whole context fits.
            std::string context = p.max_ctx >= e.context_length
                                      ? fmt::format("full {} context", ctx_label(e.context_length))
                                      : fmt::format("up to {} context", ctx_label(p.max_ctx));
            return fmt::format("Runs fully on the GPU with {:.1f} GB to spare — {}.", p.headroom_gb, context);
        }
        case FitMode::GpuTight:
            return fmt::format("Fits on the GPU with little headroom ({:.1f} GB) — keep context near 8K.",
                               p.headroom_gb);
        case FitMode::PartialOffload:
            return fmt::format(
                "Splits across GPU and RAM (~{}% of layers on the GPU) — runs, but slower than a full-GPU fit.",
                p.gpu_offload_pct.value_or(0));
        case FitMode::Cpu:
        case FitMode::Exceeds: break;
    }
    return "Runs on the CPU in system RAM — a few tokens/sec, fine for drafts.";
}

Pick make_pick(const CatalogEntry& e, const QuantOption& q, const QuantFit& v, double gpu_gb) {
    Pick p;
    p.entry_id = e.id;
    p.name = e.name;
    p.family = e.family;
    p.params_b = e.params_b;
    p.roles = e.roles;
    p.quality = e.quality;
    p.blurb = e.blurb;
    p.quant = q.label;
    p.file_gb = q.file_gb;
    p.est_mem_gb = v.est_mem_gb;
    // Negative when the model needs more than the GPU budget, as for CPU and split picks: a budget
    // of 8 and an estimate of 10 give -2 GB, while the percentage below is clamped to 0.
    p.headroom_gb = gpu_gb - v.est_mem_gb;
    p.headroom_pct = gpu_gb > 0 ? std::clamp(p.headroom_gb / gpu_gb * 100.0, 0.0, 100.0) : 0.0;
    p.fit_mode = v.fit_mode;
    p.gpu_offload_pct = v.gpu_offload_pct;
    p.max_ctx = v.max_ctx;
    p.note = note_for(e, p);
    return p;
}

json::Json roles_json(const std::vector<Role>& roles) {
    // Starts as an array so that an entry without roles gives [] and not null.
    json::Json out = json::Json::array();
    for (Role r : roles) out.push_back(models::to_json(r));
    return out;
}

}  // namespace

const char* word(FitMode mode) {
    switch (mode) {
        case FitMode::GpuFull: return "gpuFull";
        case FitMode::GpuTight: return "gpuTight";
        case FitMode::PartialOffload: return "partialOffload";
        case FitMode::Cpu: return "cpu";
        case FitMode::Exceeds: break;
    }
    return "exceeds";
}

Budgets budgets(const hardware::HardwareReport& report) {
    Budgets b;
    if (report.is_unified_memory) {
        const double raw = static_cast<double>(report.gpu_memory_budget_bytes) / kGB;
        for (const hardware::GpuInfo& g : report.gpus) {
            // The GPUs draw on one shared pool here, so the largest reported use is taken and not
            // the sum.
            if (g.vram_used_bytes) b.vram_in_use_gb = std::max(b.vram_in_use_gb, *g.vram_used_bytes / kGiB);
        }
        b.budget_gb = std::max(raw - b.vram_in_use_gb, 0.0);
        // Judged before the memory in use is taken off, so a busy GPU still counts.
        b.gpu_count = raw >= kGpuFloorGb ? 1 : 0;
    } else {
        for (const hardware::GpuInfo& g : report.gpus) {
            // A GPU from another vendor, or one whose total memory is unknown, adds nothing to the
            // budget.
            if (g.vendor != hardware::GpuVendor::Nvidia || !g.vram_total_bytes) continue;
            const double total = *g.vram_total_bytes / kGiB;
            if (total < kGpuFloorGb) continue;
            const double used = g.vram_used_bytes ? *g.vram_used_bytes / kGiB : 0.0;
            b.vram_in_use_gb += used;
            // Clamped per GPU, so an overfull card can't eat into another's share. A 24 GiB card
            // with 2 GiB in use adds 0.95 * 24 - 2 = 20.8.
            b.budget_gb += std::max(kUsableVram * total - used, 0.0);
            b.gpu_count += 1;
        }
    }
    // Half of the installed memory, whatever is in use at the moment: 32 GiB gives 16.
    b.ram_budget_gb = report.memory.total_bytes / kGiB * 0.5;
    return b;
}

// Tries the fits from best to worst: wholly on the GPU, then in RAM with or without layers on the
// GPU, then exceeding both. The estimate grows linearly with ctx; at kDefaultCtx it equals
// min_mem_gb unless per_token_gb() was clamped to 0.
QuantFit verdict(const CatalogEntry& e, const QuantOption& q, std::uint32_t ctx, double gpu_gb, double ram_gb) {
    QuantFit v;
    v.entry_id = e.id;
    v.quant = q.label;
    const double per_token = per_token_gb(q);
    const double est = q.file_gb + kOverheadGb + per_token * ctx;
    v.est_mem_gb = est;
    if (gpu_gb > 0 && est <= gpu_gb) {
        // With a budget of 10, an estimate of 8 leaves 20% and is full, while 9 leaves 10% and is
        // tight.
        v.fit_mode = (gpu_gb - est) / gpu_gb < kTightShare ? FitMode::GpuTight : FitMode::GpuFull;
        // With no measurable cost per token the division below would blow up, and memory sets no
        // limit on the context.
        if (per_token <= std::numeric_limits<double>::epsilon()) {
            v.max_ctx = e.context_length;
        } else {
            const double room = gpu_gb - q.file_gb - kOverheadGb;
            // The largest context the GPU budget holds beside file and overhead, never more than
            // the model supports.
            v.max_ctx = room <= 0 ? 0 : std::min(e.context_length, saturating_u32(room / per_token));
        }
    } else if (est <= ram_gb) {
        // A split fit also starts here, so the whole estimate must fit in the RAM budget alone;
        // GPU and RAM are not added up.
        v.fit_mode = FitMode::Cpu;
        if (gpu_gb > 0 && q.file_gb > 0) {
            // Overhead and context are charged to the GPU first, and the rest goes to layers. With
            // a budget of 8, a file of 8 and 1.5 of context, room is 6 and the share 75%. Below
            // kMinOffloadShare the mode stays Cpu and no percentage is set.
            const double room = gpu_gb - kOverheadGb - per_token * ctx;
            if (room > 0) {
                const double share = std::min(room / q.file_gb, 1.0);
                if (share >= kMinOffloadShare) {
                    v.fit_mode = FitMode::PartialOffload;
                    v.gpu_offload_pct = static_cast<std::uint32_t>(std::round(share * 100.0));
                }
            }
        }
    } else {
        v.fit_mode = FitMode::Exceeds;
    }
    return v;
}

// Picks the quantization with the best fit mode, and the largest min_mem_gb within that mode. With
// a GPU budget of 12 and options needing 5, 8 and 11, the first two fit fully and the last only
// tightly, so 8 wins. Returns nothing when no option fits.
std::optional<Pick> fit_quant(const CatalogEntry& e, std::uint32_t ctx, double gpu_gb, double ram_gb) {
    const QuantOption* kept_q = nullptr;
    QuantFit kept;
    for (const QuantOption& q : e.quants) {
        QuantFit v = verdict(e, q, ctx, gpu_gb, ram_gb);
        if (v.fit_mode == FitMode::Exceeds) continue;
        // The >= lets the later option win between equal sizes, and the integer keys keep the
        // comparison well defined even for NaN.
        const bool better =
            kept_q == nullptr || v.fit_mode < kept.fit_mode ||
            (v.fit_mode == kept.fit_mode && total_order_key(q.min_mem_gb) >= total_order_key(kept_q->min_mem_gb));
        if (better) {
            kept_q = &q;
            kept = std::move(v);
        }
    }
    if (kept_q == nullptr) return std::nullopt;
    return make_pick(e, *kept_q, kept, gpu_gb);
}

std::vector<Pick> collect_picks(const std::vector<CatalogEntry>& entries, std::uint32_t ctx, double gpu_gb,
                                double ram_gb) {
    std::vector<Pick> picks;
    for (const CatalogEntry& e : entries) {
        // One Embedding role is enough to leave an entry out, whatever other roles it has; such
        // entries can still win a role in recommend_models().
        if (has_role(e, Role::Embedding)) continue;
        if (auto p = fit_quant(e, ctx, gpu_gb, ram_gb)) picks.push_back(std::move(*p));
    }
    return picks;
}

// "Less" means the better pick. The operands are swapped for quality so that the higher one sorts
// first.
std::weak_ordering rank(const Pick& a, const Pick& b) {
    if (a.fit_mode != b.fit_mode)
        return a.fit_mode < b.fit_mode ? std::weak_ordering::less : std::weak_ordering::greater;
    return b.quality <=> a.quality;
}

// Rounds to the nearest K: 8192 gives "8K", 1536 gives "2K", and 1000 stays "1000".
std::string ctx_label(std::uint32_t n) {
    if (n < 1024) return std::to_string(n);
    return fmt::format("{}K", static_cast<std::uint32_t>(std::round(n / 1024.0)));
}

Result<Recommendations> recommend_models(const hardware::HardwareReport& report) {
    return recommend_models(report, catalog());
}

Result<Recommendations> recommend_models(const hardware::HardwareReport& report, const Catalog* cat) {
    // Also covers the overload above, which hands on the result of catalog() unchecked.
    if (cat == nullptr) return catalog_absent();
    const Budgets b = budgets(report);
    const double gpu = b.budget_gb;
    const double ram = b.ram_budget_gb;

    Recommendations r;
    // Goes by the budget left after memory in use, not by the number of GPUs.
    r.mode = gpu < kGpuFloorGb ? "cpuOnly" : "gpuFull";
    r.compute_class = report.compute_class;
    r.budget_gb = gpu;
    r.ram_budget_gb = ram;
    r.gpu_count = b.gpu_count;
    r.multi_gpu = b.gpu_count > 1;
    r.vram_in_use_gb = b.vram_in_use_gb;
    r.default_ctx = kDefaultCtx;

    std::vector<Pick> ranked = collect_picks(cat->entries, kDefaultCtx, gpu, ram);
    // The stable sort leaves picks of equal rank in catalog order, so the earlier entry becomes
    // best.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Pick& x, const Pick& y) { return rank(x, y) < 0; });
    if (!ranked.empty()) r.best = ranked.front();
    // Index 0 is already the best pick, so the alternates are the next three at most.
    for (std::size_t k = 1; k < ranked.size() && k <= 3; ++k) r.alternates.push_back(ranked[k]);

    // Each entry's pick once (embedding entries included); the role choice reads them in place.
    std::vector<std::optional<Pick>> picks;
    picks.reserve(cat->entries.size());
    // Entries that don't fit are stored as empty, which keeps the indexes of picks and
    // cat->entries aligned for the loop below.
    for (const CatalogEntry& e : cat->entries) picks.push_back(fit_quant(e, kDefaultCtx, gpu, ram));
    for (Role role : kRoleOrder) {
        const Pick* standing = nullptr;
        for (std::size_t k = 0; k < cat->entries.size(); ++k) {
            if (!picks[k] || !has_role(cat->entries[k], role)) continue;
            const Pick& p = *picks[k];
            // The standing pick stays only if it is strictly better, so on a full tie the later
            // entry takes the role, the reverse of the choice of best.
            const bool keep =
                standing != nullptr && (standing->fit_mode < p.fit_mode ||
                                        (standing->fit_mode == p.fit_mode && standing->quality > p.quality));
            if (!keep) standing = &p;
        }
        // A role that nothing fits is left out of the list. The pick is copied, since standing
        // points into the local picks.
        if (standing != nullptr) r.by_role.push_back(RolePick{role, *standing});
    }

    for (const CatalogEntry& e : cat->entries) {
        // Takes in embedding entries and options that exceed both budgets, so the caller sees a
        // verdict for the whole catalog.
        for (const QuantOption& q : e.quants) r.fits.push_back(verdict(e, q, kDefaultCtx, gpu, ram));
    }

    if (gpu < kGpuFloorGb) {
        r.notes.push_back("No CUDA GPU detected — recommendations target CPU inference in system RAM.");
    } else {
        if (b.gpu_count > 1) {
            r.notes.push_back(
                fmt::format("Budget: {:.1f} GB usable across {} GPUs (tensor-split), 95% of each minus VRAM in use.",
                            gpu, b.gpu_count));
        } else {
            r.notes.push_back(
                fmt::format("Budget: {:.1f} GB usable of GPU VRAM (95% usable minus {:.1f} GB already in use).", gpu,
                            b.vram_in_use_gb));
        }
        r.notes.push_back(fmt::format("Fit shown at {} context; each pick lists the largest context it can hold.",
                                      ctx_label(kDefaultCtx)));
    }
    // Can hold even when by_role has an embedding pick, as those entries never compete for best.
    if (!r.best) {
        r.notes.push_back(
            "This machine is below the floor for local chat models. Cloud-assisted mode is the honest recommendation.");
    }
    return r;
}

json::Json to_json(const Pick& p) {
    return json::Json{{"entryId", p.entry_id},
                      {"name", p.name},
                      {"family", p.family},
                      {"paramsB", p.params_b},
                      {"roles", roles_json(p.roles)},
                      {"quality", p.quality},
                      {"blurb", p.blurb},
                      {"quant", p.quant},
                      {"fileGb", p.file_gb},
                      {"estMemGb", p.est_mem_gb},
                      {"headroomGb", p.headroom_gb},
                      {"headroomPct", p.headroom_pct},
                      {"fitMode", word(p.fit_mode)},
                      {"gpuOffloadPct", json::opt(p.gpu_offload_pct)},
                      {"maxCtx", p.max_ctx},
                      {"note", p.note}};
}

json::Json to_json(const QuantFit& f) {
    return json::Json{{"entryId", f.entry_id},
                      {"quant", f.quant},
                      {"fitMode", word(f.fit_mode)},
                      {"estMemGb", f.est_mem_gb},
                      {"gpuOffloadPct", json::opt(f.gpu_offload_pct)},
                      {"maxCtx", f.max_ctx}};
}

json::Json to_json(const RolePick& r) {
    return json::Json{{"role", models::to_json(r.role)}, {"pick", to_json(r.pick)}};
}

json::Json to_json(const Recommendations& r) {
    // The three lists start as arrays, so an empty one is written as [], while a missing best pick
    // is written as null.
    json::Json alternates = json::Json::array();
    for (const Pick& p : r.alternates) alternates.push_back(to_json(p));
    json::Json by_role = json::Json::array();
    for (const RolePick& p : r.by_role) by_role.push_back(to_json(p));
    json::Json fits = json::Json::array();
    for (const QuantFit& f : r.fits) fits.push_back(to_json(f));
    return json::Json{{"mode", r.mode},
                      {"computeClass", hardware::word(r.compute_class)},
                      {"budgetGb", r.budget_gb},
                      {"ramBudgetGb", r.ram_budget_gb},
                      {"gpuCount", r.gpu_count},
                      {"multiGpu", r.multi_gpu},
                      {"vramInUseGb", r.vram_in_use_gb},
                      {"defaultCtx", r.default_ctx},
                      {"best", r.best ? to_json(*r.best) : json::Json(nullptr)},
                      {"alternates", std::move(alternates)},
                      {"byRole", std::move(by_role)},
                      {"fits", std::move(fits)},
                      {"notes", r.notes}};
}

}  // namespace quor_lib::models::recommend
