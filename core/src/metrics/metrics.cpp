#include "metrics/metrics.hpp"

#include <algorithm>
#include <cmath>

#include "common/text.hpp"
#include "common/time.hpp"
#include "hardware/hardware.hpp"
#include "platform/fs.hpp"
#include "platform/sysinfo.hpp"
#include "shell/log.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib::metrics {

namespace {

template <class F>
auto optional_of(const json::Object& o, const char* key, F read)
    -> std::optional<decltype(read(std::declval<json::Value>()))> {
    auto v = o.get(key);
    if (!v || v->is_null()) return std::nullopt;
    return read(*v);
}

HwKey read_hw(const json::Value& v) {
    json::Object o = v.as_object("struct HwKey");
    HwKey hw;
    hw.gpu = optional_of(o, "gpu", [](const json::Value& x) { return x.as_string(); });
    hw.vram_gb = optional_of(o, "vramGb", [](const json::Value& x) { return x.as_f64(); });
    hw.driver = optional_of(o, "driver", [](const json::Value& x) { return x.as_string(); });
    hw.cpu = o.required("cpu").as_string();
    hw.ram_gb = o.required("ramGb").as_f64();
    hw.os = o.required("os").as_string();
    return hw;
}

// Sorts object keys by name, all the way down.
json::Json sorted_keys(const json::Json& j) {
    if (j.is_object()) {
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        json::Json out = json::Json::object();
        for (const auto& k : keys) out[k] = sorted_keys(j.at(k));
        return out;
    }
    if (j.is_array()) {
        json::Json out = json::Json::array();
        for (const auto& e : j) out.push_back(sorted_keys(e));
        return out;
    }
    return j;
}

constexpr const char* kLlamaBuild = "b9902";
constexpr const char* kAppVersion = "0.1.5";

}  // namespace

json::Json to_json(const MetricsSettings& s) {
    json::Json j = json::Json::object();
    j["schema"] = s.schema;
    j["share"] = s.share;
    return j;
}

MetricsSettings read_settings(const json::Value& v) {
    json::Object o = v.as_object("struct MetricsSettings");
    MetricsSettings s;
    if (auto x = o.get("schema")) s.schema = x->as<std::uint32_t>();
    if (auto x = o.get("share")) s.share = x->as_bool();
    return s;
}

json::Json to_json(const HwKey& hw) {
    json::Json j = json::Json::object();
    j["gpu"] = json::opt(hw.gpu);
    j["vramGb"] = json::opt(hw.vram_gb);
    j["driver"] = json::opt(hw.driver);
    j["cpu"] = hw.cpu;
    j["ramGb"] = hw.ram_gb;
    j["os"] = hw.os;
    return j;
}

json::Json to_json(const MetricsRecord& r) {
    json::Json j = json::Json::object();
    j["schema"] = r.schema;
    j["ts"] = r.ts;
    j["event"] = r.event;
    j["hw"] = to_json(r.hw);
    j["llamaBuild"] = r.llama_build;
    j["appVersion"] = r.app_version;
    j["modelSha"] = r.model_sha;
    j["ctx"] = r.ctx;
    j["gpuActive"] = r.gpu_active;
    j["ttftMs"] = json::opt(r.ttft_ms);
    j["promptN"] = json::opt(r.prompt_n);
    j["promptPerSecond"] = json::opt(r.prompt_per_second);
    j["predictedN"] = json::opt(r.predicted_n);
    j["predictedPerSecond"] = json::opt(r.predicted_per_second);
    j["vramAtLoadBytes"] = json::opt(r.vram_at_load_bytes);
    j["errorKind"] = json::opt(r.error_kind);
    return j;
}

json::Json to_json(const std::vector<MetricsRecord>& records) {
    json::Json arr = json::Json::array();
    for (const auto& r : records) arr.push_back(to_json(r));
    return arr;
}

MetricsRecord read_record(const json::Value& v) {
    json::Object o = v.as_object("struct MetricsRecord");
    MetricsRecord r;
    r.schema = o.required("schema").as<std::uint32_t>();
    r.ts = o.required("ts").as_string();
    r.event = o.required("event").as_string();
    r.hw = read_hw(o.required("hw"));
    r.llama_build = o.required("llamaBuild").as_string();
    r.app_version = o.required("appVersion").as_string();
    r.model_sha = o.required("modelSha").as_string();
    r.ctx = o.required("ctx").as<std::uint32_t>();
    r.gpu_active = o.required("gpuActive").as_bool();
    r.ttft_ms = optional_of(o, "ttftMs", [](const json::Value& x) { return x.as<std::uint64_t>(); });
    r.prompt_n = optional_of(o, "promptN", [](const json::Value& x) { return x.as<std::uint32_t>(); });
    r.prompt_per_second = optional_of(o, "promptPerSecond", [](const json::Value& x) { return x.as_f64(); });
    r.predicted_n = optional_of(o, "predictedN", [](const json::Value& x) { return x.as<std::uint32_t>(); });
    r.predicted_per_second = optional_of(o, "predictedPerSecond", [](const json::Value& x) { return x.as_f64(); });
    r.vram_at_load_bytes =
        optional_of(o, "vramAtLoadBytes", [](const json::Value& x) { return x.as<std::uint64_t>(); });
    r.error_kind = optional_of(o, "errorKind", [](const json::Value& x) { return x.as_string(); });
    return r;
}

