// Services of the model library, inference and chat, document retrieval and system
// monitoring that are not built yet. Each answers an error of its own area saying that it is
// not available yet (the background-thread bodies return at once). This file is the one
// place to replace as those services arrive; their callers need no change beyond the types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "benchmark/benchmark.hpp"
#include "common/json.hpp"
#include "downloads/ollama/ollama.hpp"
#include "error/error.hpp"
#include "ops/ops.hpp"
#include "runtime/llm.hpp"
#include "shell/app.hpp"

namespace quor_lib::hardware {

// The report of detect_hardware, kept as the page sent or received it.
struct HardwareReport {
    json::Json raw;
};
// The argument reader: any JSON object is taken for now.
HardwareReport read_report(const json::Value& v);
json::Json to_json(const HardwareReport& report);

struct GpuInfo {
    std::string name;
    std::optional<std::uint64_t> vram_total_bytes;
    std::optional<std::string> driver_version;
};

Result<HardwareReport> detect();
// The GPU list; empty until GPU probing exists.
std::vector<GpuInfo> detect_gpus();
// The body of the "hw-telemetry" thread; returns at once for now.
void telemetry_loop(AppHandle app);

}  // namespace quor_lib::hardware

namespace quor_lib::models {
Result<json::Json> catalog();
}

namespace quor_lib::models::recommend {
Result<json::Json> recommend_models(const hardware::HardwareReport& report);
}

namespace quor_lib::downloads {

// One installed model; the command layer reads only these two fields.
struct LibraryModel {
    std::string sha256;
    std::string display_name;
    json::Json raw;
};
json::Json to_json(const std::vector<LibraryModel>& models);

Result<std::vector<LibraryModel>> list_library(const AppHandle& app);
Status start(const AppHandle& app, const std::string& entry_id, const std::string& quant);
Result<std::vector<LibraryModel>> delete_model(const AppHandle& app, const std::string& sha256);

}  // namespace quor_lib::downloads

namespace quor_lib::downloads::ollama {
Result<ImportSummary> import(const AppHandle& app);
}

namespace quor_lib::runtime {
Status ensure(const AppHandle& app, Llm& llm, const std::string& sha, const std::string& name);
}

namespace quor_lib::chat {

Result<std::string> send(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& workspace_id,
                         const std::optional<std::string>& conversation_id, const std::string& message);
Result<std::string> regenerate(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& workspace_id,
                               const std::string& conversation_id);
Result<std::string> edit_and_resend(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops,
                                    const std::string& workspace_id, const std::string& conversation_id,
                                    std::uint64_t message_index, const std::string& content);
Result<json::Json> search(const AppHandle& app, const std::string& workspace_id, const std::string& query);
Result<json::Json> list(const AppHandle& app, const std::string& workspace_id);
Result<json::Json> get(const AppHandle& app, const std::string& workspace_id, const std::string& conversation_id);
Result<json::Json> delete_(const AppHandle& app, const std::string& workspace_id, const std::string& conversation_id);
Result<json::Json> rename(const AppHandle& app, const std::string& workspace_id, const std::string& conversation_id,
                          const std::string& title);
Status export_(const AppHandle& app, const std::string& workspace_id, const std::string& conversation_id,
               const std::string& format, const std::string& dest);
Result<std::string> fork(const AppHandle& app, const std::string& workspace_id, const std::string& conversation_id,
                         std::uint64_t upto);

// How many messages a fork up to index `upto` copies: upto + 1, saturating at the largest
// count instead of wrapping to 0.
std::uint64_t fork_message_count(std::uint64_t upto);

}  // namespace quor_lib::chat

namespace quor_lib::ragstore::files {
Result<std::string> add(const AppHandle& app, const std::string& path);
Result<json::Json> list(const AppHandle& app);
Result<json::Json> remove(const AppHandle& app, const std::string& sha256);
Status reveal(const AppHandle& app, const std::string& sha256);
}  // namespace quor_lib::ragstore::files

namespace quor_lib::ragstore::index {

// An open connection to the document index.
struct IndexConnection {};
enum class TierChoice { Auto, Vector, Graph };

Result<IndexConnection> connect_index(const AppHandle& app);
Result<json::Json> file_health(IndexConnection& conn, const std::string& sha256);
Status set_tier_override(const AppHandle& app, IndexConnection& conn, const std::string& sha256, TierChoice tier);
Status run_index(const AppHandle& app, const std::string& sha256);
Status reindex(const AppHandle& app, const std::string& sha256);
Status upgrade_to_graph(const AppHandle& app, const std::string& sha256);
// The index check of the "housekeeping" thread; returns at once for now.
void check_index(const AppHandle& app);

}  // namespace quor_lib::ragstore::index

namespace quor_lib::benchmark {
Result<BenchResult> run(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& model_sha,
                        const std::string& model_name);
}
