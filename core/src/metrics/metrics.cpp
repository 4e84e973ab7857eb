/*
 * Turns finished and failed generations into journal lines, reads them back, and keeps the share
 * setting beside them. A write goes from record_generation or record_failure through a record
 * builder and to_json to append_record, which adds one line to local.jsonl. A read takes lines
 * from the end of that file through decode_line and read_record into history, and sample_payload
 * asks history for one record. No state is held in memory between calls: each works out its
 * directory from the root through metrics_dir. The files are the only link, so the key names in
 * to_json and in the readers must change together.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <cmath>

#include "common/text.hpp"
#include "common/time.hpp"
#include "common/version.hpp"
#include "hardware/hardware.hpp"
#include "platform/fs.hpp"
#include "shell/log.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib::metrics {

namespace {

// A missing key and an explicit null both give nullopt, so an absent figure reads the same in
// either form. A value that is present but of the wrong type is not treated as absent: the failure
// of `read` passes through to the caller. The result type is taken from what `read` returns, so
// each field's lambda decides it.
template <class F>
auto optional_of(const json::Object& o, const char* key, F read)
    -> std::optional<decltype(read(std::declval<json::Value>()))> {
    auto v = o.get(key);
    if (!v || v->is_null()) return std::nullopt;
    return read(*v);
}

// The three GPU fields may be absent, as on a machine where no GPU was found; cpu, ramGb and os
// may not. A failure here is not caught by read_record, so one bad machine key costs the whole
// journal line.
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
        // Byte order of the names, so upper case sorts before lower case: "errorKind" comes before
        // "event", and "predictedN" before "predictedPerSecond".
        std::sort(keys.begin(), keys.end());
        json::Json out = json::Json::object();
        // The value is sorted before it is stored, so a nested object such as "hw" has its own
        // keys in order too.
        for (const auto& k : keys) out[k] = sorted_keys(j.at(k));
        return out;
    }
    if (j.is_array()) {
        json::Json out = json::Json::array();
        // Array elements keep their places, since their order carries meaning; only the objects
        // inside them are sorted.
        for (const auto& e : j) out.push_back(sorted_keys(e));
        return out;
    }
    return j;
}

}  // namespace

json::Json to_json(const MetricsSettings& s) {
    json::Json j = json::Json::object();
    j["schema"] = s.schema;
    j["share"] = s.share;
    return j;
}

// Both keys may be missing and then keep the member defaults, so {} reads as schema 1 with share
// false. This does not go through optional_of: a key that is present with null is handed to the
// typed read and not taken as missing.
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

// The strings here are the stored format of the journal, and read_record looks up the same ones. A
// renamed key makes lines already on disk unreadable if it is a required one, and silently loses
// its figure if it is optional.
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

// The first required key that is missing or of the wrong type throws, and decode_line then drops
// the line. A field added later therefore belongs under optional_of, or every line written before
// it would stop being read. The schema number is read but not compared with anything here.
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
    // From here on the fields are optional because the two kinds of record fill different ones: a
    // failure has no figures and a generation has no errorKind.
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
    // Divides by 2^30. For example 8585740288 bytes are 7.996 GiB; times ten that is 79.96, which
    // rounds to 80 and gives 8.0.
    double gib = static_cast<double>(bytes) / 1073741824.0;
    return std::round(gib * 10.0) / 10.0;
}

// Readers come through here as well as writers, so merely loading the settings or asking for the
// history creates the directory.
Result<fs::path> metrics_dir(const fs::path& root) {
    fs::path dir = root / "metrics";
    QUOR_TRY_STATUS(platform::create_dir_all(dir));
    return dir;
}

MetricsSettings load_settings(const fs::path& root) {
    auto dir = metrics_dir(root);
    // A directory that cannot be made gives the default settings, with share false, so trouble
    // with the disk never reads as consent to share.
    if (!dir.ok()) return {};
    // Only the value is taken from the result, so a caller cannot tell a stored false from a
    // default one.
    return workspaces::read_record_file<MetricsSettings>(*dir / "settings.json", read_settings,
                                                         workspaces::kMaxSettingsFileBytes)
        .value;
}

Result<MetricsSettings> set_share(const fs::path& root, bool share) {
    QUOR_TRY(fs::path dir, metrics_dir(root));
    // The members are filled in declaration order, schema then share. The old file's contents are
    // not merged in: the new document holds these two keys only.
    MetricsSettings s{1, share};
    // A settings file there that cannot be read is set aside first ("settings.corrupt", ...).
    QUOR_TRY_STATUS(workspaces::replace_record_file(dir / "settings.json", read_settings,
                                                    workspaces::kMaxSettingsFileBytes, json::dump_pretty(to_json(s)),
                                                    "metrics"));
    // Reached only after the file has been replaced; a failure returns above, so the log never
    // reports a setting that was not stored.
    log::info("metrics", "share set to {}", share ? "true" : "false");
    return s;
}

// Works from the values given and probes nothing itself; hw_key supplies those of the running
// machine.
HwKey hw_key_of(const std::vector<hardware::GpuInfo>& gpus, const std::optional<std::string>& cpu_brand,
                std::uint64_t total_memory_bytes, const hardware::OsIdentity& os) {
    HwKey hw;
    if (!gpus.empty()) {
        const auto& g = gpus.front();
        hw.gpu = g.name;
        // An unknown memory size leaves vram_gb empty instead of 0, so a known GPU with unknown
        // memory can be told from one that reports none.
        if (g.vram_total_bytes) hw.vram_gb = gib_one_decimal(*g.vram_total_bytes);
        hw.driver = g.driver_version;
    }
    // The text is made valid UTF-8 before it is trimmed and stored, because it later becomes a
    // JSON string.
    hw.cpu = cpu_brand ? text::trim(text::sanitize_utf8(*cpu_brand)) : "";
    hw.ram_gb = gib_one_decimal(total_memory_bytes);
    // The space is added even when there is no version, so an OS with neither figure known gives
    // "Linux " with a trailing blank.
    hw.os = text::sanitize_utf8(os.name.value_or("Linux")) + " " + text::sanitize_utf8(os.version.value_or(""));
    return hw;
}

HwKey hw_key() {
    const hardware::LinuxSources src;
    // Held in a local because it is both tested and read below. An unknown total counts as 0
    // bytes, which gives a ram_gb of 0.0 and not an error.
    const auto memory = hardware::memory_figures(src);
    return hw_key_of(hardware::detect_gpus(src), hardware::cpu_brand(src), memory ? memory->total_bytes : 0,
                     hardware::os_identity(src));
}

namespace {

// Sets what both kinds of record share. Everything else keeps its default until the caller fills
// it: ctx 0, gpu_active false and the optional figures empty.
MetricsRecord record_base(std::string ts, const char* event, HwKey hw, const std::string& model_sha) {
    MetricsRecord r;
    r.schema = 1;
    r.ts = std::move(ts);
    r.event = event;
    r.hw = std::move(hw);
    // Build and version are constants of the running program, so each record names the program
    // that wrote it, even in a journal that spans several updates.
    r.llama_build = kLlamaBuild;
    r.app_version = kPackageVersion;
    r.model_sha = model_sha;
    return r;
}

}  // namespace

// The five figures are set even when they are zero, so a generation with no predicted tokens
// stores 0, while a failure record leaves the field empty. Only the VRAM figure can still be
// absent here.
MetricsRecord generation_record(std::string ts, HwKey hw, const std::string& model_sha, const GenStats& stats,
                                std::optional<std::uint64_t> vram_at_load_bytes, std::uint32_t ctx) {
    MetricsRecord r = record_base(std::move(ts), "generation", std::move(hw), model_sha);
    r.ctx = ctx;
    r.gpu_active = stats.gpu_active;
    r.ttft_ms = stats.ttft_ms;
    r.prompt_n = stats.prompt_n;
    r.prompt_per_second = stats.prompt_per_second;
    r.predicted_n = stats.predicted_n;
    r.predicted_per_second = stats.predicted_per_second;
    r.vram_at_load_bytes = vram_at_load_bytes;
    return r;
}

MetricsRecord failure_record(std::string ts, HwKey hw, const std::string& model_sha, std::string_view error_text) {
    MetricsRecord r = record_base(std::move(ts), "failure", std::move(hw), model_sha);
    // Cleaned before it is cut, so that the count runs over valid characters. The limit is in
    // characters, not bytes: 120 two-byte letters are kept whole and take 240 bytes.
    r.error_kind = text::take_chars(text::sanitize_utf8(error_text), 120);
    return r;
}

// The timestamp is taken when this is called and not when the generation began. The machine is
// probed again for each record, on the calling thread, so the call costs more than the append
// alone.
void record_generation(const fs::path& root, const std::string& model_sha, const GenStats& stats,
                       std::optional<std::uint64_t> vram_at_load_bytes, std::uint32_t ctx) {
    append_record(root, generation_record(time::now_rfc3339(), hw_key(), model_sha, stats, vram_at_load_bytes, ctx));
}

// The error text goes in whole and failure_record shortens it. The record says gpu_active false
// whatever the model was running on, since that field is left at its default.
void record_failure(const fs::path& root, const std::string& model_sha, const std::string& error_text) {
    append_record(root, failure_record(time::now_rfc3339(), hw_key(), model_sha, error_text));
}

void append_record(const fs::path& root, const MetricsRecord& record) {
    // The line feed is part of the same string so that record and terminator go out in one append;
    // written apart, another thread's line could land between them. JSON escapes line breaks
    // inside strings, so a record with a multi-line error text still takes one line.
    std::string line = json::dump_compact(to_json(record)) + "\n";
    auto dir = metrics_dir(root);
    // A failure to make the directory and a failure to append end up in the same status, so either
    // gives one warning and the generation that called goes on.
    Status st = dir.ok() ? platform::append_text(*dir / "local.jsonl", line) : Status(dir.error());
    if (!st.ok()) log::warn("metrics", "journal append failed: {}", st.error().to_string());
}

namespace {

// One journal line (without its line feed) as a record; none for a line that is not one.
std::optional<MetricsRecord> decode_line(std::string_view line) {
    // At most one carriage return is dropped, which lets a journal with CR LF line ends be read.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto r = json::decode_text(line, read_record);
    // The reason is discarded here; history counts such lines, and parse_journal passes over them.
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

}  // namespace

// For the text "a\nb" the first pass takes "a" and moves start to 2; the second finds no line
// feed, takes "b" and ends. A final line feed leaves start at the end of the text, so no empty
// line follows it.
std::vector<MetricsRecord> parse_journal(std::string_view text) {
    std::vector<MetricsRecord> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // The missing line feed needs its own case: npos + 1 wraps to 0, which would start again
        // at the first line and never end.
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        if (auto r = decode_line(line)) out.push_back(std::move(*r));
    }
    return out;
}

Result<std::vector<MetricsRecord>> history(const fs::path& root, std::uint64_t limit) {
    QUOR_TRY(fs::path dir, metrics_dir(root));
    std::vector<MetricsRecord> records;
    // The callback below tests the limit after it has added a record, so without this a limit of 0
    // would return one. The directory has already been created by then.
    if (limit == 0) return records;
    const fs::path journal = dir / "local.jsonl";
    std::uint64_t skipped = 0;
    std::uint64_t too_long = 0;
    std::uint64_t longest = 0;
    // The callbacks return true to go on and false to stop. With lines A, B, a broken one and C,
    // and a limit of 2, C is added, the broken line is counted, B is added and the read stops, so
    // A is never looked at and the result is C, B.
    Status read = platform::read_lines_backwards(
        journal,
        [&](std::string_view line) {
            if (auto r = decode_line(line)) {
                records.push_back(std::move(*r));
                return records.size() < limit;
            }
            // Only lines met before the limit is reached are counted, so the warning speaks of the
            // part that was read and not of the whole journal.
            if (line != "" && line != "\r") ++skipped;
            return true;
        },
        kMaxJournalBytes, kMaxJournalLineBytes,
        [&](std::uint64_t length) {
            // An over-long line comes as a length without its text. It does not use up the limit,
            // and the read goes on to the line before it.
            ++too_long;
            longest = std::max(longest, length);
            return true;
        });
    if (!read.ok()) {
        // A journal that does not exist yet is the normal state before the first record. Any other
        // failure returns the error and drops the records gathered up to then.
        if (read.error().is_not_found()) return std::vector<MetricsRecord>{};
        return std::move(read).error();
    }
    // Warned once per call and after the read, so a journal with many broken lines does not fill
    // the log.
    if (skipped > 0) {
        log::warn("metrics", "journal {}: skipped {} line(s) that are not records", journal.string(), skipped);
    }
    if (too_long > 0) {
        log::warn("metrics", "journal {}: skipped {} line(s) longer than {} bytes (the longest {} bytes)",
                  journal.string(), too_long, kMaxJournalLineBytes, longest);
    }
    return records;
}

Result<json::Json> sample_payload(const fs::path& root) {
    // An error reading the journal goes to the caller; the built-in example stands in only for a
    // journal without records. The newest record may be a failure, and then that is what is shown.
    QUOR_TRY(auto newest, history(root, 1));
    MetricsRecord r;
    if (!newest.empty()) {
        r = newest.front();
    } else {
        GenStats example;
        example.ttft_ms = 412;
        example.prompt_n = 58;
        example.prompt_per_second = 812.4;
        example.predicted_n = 256;
        example.predicted_per_second = 43.7;
        example.gpu_active = true;
        // Only the figures and the model are invented: the time and the machine are real, so the
        // example still shows what this machine would record. 21474836480 bytes are exactly 20
        // GiB.
        r = generation_record(time::now_rfc3339(), hw_key(), "example", example, 21474836480ULL, 8192);
    }
    json::Json j = to_json(r);
    // An RFC 3339 time begins with yyyy-mm-dd, which is ten characters, so the time of day and the
    // zone fall away. The change is made on the JSON copy; the journal keeps the full time.
    j["ts"] = text::take_chars(r.ts, 10);
    return sorted_keys(j);
}

}  // namespace quor_lib::metrics