double gib_one_decimal(std::uint64_t bytes) {
    double gib = static_cast<double>(bytes) / 1073741824.0;
    return std::round(gib * 10.0) / 10.0;
}

Result<fs::path> metrics_dir(const fs::path& root) {
    fs::path dir = root / "metrics";
    QUOR_TRY_STATUS(platform::create_dir_all(dir));
    return dir;
}

MetricsSettings load_settings(const fs::path& root) {
    auto dir = metrics_dir(root);
    if (!dir.ok()) return {};
    return workspaces::read_record_file<MetricsSettings>(*dir / "settings.json", read_settings).value;
}

Result<MetricsSettings> set_share(const fs::path& root, bool share) {
    QUOR_TRY(fs::path dir, metrics_dir(root));
    MetricsSettings s{1, share};
    // A settings file there that cannot be read is set aside first ("settings.corrupt", ...).
    QUOR_TRY_STATUS(workspaces::replace_record_file(dir / "settings.json", read_settings, json::dump_pretty(to_json(s)),
                                                    "metrics"));
    log::info("metrics", "share set to {}", share ? "true" : "false");
    return s;
}

HwKey hw_key() {
    HwKey hw;
    auto gpus = hardware::detect_gpus();
    if (!gpus.empty()) {
        const auto& g = gpus.front();
        hw.gpu = g.name;
        if (g.vram_total_bytes) hw.vram_gb = gib_one_decimal(*g.vram_total_bytes);
        hw.driver = g.driver_version;
    }
    hw.cpu = hardware::cpu_brand({}).value_or("");
    hw.ram_gb = gib_one_decimal(platform::total_memory_bytes());
    std::string type = "Linux";
    std::string version;
    if (auto os = platform::os_name()) {
        type = text::sanitize_utf8(os->type);
        version = text::sanitize_utf8(os->release);
    }
    hw.os = type + " " + version;
    return hw;
}

void append_record(const fs::path& root, const MetricsRecord& record) {
    std::string line = json::dump_compact(to_json(record)) + "\n";
    auto dir = metrics_dir(root);
    Status st = dir.ok() ? platform::append_text(*dir / "local.jsonl", line) : Status(dir.error());
    if (!st.ok()) log::warn("metrics", "journal append failed: {}", st.error().to_string());
}

std::vector<MetricsRecord> parse_journal(std::string_view text) {
    std::vector<MetricsRecord> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto r = json::decode_text(line, read_record);
        if (r.ok()) out.push_back(std::move(r).value());
    }
    return out;
}

Result<std::vector<MetricsRecord>> history(const fs::path& root, std::uint64_t limit) {
    QUOR_TRY(fs::path dir, metrics_dir(root));
    auto read = platform::read_file(dir / "local.jsonl");
    if (!read.ok() && read.error().is_not_found()) return std::vector<MetricsRecord>{};
    QUOR_TRY(std::string text, std::move(read));
    if (!text::is_valid_utf8(text)) return error::IoError::custom("stream did not contain valid UTF-8");
    auto records = parse_journal(text);
    std::reverse(records.begin(), records.end());
    if (records.size() > limit) records.resize(static_cast<std::size_t>(limit));
    return records;
}

Result<json::Json> sample_payload(const fs::path& root) {
    QUOR_TRY(auto newest, history(root, 1));
    MetricsRecord r;
    if (!newest.empty()) {
        r = newest.front();
    } else {
        r.schema = 1;
        r.ts = time::now_rfc3339();
        r.event = "generation";
        r.hw = hw_key();
        r.llama_build = kLlamaBuild;
        r.app_version = kAppVersion;
        r.model_sha = "example";
        r.ctx = 8192;
        r.gpu_active = true;
        r.ttft_ms = 412;
        r.prompt_n = 58;
        r.prompt_per_second = 812.4;
        r.predicted_n = 256;
        r.predicted_per_second = 43.7;
        r.vram_at_load_bytes = 21474836480ULL;
    }
    json::Json j = to_json(r);
    j["ts"] = text::take_chars(r.ts, 10);
    return sorted_keys(j);
}

}  // namespace quor_lib::metrics
