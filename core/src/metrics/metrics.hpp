// The local performance journal ("metrics/local.jsonl") and its settings file
// ("metrics/settings.json"): one record per generation and per failed generation, read back
// newest first, the share setting, and the sample record the page shows. Nothing here sends
// anything anywhere. Every function may be called from any thread; no lock is taken (appends
// are whole lines in one append-mode write, a reader skips a line still being written).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "hardware/hardware.hpp"
#include "metrics/gen_stats.hpp"

namespace quor_lib::metrics {

namespace fs = std::filesystem;

// The longest performance journal read.
inline constexpr std::uint64_t kMaxJournalBytes = 1ull << 30;
// The longest journal line read: a record is well under a kilobyte.
inline constexpr std::size_t kMaxJournalLineBytes = 64u << 10;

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

// The key of a machine with these GPUs (the first one counts), CPU brand (trimmed; none: ""),
// total memory and OS ("{name} {version}": "Linux" and "" when unknown).
HwKey hw_key_of(const std::vector<hardware::GpuInfo>& gpus, const std::optional<std::string>& cpu_brand,
                std::uint64_t total_memory_bytes, const hardware::OsIdentity& os);
// This machine's key, probed anew (GPUs, CPU brand, MemTotal, kernel type and os-release's
// VERSION_ID: "Linux 12"). Never fails.
HwKey hw_key();

// The journal record of a generation: the figures of `stats` (contextUsed and cancelled are
// not kept), the VRAM in use at load and the context size as given.
MetricsRecord generation_record(std::string ts, HwKey hw, const std::string& model_sha, const GenStats& stats,
                                std::optional<std::uint64_t> vram_at_load_bytes, std::uint32_t ctx);
// The journal record of a failed generation: errorKind is the first 120 characters (scalar
// values) of the error's display text, ctx 0, no figures.
MetricsRecord failure_record(std::string ts, HwKey hw, const std::string& model_sha, std::string_view error_text);

// The functions below take the data root.

// "metrics" under the data root, created when missing.
Result<fs::path> metrics_dir(const fs::path& root);
// The stored settings; defaults {1, false} for anything missing or unreadable. Never fails.
MetricsSettings load_settings(const fs::path& root);
// Writes {1, share}; a settings file that cannot be read is first set aside
// ("settings.corrupt", or the next free "settings.corrupt.{n}") so that it is not lost.
Result<MetricsSettings> set_share(const fs::path& root, bool share);
// Appends one compact line; failures are only logged.
void append_record(const fs::path& root, const MetricsRecord& record);
// At most `limit` records, newest first; a missing journal gives an empty list. The journal is
// read from its end, only as far as the records wanted, so the cost does not grow with its
// length. Lines that are not records (not JSON, not UTF-8, a line being written) are skipped
// and counted in one warning; blank lines are skipped silently; a line longer than
// kMaxJournalLineBytes is read past without being held and counted in a warning of its own, so
// the memory taken follows the records wanted, not the journal. A journal that is not a regular
// file, or is longer than kMaxJournalBytes, fails with the Io error of platform::read_lines_backwards.
Result<std::vector<MetricsRecord>> history(const fs::path& root, std::uint64_t limit);
// The records of a journal text in file order; lines that do not decode are skipped.
std::vector<MetricsRecord> parse_journal(std::string_view text);
// The newest record (or a built-in example) with "ts" cut to the date and keys sorted by name.
Result<json::Json> sample_payload(const fs::path& root);

// The chat engine's two calls, from its generation threads, with the data root its command
// resolved. They probe this machine and append one record; nothing fails to the caller,
// failures are only logged.

// Journals a generation: now, this machine, the reply's figures.
void record_generation(const fs::path& root, const std::string& model_sha, const GenStats& stats,
                       std::optional<std::uint64_t> vram_at_load_bytes, std::uint32_t ctx);
// Journals a failed generation with the error's display text.
void record_failure(const fs::path& root, const std::string& model_sha, const std::string& error_text);

}  // namespace quor_lib::metrics
