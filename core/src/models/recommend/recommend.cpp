#include "models/recommend/recommend.hpp"

#include <cmath>

namespace quor_lib::models::recommend {

namespace {

json::Json number(double v) { return std::isfinite(v) ? json::Json(v) : json::Json(nullptr); }

json::Json roles_json(const std::vector<Role>& roles) {
    json::Json j = json::Json::array();
    for (Role r : roles) j.push_back(to_json(r));
    return j;
}

}  // namespace

const char* fit_mode_text(FitMode mode) {
    switch (mode) {
        case FitMode::GpuFull: return "gpuFull";
        case FitMode::GpuTight: return "gpuTight";
        case FitMode::PartialOffload: return "partialOffload";
        case FitMode::Cpu: return "cpu";
        case FitMode::Exceeds: return "exceeds";
    }
    return "exceeds";
}

json::Json to_json(const Pick& p) {
    json::Json j = json::Json::object();
    j["entryId"] = p.entry_id;
    j["name"] = p.name;
    j["family"] = p.family;
    j["paramsB"] = number(p.params_b);
    j["roles"] = roles_json(p.roles);
    j["quality"] = p.quality;
    j["blurb"] = p.blurb;
    j["quant"] = p.quant;
    j["fileGb"] = number(p.file_gb);
    j["estMemGb"] = number(p.est_mem_gb);
    j["headroomGb"] = number(p.headroom_gb);
    j["headroomPct"] = number(p.headroom_pct);
    j["fitMode"] = fit_mode_text(p.fit_mode);
    j["gpuOffloadPct"] = json::opt(p.gpu_offload_pct);
    j["maxCtx"] = p.max_ctx;
    j["note"] = p.note;
    return j;
}

json::Json to_json(const QuantFit& f) {
    json::Json j = json::Json::object();
    j["entryId"] = f.entry_id;
    j["quant"] = f.quant;
    j["fitMode"] = fit_mode_text(f.fit_mode);
    j["estMemGb"] = number(f.est_mem_gb);
    j["gpuOffloadPct"] = json::opt(f.gpu_offload_pct);
    j["maxCtx"] = f.max_ctx;
    return j;
}

json::Json to_json(const Recommendations& r) {
    json::Json alternates = json::Json::array();
    for (const auto& p : r.alternates) alternates.push_back(to_json(p));
    json::Json by_role = json::Json::array();
    for (const auto& rp : r.by_role) {
        json::Json j = json::Json::object();
        j["role"] = to_json(rp.role);
        j["pick"] = to_json(rp.pick);
        by_role.push_back(std::move(j));
    }
    json::Json fits = json::Json::array();
    for (const auto& f : r.fits) fits.push_back(to_json(f));
    json::Json j = json::Json::object();
    j["mode"] = r.mode;
    j["computeClass"] = hardware::compute_class_text(r.compute_class);
    j["budgetGb"] = number(r.budget_gb);
    j["ramBudgetGb"] = number(r.ram_budget_gb);
    j["gpuCount"] = r.gpu_count;
    j["multiGpu"] = r.multi_gpu;
    j["vramInUseGb"] = number(r.vram_in_use_gb);
    j["defaultCtx"] = r.default_ctx;
    j["best"] = r.best ? to_json(*r.best) : json::Json(nullptr);
    j["alternates"] = std::move(alternates);
    j["byRole"] = std::move(by_role);
    j["fits"] = std::move(fits);
    j["notes"] = r.notes;
    return j;
}

// The rating is not built yet.
Result<Recommendations> recommend_models(const hardware::HardwareReport&) {
    return QuorError::catalog("model recommendation is not available yet");
}

}  // namespace quor_lib::models::recommend
