/*
 * These tests check how models are recommended for a machine: a hardware report becomes a GPU
 * budget and a RAM budget, each quantisation of each catalog entry gets a verdict against both,
 * and the verdicts become a best pick, alternates, one pick per role and notes. The first tests
 * run the whole path on the built-in catalog, so their names, sizes and counts change with it. The
 * later ones call the single steps (verdict, quantisation choice, collecting, ranking, labels) on
 * made-up entries whose numbers can be worked out by hand. The last ones pin the error for an
 * absent catalog and the JSON form of the reply.
 */
#include <gtest/gtest.h>

#include <limits>

#include "models/recommend/recommend.hpp"
#include "support/test_support.hpp"

namespace models = quor_lib::models;
namespace rec = quor_lib::models::recommend;
namespace hw = quor_lib::hardware;
namespace json = quor_lib::json;
using models::Role;
using rec::FitMode;
using namespace quor_test;

namespace {

// Unsigned 64-bit on purpose: with a plain int, 2 * (1 << 30) would already overflow. In
// expressions such as 19 * kGiB / 10 the multiplication must come first, since the division is an
// integer one.
constexpr std::uint64_t kGiB = 1ull << 30;

// Both sizes are optional because a report can lack them, and the tests depend on the difference
// between a missing total and a total of 0.
hw::GpuInfo gpu(hw::GpuVendor vendor, std::optional<std::uint64_t> total, std::optional<std::uint64_t> used) {
    hw::GpuInfo g;
    g.name = "GPU";
    g.vendor = vendor;
    g.vram_total_bytes = total;
    g.vram_used_bytes = used;
    return g;
}

// Leaves every other field at its default, the compute class included. That is why a machine with
// an NVIDIA GPU built here still reports "cpuOnly" as its class in the JSON test.
hw::HardwareReport machine(std::uint64_t ram_bytes, std::vector<hw::GpuInfo> gpus = {}) {
    hw::HardwareReport r;
    r.memory.total_bytes = ram_bytes;
    r.gpus = std::move(gpus);
    return r;
}

// The budget is passed separately from the RAM because it is a figure of its own in the report,
// not derived here. The compute class is set to a non-default value, so the check that it is
// copied into the reply means something on these machines.
hw::HardwareReport unified(std::uint64_t ram_bytes, std::uint64_t budget_bytes, std::vector<hw::GpuInfo> gpus) {
    hw::HardwareReport r = machine(ram_bytes, std::move(gpus));
    r.is_unified_memory = true;
    r.gpu_memory_budget_bytes = budget_bytes;
    r.compute_class = hw::ComputeClass::VramMid;
    return r;
}

// Throws rather than asserts: the fatal gtest assertions return without a value and so can't be
// used in a function that returns one. An uncaught exception fails the calling test with the error
// text.
rec::Recommendations recommend(const hw::HardwareReport& report) {
    auto r = rec::recommend_models(report);
    if (!r.ok()) throw std::runtime_error(r.error().to_string());
    return std::move(r).value();
}

// The reference points into r.fits, so the caller must keep the recommendations in a named
// variable; a temporary would leave it dangling. Exceeding quantisations have a verdict too, so a
// miss means that the id or label is not in the catalog, and the exception names it.
const rec::QuantFit& fit_of(const rec::Recommendations& r, const std::string& entry, const std::string& quant) {
    for (const auto& f : r.fits) {
        if (f.entry_id == entry && f.quant == quant) return f;
    }
    throw std::runtime_error("no verdict for " + entry + " " + quant);
}

std::vector<std::string> ids(const std::vector<rec::Pick>& picks) {
    std::vector<std::string> out;
    for (const auto& p : picks) out.push_back(p.entry_id);
    return out;
}

// Keeps the iteration order of the object, so comparing with a vector checks the order of the keys
// as well as their presence.
std::vector<std::string> keys(const json::Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// An entry of our own with the given quantisations (label, fileGb, minMemGb).
models::CatalogEntry entry(std::vector<models::QuantOption> quants, std::uint32_t context_length = 65536) {
    // One general-purpose chat entry with fixed quality 70. Sizes and context length are the only
    // things the tests vary, so a changed verdict can come from nothing else.
    models::CatalogEntry e;
    e.id = "own";
    e.name = "Own";
    e.family = "Own";
    e.params_b = 7;
    e.roles = {Role::General};
    e.quality = 70;
    e.context_length = context_length;
    e.quants = std::move(quants);
    return e;
}

// The notes are compared as whole strings, in order, so any rewording in the recommender has to be
// repeated here, dashes included.
const char* const kNoGpu = "No CUDA GPU detected — recommendations target CPU inference in system RAM.";
const char* const kFitNote = "Fit shown at 8K context; each pick lists the largest context it can hold.";
const char* const kFloor =
    "This machine is below the floor for local chat models. Cloud-assisted mode is the honest recommendation.";

}  // namespace

// The machines the recommendations are described with, and what each one is told.
TEST(Recommendations, WorkedMachines) {
    struct Best {
        std::string id;  // "" for none
        std::string quant;
        FitMode mode = FitMode::Cpu;
    };
    // The budgets are filled by position, so their order matters: in {8.884901888, 8.0, 1, 4.0}
    // the GPU budget comes first, then RAM, GPU count and memory in use.
    struct Case {
        const char* what;
        hw::HardwareReport report;
        rec::Budgets budgets;  // budget, RAM budget, GPU count, VRAM in use
        const char* mode;
        std::vector<std::string> notes;
        Best best;
    };
    // RAM and VRAM count in units of 2^30 bytes, the unified budget in units of 1e9. So
    // 12884901888 bytes with 4 GiB in use leave 12.884901888 - 4.0 = 8.884901888. NVIDIA cards
    // give 95% of their total less what is in use, added up: 2 * (22.8 - 1) = 43.6. The full 8 GiB
    // card would give 7.6 - 8 = -0.4, which becomes 0, yet it still counts as a GPU. The 1.9 GiB
    // card is too small to count at all. The RAM budget is half the RAM.
    const Case cases[] = {
        {"no NVIDIA GPU, 16 GiB",
         machine(16 * kGiB, {gpu(hw::GpuVendor::Intel, 2 * kGiB, 0)}),
         {0, 8.0, 0, 0},
         "cpuOnly",
         {kNoGpu},
         {"qwen3-8b", "Q4_K_M", FitMode::Cpu}},
        {"unified 16 GiB, 4 GiB in use",
         unified(16 * kGiB, 12884901888, {gpu(hw::GpuVendor::Other, std::nullopt, 4 * kGiB)}),
         {8.884901888, 8.0, 1, 4.0},
         "gpuFull",
         {"Budget: 8.9 GB usable of GPU VRAM (95% usable minus 4.0 GB already in use).", kFitNote},
         {"qwen3-8b", "Q4_K_M", FitMode::GpuFull}},
        {"two NVIDIA 24 GiB, 1 GiB in use each",
         machine(64 * kGiB, {gpu(hw::GpuVendor::Nvidia, 24 * kGiB, kGiB), gpu(hw::GpuVendor::Nvidia, 24 * kGiB, kGiB)}),
         {2 * (0.95 * 24 - 1), 32.0, 2, 2.0},
         "gpuFull",
         {"Budget: 43.6 GB usable across 2 GPUs (tensor-split), 95% of each minus VRAM in use.", kFitNote},
         {"qwen3-32b", "Q6_K", FitMode::GpuFull}},
        {"no NVIDIA GPU, 2 GiB", machine(2 * kGiB), {0, 1.0, 0, 0}, "cpuOnly", {kNoGpu, kFloor}, {}},
        {"one NVIDIA GPU of 1.9 GiB",
         machine(16 * kGiB, {gpu(hw::GpuVendor::Nvidia, 19 * kGiB / 10, 0)}),
         {0, 8.0, 0, 0},
         "cpuOnly",
         {kNoGpu},
         {"qwen3-8b", "Q4_K_M", FitMode::Cpu}},
        {"AMD and total-less NVIDIA GPUs count nothing",
         machine(16 * kGiB, {gpu(hw::GpuVendor::Amd, 24 * kGiB, 0), gpu(hw::GpuVendor::Nvidia, std::nullopt, kGiB)}),
         {0, 8.0, 0, 0},
         "cpuOnly",
         {kNoGpu},
         {"qwen3-8b", "Q4_K_M", FitMode::Cpu}},
        {"unified with a 1.5 GB budget",
         unified(8 * kGiB, 1500000000, {}),
         {1.5, 4.0, 0, 0},
         "cpuOnly",
         {kNoGpu},
         {"llama-3.2-3b-instruct", "Q4_K_M", FitMode::PartialOffload}},
        {"one NVIDIA GPU, fully in use",
         machine(16 * kGiB, {gpu(hw::GpuVendor::Nvidia, 8 * kGiB, 8 * kGiB)}),
         {0, 8.0, 1, 8.0},
         "cpuOnly",
         {kNoGpu},
         {"qwen3-8b", "Q4_K_M", FitMode::Cpu}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const rec::Recommendations r = recommend(c.report);
        // Compared with a tolerance because the expected value is built by its own floating-point
        // steps, which need not round the same way as the recommender's.
        EXPECT_NEAR(r.budget_gb, c.budgets.budget_gb, 1e-9);
        EXPECT_DOUBLE_EQ(r.ram_budget_gb, c.budgets.ram_budget_gb);
        EXPECT_EQ(r.gpu_count, c.budgets.gpu_count);
        EXPECT_EQ(r.multi_gpu, c.budgets.gpu_count > 1);
        EXPECT_NEAR(r.vram_in_use_gb, c.budgets.vram_in_use_gb, 1e-12);
        // The mode follows the budgets and not the best pick: the unified machine with a 1.5 GB
        // budget is "cpuOnly" although its best pick is a partial offload.
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.compute_class, c.report.compute_class);
        EXPECT_EQ(r.default_ctx, 8192u);
        EXPECT_EQ(r.notes, c.notes);
        EXPECT_EQ(r.fits.size(), 28u);  // one per quantisation of every entry, whatever the machine
        // A machine below the floor must have neither a best pick nor alternates. The continue is
        // needed because the checks after it dereference best.
        if (c.best.id.empty()) {
            EXPECT_FALSE(r.best.has_value());
            EXPECT_TRUE(r.alternates.empty());
            continue;
        }
        ASSERT_TRUE(r.best.has_value());
        EXPECT_EQ(r.best->entry_id, c.best.id);
        EXPECT_EQ(r.best->quant, c.best.quant);
        EXPECT_EQ(r.best->fit_mode, c.best.mode);
        EXPECT_LE(r.alternates.size(), 3u);
    }
}

TEST(Recommendations, CpuOnlyMachineGetsQwen3EightOnTheCpu) {
    // No GPU means a GPU budget of 0, so the headroom is 0 - 6.3 = -6.3. It is reported negative
    // as it stands, while the percentage stops at 0. The largest context is 0 because it is worked
    // out for full GPU fits only.
    const rec::Recommendations r = recommend(machine(16 * kGiB));
    ASSERT_TRUE(r.best.has_value());
    const rec::Pick& best = *r.best;
    EXPECT_EQ(best.entry_id, "qwen3-8b");
    EXPECT_DOUBLE_EQ(best.est_mem_gb, 6.3);
    EXPECT_DOUBLE_EQ(best.headroom_gb, -6.3);
    EXPECT_EQ(best.headroom_pct, 0.0);
    EXPECT_EQ(best.max_ctx, 0u);
    EXPECT_EQ(best.gpu_offload_pct, std::nullopt);
    EXPECT_EQ(best.note, "Runs on the CPU in system RAM — a few tokens/sec, fine for drafts.");
    // Only what fits in half the RAM (8 GiB) is ranked, by quality: Dolphin (75), LFM2.5 (72), Gemma 4B (70).
    EXPECT_EQ(ids(r.alternates), (std::vector<std::string>{"RavichandranJ/Dolphin3-Cyber-8B-GGUF",
                                                           "LiquidAI/LFM2.5-2.6B-GGUF", "gemma-3-4b"}));
    EXPECT_EQ(r.alternates[1].quant, "Q8_0");  // both fit on the CPU: the larger one wins
    EXPECT_EQ(fit_of(r, "RavichandranJ/Dolphin3-Cyber-8B-GGUF", "Q8_0").fit_mode, FitMode::Exceeds);

    const json::Json j = rec::to_json(r);
    EXPECT_NE(json::dump_compact(j["best"]).find(R"("fitMode":"cpu","gpuOffloadPct":null,"maxCtx":0,)"),
              std::string::npos);
    // The negative headroom has to reach the JSON unchanged, not clamped like the percentage.
    EXPECT_EQ(j["best"]["headroomGb"], -6.3);
}

TEST(Recommendations, UnifiedMemoryMachineFitsQwen3EightOnTheGpu) {
    // One GPU has no total and the other a total of 0, as can happen when the memory is shared.
    // Neither matters, because the budget comes from the report and the cards only supply the
    // memory in use.
    const rec::Recommendations r =
        recommend(unified(16 * kGiB, 12884901888,
                          {gpu(hw::GpuVendor::Other, std::nullopt, 2 * kGiB), gpu(hw::GpuVendor::Other, 0, 4 * kGiB)}));
    EXPECT_DOUBLE_EQ(r.vram_in_use_gb, 4.0);  // the largest in use, not the sum
    ASSERT_TRUE(r.best.has_value());
    const rec::Pick& best = *r.best;
    EXPECT_EQ(best.fit_mode, FitMode::GpuFull);
    // 8.8849 GB of budget less the 6.3 GB estimate leaves 2.5849, which is 29.09% of the budget
    // and so well above the 15% that a full fit needs.
    EXPECT_NEAR(best.headroom_gb, 2.5849, 1e-4);
    EXPECT_NEAR(best.headroom_pct, 29.09, 1e-2);
    EXPECT_EQ(best.max_ctx, 34661u);
    EXPECT_EQ(best.gpu_offload_pct, std::nullopt);
    // The label rounds to the nearest K: 34661 / 1024 is about 33.8, hence 34K.
    EXPECT_EQ(best.note, "Runs fully on the GPU with 2.6 GB to spare — up to 34K context.");
    // DeepSeek V4 Pro 9B (quality 90) fits too, but with under 15% to spare: it ranks after every full fit.
    const rec::QuantFit& tight = fit_of(r, "Jackrong/DeepSeek-V4-Pro-Qwen3.5-9B-MTP-GGUF", "Q4_K_M");
    EXPECT_EQ(tight.fit_mode, FitMode::GpuTight);
    // A tight fit still gets a largest context, and it can exceed the default 8192. Tight
    // describes the headroom at the default context, not a limit to it.
    EXPECT_GT(tight.max_ctx, 8192u);
    EXPECT_EQ(ids(r.alternates), (std::vector<std::string>{"LiquidAI/LFM2.5-2.6B-GGUF", "gemma-3-4b",
                                                           "bartowski/Phi-3.5-mini-instruct-GGUF"}));
    // Without the GPU's share in use the same machine gets the larger model.
    const rec::Recommendations idle = recommend(unified(16 * kGiB, 12884901888, {}));
    // No GPU is listed here, yet the unified budget counts in full, with nothing in use to take
    // off.
    EXPECT_NEAR(idle.budget_gb, 12.884901888, 1e-12);
    EXPECT_EQ(idle.notes.at(0), "Budget: 12.9 GB usable of GPU VRAM (95% usable minus 0.0 GB already in use).");
}

TEST(Recommendations, TwoGpusRankTiesByDocumentOrderButRolesByTheLaterEntry) {
    const rec::Recommendations r = recommend(
        machine(64 * kGiB, {gpu(hw::GpuVendor::Nvidia, 24 * kGiB, kGiB), gpu(hw::GpuVendor::Nvidia, 24 * kGiB, kGiB)}));
    ASSERT_TRUE(r.best.has_value());
    EXPECT_EQ(r.best->entry_id, "qwen3-32b");
    EXPECT_EQ(r.best->quant, "Q6_K");  // the larger of two full fits
    EXPECT_EQ(r.best->quality, 92u);
    // The budget of 43.6 less an estimate of 29.0. This is a third of the budget, so the larger
    // quantisation is still a full fit and wins over the smaller one.
    EXPECT_NEAR(r.best->headroom_gb, 14.6, 1e-9);
    // 16.2 GB of room at 1.6 GB per 8192 tokens: just under 82944 in floating point, truncated.
    EXPECT_EQ(r.best->max_ctx, 82943u);
    // 82943 / 1024 is just under 81 and is rounded, so the label doesn't show the token lost to
    // truncation.
    EXPECT_EQ(r.best->note, "Runs fully on the GPU with 14.6 GB to spare — up to 81K context.");
    ASSERT_FALSE(r.alternates.empty());
    EXPECT_EQ(r.alternates[0].entry_id, "bartowski/NVIDIA-Nemotron-3.5-Lightning-30B-A3B-GGUF");
    EXPECT_EQ(r.alternates[0].quant, "Q4_K_M");
    EXPECT_EQ(ids(r.alternates), (std::vector<std::string>{"bartowski/NVIDIA-Nemotron-3.5-Lightning-30B-A3B-GGUF",
                                                           "qwq-32b", "deepseek-r1-distill-qwen-32b"}));

    const rec::QuantFit& q3 = fit_of(r, "llama-3.3-70b-instruct", "Q3_K_M");
    // The 70B model is present as a tight fit in its smaller quantisation, which is what gives the
    // last check of this test its meaning.
    EXPECT_EQ(q3.fit_mode, FitMode::GpuTight);
    EXPECT_EQ(fit_of(r, "llama-3.3-70b-instruct", "Q4_K_M").fit_mode, FitMode::Exceeds);  // 45.5 GB > 32 GiB of RAM

    // The general and reasoning picks are the entry that came second overall, not the best one.
    // Role picks are chosen separately, so they must not be read off the front of the ranked list.
    ASSERT_EQ(r.by_role.size(), 4u);
    EXPECT_EQ(r.by_role[0].role, Role::General);
    EXPECT_EQ(r.by_role[0].pick.entry_id, "bartowski/NVIDIA-Nemotron-3.5-Lightning-30B-A3B-GGUF");
    EXPECT_EQ(r.by_role[1].role, Role::Coding);
    EXPECT_EQ(r.by_role[1].pick.entry_id, "qwen3-coder-30b-a3b");
    EXPECT_EQ(r.by_role[2].role, Role::Reasoning);
    EXPECT_EQ(r.by_role[2].pick.entry_id, "bartowski/NVIDIA-Nemotron-3.5-Lightning-30B-A3B-GGUF");
    EXPECT_EQ(r.by_role[3].role, Role::Embedding);
    EXPECT_EQ(r.by_role[3].pick.entry_id, "nomic-embed-text-v1.5");
    // Llama 3.3 70B (quality 95) only fits tightly, so it loses to any full fit.
    EXPECT_EQ(r.by_role[0].pick.fit_mode, FitMode::GpuFull);
}

TEST(Recommendations, TooSmallMachineOnlyGetsTheEmbedder) {
    const rec::Recommendations r = recommend(machine(2 * kGiB));
    EXPECT_FALSE(r.best.has_value());
    EXPECT_TRUE(r.alternates.empty());
    // A role for which nothing fits is left out rather than listed without a pick. The embedder
    // needs 0.8 GB of the 1.0 GB RAM budget; it never becomes the best pick because embedders are
    // kept out of that ranking.
    ASSERT_EQ(r.by_role.size(), 1u);
    EXPECT_EQ(r.by_role[0].role, Role::Embedding);
    EXPECT_EQ(r.by_role[0].pick.entry_id, "nomic-embed-text-v1.5");
    EXPECT_EQ(r.by_role[0].pick.fit_mode, FitMode::Cpu);
    EXPECT_DOUBLE_EQ(r.by_role[0].pick.est_mem_gb, 0.8);

    const json::Json j = rec::to_json(r);
    // Checks that the key is written with a null value and not dropped, so a reader of the reply
    // can count on it being there.
    EXPECT_TRUE(j.contains("best"));
    EXPECT_TRUE(j["best"].is_null());
    EXPECT_EQ(j["alternates"], json::Json::array());
    EXPECT_EQ(j["byRole"][0]["role"], "embedding");
}

// The verdict rules at their edges, on entries of our own.
TEST(Recommendations, VerdictEdges) {
    // The rows give the file size, the stated memory need, the entry's context limit and the two
    // budgets, then the expected verdict. The estimate is the file plus 0.5 GB plus the context
    // cost at 8192 tokens, where that cost is whatever minMemGb has above the first two, at least
    // 0. With 4 and 4.3 the cost is 0 and the estimate 4.5, above minMemGb.
    struct Case {
        const char* what;
        double file_gb, min_mem_gb;
        std::uint32_t context_length;
        double gpu_gb, ram_gb;
        FitMode mode;
        std::optional<std::uint32_t> offload;
        std::uint32_t max_ctx;
        double est;
    };
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    // With file 4 and need 5, 8192 tokens cost 0.5 GB, so a 6.5 GB GPU holds (6.5 - 4.5) / 0.5 *
    // 8192 = 32768 tokens. A full fit needs 15% of the budget left: (20 - 17) / 20 is enough, 2.99
    // / 19.99 is not. The offloaded share is what remains after 0.5 GB and the context, over the
    // file size: (5.5 - 0.5) / 8 = 62.5%, reported as 63. When 12.5 GB is needed for an 8 GB file,
    // the context takes 4 GB and nothing is left to offload.
    const Case cases[] = {
        // minMemGb no more than 0.5 above fileGb: no per-token cost, the whole context fits.
        {"no per-token cost", 4, 4.3, 65536, 10, 0, FitMode::GpuFull, std::nullopt, 65536, 4.5},
        {"exactly 0.5 above", 4, 4.5, 65536, 10, 0, FitMode::GpuFull, std::nullopt, 65536, 4.5},
        {"maxCtx capped by the entry", 4, 5, 16384, 40, 0, FitMode::GpuFull, std::nullopt, 16384, 5},
        {"maxCtx from the room", 4, 5, 65536, 6.5, 0, FitMode::GpuFull, std::nullopt, 32768, 5},
        {"maxCtx saturates", 4, 4.5 + 1e-6, kMax, 1000, 0, FitMode::GpuFull, std::nullopt, kMax, 4.5 + 1e-6},
        {"tight", 4, 5, 65536, 5.8, 0, FitMode::GpuTight, std::nullopt, 21299, 5},
        {"full at exactly 15% headroom", 16, 17, 65536, 20, 0, FitMode::GpuFull, std::nullopt, 57344, 17},
        {"tight just below 15% headroom", 16, 17, 65536, 19.99, 0, FitMode::GpuTight, std::nullopt, 57180, 17},
        {"fits exactly", 4, 5, 65536, 5, 0, FitMode::GpuTight, std::nullopt, 8192, 5},
        {"share of exactly 0.15", 10, 10.5, 65536, 2.0, 16, FitMode::PartialOffload, 15u, 0, 10.5},
        {"share just below 0.15", 10, 10.5, 65536, 1.9999, 16, FitMode::Cpu, std::nullopt, 0, 10.5},
        {"offload rounds halves away from zero", 8, 8.5, 65536, 5.5, 16, FitMode::PartialOffload, 63u, 0, 8.5},
        {"context eats the GPU", 8, 12.5, 65536, 4, 16, FitMode::Cpu, std::nullopt, 0, 12.5},
        {"no GPU", 8, 8.5, 65536, 0, 16, FitMode::Cpu, std::nullopt, 0, 8.5},
        {"an empty file", 0, 0.5, 65536, 0.4, 16, FitMode::Cpu, std::nullopt, 0, 0.5},
        {"fits neither", 8, 9, 65536, 4, 8.9, FitMode::Exceeds, std::nullopt, 0, 9},
        {"fits the RAM exactly", 8, 9, 65536, 0, 9, FitMode::Cpu, std::nullopt, 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const models::CatalogEntry e = entry({{"Q", c.file_gb, c.min_mem_gb, {}}}, c.context_length);
        // The context of 8192 is the one at which minMemGb is stated, so the estimate needs no
        // scaling in these rows.
        const rec::QuantFit v = rec::verdict(e, e.quants[0], 8192, c.gpu_gb, c.ram_gb);
        EXPECT_EQ(v.fit_mode, c.mode) << rec::word(v.fit_mode);
        EXPECT_EQ(v.gpu_offload_pct, c.offload);
        EXPECT_EQ(v.max_ctx, c.max_ctx);
        EXPECT_NEAR(v.est_mem_gb, c.est, 1e-12);
        EXPECT_EQ(v.entry_id, "own");
        EXPECT_EQ(v.quant, "Q");
        // With a single quantisation, choosing one must agree with its verdict: there is a pick
        // unless it exceeds both budgets. An offloaded model must also fit the RAM budget whole,
        // as the row with 8.9 GB of RAM and an estimate of 9 shows.
        const auto pick = rec::fit_quant(e, 8192, c.gpu_gb, c.ram_gb);
        EXPECT_EQ(pick.has_value(), c.mode != FitMode::Exceeds);
    }
}

TEST(Recommendations, NotesNameTheVerdict) {
    const models::CatalogEntry e = entry({{"Q", 4, 5, {}}}, 65536);
    // The same entry, estimated at 5 GB, runs through the verdicts as the budgets shrink. At 40 GB
    // the room exceeds the entry's limit of 65536 tokens, so the note says "full" instead of "up
    // to".
    EXPECT_EQ(rec::fit_quant(e, 8192, 40, 0)->note, "Runs fully on the GPU with 35.0 GB to spare — full 64K context.");
    EXPECT_EQ(rec::fit_quant(e, 8192, 6.5, 0)->note, "Runs fully on the GPU with 1.5 GB to spare — up to 32K context.");
    EXPECT_EQ(rec::fit_quant(e, 8192, 5.5, 0)->note,
              "Fits on the GPU with little headroom (0.5 GB) — keep context near 8K.");
    // 3 GB less 0.5 fixed and 0.5 for the context leaves 2 GB of a 4 GB file, hence 50%.
    EXPECT_EQ(rec::fit_quant(e, 8192, 3, 8)->note,
              "Splits across GPU and RAM (~50% of layers on the GPU) — runs, but slower than a full-GPU fit.");
    const auto cpu = rec::fit_quant(e, 8192, 0, 8);
    EXPECT_EQ(cpu->note, "Runs on the CPU in system RAM — a few tokens/sec, fine for drafts.");
    EXPECT_EQ(cpu->headroom_pct, 0.0);
    // The headroom is 2 - 5 = -3 GB here, which would be -150% of the budget.
    EXPECT_EQ(rec::fit_quant(e, 8192, 2, 8)->headroom_pct, 0.0);  // clamped at 0
    // 35 GB to spare out of 40.
    EXPECT_DOUBLE_EQ(rec::fit_quant(e, 8192, 40, 0)->headroom_pct, 87.5);
}

// The kept quantisation: an earlier verdict wins; on the same verdict the larger (or a later equal) one.
TEST(Recommendations, FitQuantKeepsTheBestQuantisation) {
    struct Case {
        const char* what;
        std::vector<models::QuantOption> quants;
        double gpu_gb, ram_gb;
        std::string kept;  // "" for none
    };
    // Size decides only between equal verdicts. At 10 GB, A leaves half the budget free, while B
    // with 9.5 leaves 5% and is tight, so the smaller A is kept. At 6 GB, A can only be offloaded,
    // while B leaves 1 / 6, about 17%, and is a full fit. The equal-memory row fixes the tie: a
    // later quantisation replaces an earlier one.
    const Case cases[] = {
        {"larger of two full fits", {{"A", 4, 5, {}}, {"B", 6, 7, {}}, {"C", 5, 6, {}}}, 40, 0, "B"},
        {"equal memory: the later one", {{"A", 4, 5, {}}, {"B", 4, 5, {}}}, 40, 0, "B"},
        {"a full fit over a larger tight one", {{"A", 4, 5, {}}, {"B", 8, 9.5, {}}}, 10, 16, "A"},
        {"a GPU fit over a larger offloaded one", {{"A", 10, 12, {}}, {"B", 4, 5, {}}}, 6, 16, "B"},
        {"exceeding ones drop out", {{"A", 30, 32, {}}, {"B", 4, 5, {}}}, 0, 16, "B"},
        {"nothing fits", {{"A", 30, 32, {}}}, 0, 16, ""},
        {"no quantisations", {}, 40, 40, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto pick = rec::fit_quant(entry(c.quants), 8192, c.gpu_gb, c.ram_gb);
        if (c.kept.empty()) {
            EXPECT_FALSE(pick.has_value());
        } else {
            ASSERT_TRUE(pick.has_value());
            EXPECT_EQ(pick->quant, c.kept);
        }
    }
}

TEST(Recommendations, CollectPicksLeavesOutEmbeddersAndRankOrdersByFitThenQuality) {
    models::CatalogEntry chat = entry({{"Q", 4, 5, {}}});
    models::CatalogEntry embed = chat;
    embed.id = "embed";
    // The embedding role excludes an entry even when it also has a chat role; with the embedding
    // role alone this test would not show that.
    embed.roles = {Role::Embedding, Role::General};
    models::CatalogEntry big = chat;
    big.id = "big";
    // 50 GB is above both the 40 GB and the 8 GB budget, so this entry drops out for its size.
    big.quants = {{"Q", 40, 50, {}}};
    const auto picks = rec::collect_picks({chat, embed, big}, 8192, 40, 8);
    EXPECT_EQ(ids(picks), std::vector<std::string>{"own"});

    rec::Pick a, b;
    a.fit_mode = b.fit_mode = FitMode::GpuFull;
    a.quality = 80;
    b.quality = 90;
    // A negative result puts the first argument ahead. Higher quality comes first among equal
    // verdicts, and equal quality gives a tie, which leaves the order to the sort that uses it.
    EXPECT_TRUE(rec::rank(b, a) < 0);
    EXPECT_TRUE(rec::rank(a, b) > 0);
    b.quality = 80;
    EXPECT_TRUE(rec::rank(a, b) == 0);
    // The verdict is compared before quality, so a tight fit of quality 99 still ranks behind a
    // full fit of quality 80.
    b.fit_mode = FitMode::GpuTight;
    b.quality = 99;
    EXPECT_TRUE(rec::rank(a, b) < 0);
}

TEST(Recommendations, ContextLabels) {
    // From 1024 up the count is divided by 1024 and rounded: 1535 gives 1.499 and 1K, 1536 gives
    // 1.5 and 2K. Below 1024 the plain number is shown. The largest 32-bit value rounds up to
    // 4194304K, so adding half a unit in 32 bits before dividing would overflow.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {131072, "128K"}, {262144, "256K"}, {34661, "34K"}, {1536, "2K"}, {1535, "1K"},
        {1024, "1K"},     {8192, "8K"},     {1023, "1023"}, {0, "0"},     {4294967295u, "4194304K"},
    };
    for (const auto& [n, label] : cases) EXPECT_EQ(rec::ctx_label(n), label) << n;
}

TEST(Recommendations, AnAbsentCatalogFailsFirst) {
    // The null pointer stands in for a catalog that could not be parsed. The machine is an
    // ordinary one that would otherwise get a pick, so the error can come only from the catalog.
    auto r = rec::recommend_models(machine(16 * kGiB), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "model catalog error: embedded catalog failed to parse");
}

// The reply's JSON: every key, in order, with nulls written out.
TEST(Recommendations, ReplyJsonForm) {
    const rec::Recommendations r = recommend(machine(16 * kGiB, {gpu(hw::GpuVendor::Nvidia, 8 * kGiB, 0)}));
    const json::Json j = rec::to_json(r);
    EXPECT_EQ(keys(j),
              (std::vector<std::string>{"mode", "computeClass", "budgetGb", "ramBudgetGb", "gpuCount", "multiGpu",
                                        "vramInUseGb", "defaultCtx", "best", "alternates", "byRole", "fits", "notes"}));
    EXPECT_EQ(keys(j["best"]), (std::vector<std::string>{"entryId", "name", "family", "paramsB", "roles", "quality",
                                                         "blurb", "quant", "fileGb", "estMemGb", "headroomGb",
                                                         "headroomPct", "fitMode", "gpuOffloadPct", "maxCtx", "note"}));
    EXPECT_EQ(keys(j["fits"][0]),
              (std::vector<std::string>{"entryId", "quant", "fitMode", "estMemGb", "gpuOffloadPct", "maxCtx"}));
    EXPECT_EQ(keys(j["byRole"][0]), (std::vector<std::string>{"role", "pick"}));
    EXPECT_EQ(j["computeClass"], "cpuOnly");
    EXPECT_EQ(j["defaultCtx"], 8192);
    EXPECT_EQ(j["gpuCount"], 1);
    EXPECT_EQ(j["multiGpu"], false);
    // 95% of 8 GiB with nothing in use. At this size the catalog gives both partial offloads and
    // verdicts without a percentage, which the searches further down rely on.
    EXPECT_NEAR(j["budgetGb"].get<double>(), 7.6, 1e-12);

    // Every verdict of the built-in catalog on this machine (7.6 GB on the GPU, 8 GiB of RAM).
    std::string fits;
    for (const auto& f : j["fits"]) fits += json::dump_compact(f) + "\n";
    // The stored file holds one compact object per line, in the order of the fits and with a final
    // newline, and is compared byte for byte. A change to the catalog, the verdict rules or the
    // number format needs a matching change there.
    EXPECT_EQ(fits, read_text(fs::path(QUOR_TEST_DATA_DIR) / "models" / "fits_8gib_nvidia.jsonl"));

    // A partial offload carries its percentage, and the pick's note says so.
    const std::string compact = json::dump_compact(j);
    EXPECT_NE(compact.find(R"("fitMode":"partialOffload","gpuOffloadPct":)"), std::string::npos);
    EXPECT_NE(compact.find(R"("gpuOffloadPct":null)"), std::string::npos);

    rec::Pick p;
    // JSON has no form for NaN or infinity, so both must come out as null and keep the reply
    // parseable.
    p.est_mem_gb = std::nan("");
    p.headroom_gb = -INFINITY;
    const std::string pj = json::dump_compact(rec::to_json(p));
    EXPECT_NE(pj.find(R"("estMemGb":null,"headroomGb":null,)"), std::string::npos) << pj;
}
