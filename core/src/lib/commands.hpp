// The command functions the page reaches through the dispatcher, one per command and named
// like it. Each takes the injected states and the page's arguments (already read) and answers
// the JSON the page receives, or a QuorError.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "downloads/ollama/ollama.hpp"
#include "error/error.hpp"
#include "lib/neighbours.hpp"
#include "ops/ops.hpp"
#include "preferences/preferences.hpp"
#include "runtime/llm.hpp"
#include "shell/app.hpp"
#include "workspaces/store.hpp"

namespace quor_lib {

// Workspaces (each holds WsLock for its whole call).
Result<json::Json> list_workspaces(const AppHandle& app, workspaces::WsLock& lock);
Result<json::Json> create_workspace(const AppHandle& app, workspaces::WsLock& lock, const std::string& name,
                                    const std::string& purpose, std::uint16_t accent_hue, const std::string& glyph,
                                    const std::optional<std::string>& template_id);
Result<json::Json> activate_workspace(const AppHandle& app, workspaces::WsLock& lock, const std::string& id);
Result<json::Json> delete_workspace(const AppHandle& app, workspaces::WsLock& lock, const std::string& id);
Result<json::Json> set_workspace_model(const AppHandle& app, workspaces::WsLock& lock, const std::string& id,
                                       const std::optional<std::string>& sha256);
Result<json::Json> set_workspace_system_prompt(const AppHandle& app, workspaces::WsLock& lock, const std::string& id,
                                               const std::optional<std::string>& prompt);
Result<json::Json> set_workspace_rag(const AppHandle& app, workspaces::WsLock& lock, const std::string& workspace_id,
                                     bool on);
Result<json::Json> workspace_attach_file(const AppHandle& app, workspaces::WsLock& lock,
                                         const std::string& workspace_id, const std::string& sha256);
Result<json::Json> workspace_detach_file(const AppHandle& app, workspaces::WsLock& lock,
                                         const std::string& workspace_id, const std::string& sha256);

// Preferences, walkthrough state, prompt libraries, templates.
Result<json::Json> get_preferences(const AppHandle& app);
Result<json::Json> set_accent(const AppHandle& app, const std::string& accent);
Result<json::Json> set_preferences(const AppHandle& app, const preferences::Preferences& prefs);
Result<json::Json> get_coach_state(const AppHandle& app);
Result<json::Json> coach_mark_seen(const AppHandle& app, const std::string& id);
Result<json::Json> coach_reset(const AppHandle& app);
Result<json::Json> get_curated_prompts();
Result<json::Json> list_user_prompts(const AppHandle& app);
Result<json::Json> save_user_prompt(const AppHandle& app, const std::optional<std::string>& id,
                                    const std::string& title, const std::string& category, const std::string& body);
Result<json::Json> delete_user_prompt(const AppHandle& app, const std::string& id);
Result<json::Json> get_templates();

// Model library.
Result<json::Json> get_model_catalog();
Result<json::Json> get_recommendations(const hardware::HardwareReport& report);
Result<json::Json> list_library(const AppHandle& app);
Result<json::Json> start_download(const AppHandle& app, const std::string& entry_id, const std::string& quant);
Result<json::Json> cancel_download(ops::Ops& ops, const std::string& sha256);
Result<json::Json> delete_model(const AppHandle& app, const std::string& sha256);
Result<json::Json> get_ollama_status();

// Inference engine.
Result<json::Json> stop_engine(const AppHandle& app, runtime::Llm& llm);
Result<json::Json> get_api_info(const AppHandle& app, runtime::Llm& llm);

// Conversations.
Result<json::Json> list_conversations(const AppHandle& app, const std::string& workspace_id);
Result<json::Json> get_conversation(const AppHandle& app, const std::string& workspace_id,
                                    const std::string& conversation_id);
Result<json::Json> delete_conversation(const AppHandle& app, const std::string& workspace_id,
                                       const std::string& conversation_id);
Result<json::Json> rename_conversation(const AppHandle& app, const std::string& workspace_id,
                                       const std::string& conversation_id, const std::string& title);
Result<json::Json> export_conversation(const AppHandle& app, const std::string& workspace_id,
                                       const std::string& conversation_id, const std::string& format,
                                       const std::string& dest);
Result<json::Json> fork_conversation(const AppHandle& app, const std::string& workspace_id,
                                     const std::string& conversation_id, std::uint64_t upto);
Result<json::Json> cancel_generation(ops::Ops& ops, const std::string& conversation_id);

// Operations.
Result<json::Json> list_operations(ops::Ops& ops);
Result<json::Json> cancel_operation(const AppHandle& app, ops::Ops& ops, runtime::Llm& llm, const std::string& id);
Result<json::Json> dismiss_operation(const AppHandle& app, ops::Ops& ops, const std::string& id);
Result<json::Json> retry_operation(const AppHandle& app, ops::Ops& ops, const std::string& id);

// Documents.
Result<json::Json> file_list(const AppHandle& app);
Result<json::Json> file_remove(const AppHandle& app, const std::string& sha256);
Result<json::Json> file_reveal(const AppHandle& app, const std::string& sha256);
Result<json::Json> file_index_report(const AppHandle& app, const std::string& sha256);
Result<json::Json> file_set_tier(const AppHandle& app, const std::string& sha256, const std::string& tier);

// Data root, benchmarks, metrics.
Result<json::Json> get_data_root(const AppHandle& app);
Result<json::Json> reveal_data_root(const AppHandle& app);
Result<json::Json> list_benchmarks(const AppHandle& app);
Result<json::Json> get_metrics_settings(const AppHandle& app);
Result<json::Json> set_metrics_share(const AppHandle& app, bool share);
Result<json::Json> get_metrics_history(const AppHandle& app, std::uint64_t limit);
Result<json::Json> get_metrics_sample(const AppHandle& app);

// Long-running commands (run on the blocking pool by the dispatcher).
Result<json::Json> detect_hardware();
Result<json::Json> start_engine(const AppHandle& app, runtime::Llm& llm, const std::string& workspace_id);
Result<json::Json> run_benchmark(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& model_sha,
                                 const std::string& model_name);
Result<json::Json> import_ollama(const AppHandle& app, ops::Ops& ops);
Result<json::Json> chat_send(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& workspace_id,
                             const std::optional<std::string>& conversation_id, const std::string& message);
Result<json::Json> regenerate_reply(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops,
                                    const std::string& workspace_id, const std::string& conversation_id);
Result<json::Json> edit_and_resend(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops,
                                   const std::string& workspace_id, const std::string& conversation_id,
                                   std::uint64_t message_index, const std::string& content);
Result<json::Json> search_conversations(const AppHandle& app, const std::string& workspace_id,
                                        const std::string& query);
Result<json::Json> file_add(const AppHandle& app, ops::Ops& ops, const std::string& path);
Result<json::Json> index_file(const AppHandle& app, const std::string& sha256);
Result<json::Json> reindex_file(const AppHandle& app, const std::string& sha256);
Result<json::Json> upgrade_file_to_graph(const AppHandle& app, const std::string& sha256);

// The bodies of import_ollama and file_add with their services passed in, so that a service
// that fails unexpectedly can be shown to end the operation the body began.
using OllamaImportFn = std::function<Result<downloads::ollama::ImportSummary>(const AppHandle&)>;
Result<json::Json> import_ollama_with(const AppHandle& app, ops::Ops& ops, const OllamaImportFn& import);
using FileAddFn = std::function<Result<std::string>(const AppHandle&, const std::string& path)>;
Result<json::Json> file_add_with(const AppHandle& app, ops::Ops& ops, const std::string& path, const FileAddFn& add);

}  // namespace quor_lib
