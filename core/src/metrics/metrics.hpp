// The local performance journal ("metrics/local.jsonl") and its settings file
// ("metrics/settings.json"): readers, the share setting, and the sample record the page shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"

namespace quor_lib::metrics {

namespace fs = std::filesystem;

struct MetricsSettings {
    std::uint32_t schema = 1;
    bool share = false;
};
json::Json to_json(const MetricsSettings& s);
MetricsSettings read_settings(const json::Value& v);  // throws json::DecodeError

// The machine a record was made on.
struct HwKey {
    std::optional<std::string> gpu;
    std::optional<double> vram_gb;
    std::optional<std::string> driver;
    std::string cpu;
    double ram_gb = 0;
    std::string os;
};

struct MetricsRecord {
    std::uint32_t schema = 1;
    std::string ts;
    std::string event;  // "generation" or "failure"
    HwKey hw;
    std::string llama_build;
    std::string app_version;
    std::string model_sha;
    std::uint32_t ctx = 0;
    bool gpu_active = false;
    std::optional<std::uint64_t> ttft_ms;
    std::optional<std::uint32_t> prompt_n;
    std::optional<double> prompt_per_second;
    std::optional<std::uint32_t> predicted_n;
    std::optional<double> predicted_per_second;
    std::optional<std::uint64_t> vram_at_load_bytes;
    std::optional<std::string> error_kind;
};
json::Json to_json(const HwKey& hw);
json::Json to_json(const MetricsRecord& r);
json::Json to_json(const std::vector<MetricsRecord>& records);
MetricsRecord read_record(const json::Value& v);  // throws json::DecodeError

// GiB rounded to one decimal, halves away from zero.
double gib_one_decimal(std::uint64_t bytes);

// The functions below take the data root.

// "metrics" under the data root, created when missing.
Result<fs::path> metrics_dir(const fs::path& root);
// The stored settings; defaults {1, false} for anything missing or unreadable. Never fails.
MetricsSettings load_settings(const fs::path& root);
// Writes {1, share}; a settings file that cannot be read is first set aside
// ("settings.corrupt", or the next free "settings.corrupt.{n}") so that it is not lost.
Result<MetricsSettings> set_share(const fs::path& root, bool share);
// This machine's key, probed anew.
HwKey hw_key();
// Appends one compact line; failures are only logged.
void append_record(const fs::path& root, const MetricsRecord& record);
// At most `limit` records, newest first; a missing journal gives an empty list.
Result<std::vector<MetricsRecord>> history(const fs::path& root, std::uint64_t limit);
// The records of a journal text in file order; lines that do not decode are skipped.
std::vector<MetricsRecord> parse_journal(std::string_view text);
// The newest record (or a built-in example) with "ts" cut to the date and keys sorted by name.
Result<json::Json> sample_payload(const fs::path& root);

}  // namespace quor_lib::metrics
