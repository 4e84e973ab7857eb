/*
 * Answers commands by calling the service of each area and turning its result into JSON. The
 * bodies are thin: a service error is passed on unchanged, and success goes through as_json,
 * as_null or as_text where the service does not already give an answer that fits. Bodies that need
 * the data root or an index connection get it first, and a failure there ends the command unless
 * defaults can stand in. Downloads and replies are cancelled through Ops by an id made of a prefix
 * and a key, so the prefix must match the one the operation was begun under.
 */
#include "lib/commands.hpp"

#include "benchmark/benchmark.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "lib/long_task.hpp"
#include "metrics/metrics.hpp"
#include "platform/process.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib {

namespace {

// The to_json used here is found at instantiation through argument-dependent lookup, so a new
// result type needs its to_json in its own namespace or in that of its template arguments.
template <class T>
Result<json::Json> as_json(Result<T> r) {
    if (!r.ok()) return std::move(r).error();
    return json::Json(to_json(r.value()));
}

// For services that succeed without a value: the page gets JSON null, which it can tell from an
// error.
Result<json::Json> as_null(Status s) {
    if (!s.ok()) return std::move(s).error();
    return json::Json(nullptr);
}

Result<json::Json> as_text(Result<std::string> r) {
    if (!r.ok()) return std::move(r).error();
    return json::Json(std::move(r).value());
}

// Stops the engine and tells the page it stopped.
void stop_and_report(const AppHandle& app, runtime::Llm& llm) {
    // Stopping comes first so that the status sent with the event is read after the stop.
    runtime::stop(llm);
    runtime::emit_server_event(app, runtime::status(llm));
}

}  // namespace

// ---- model library ----

Result<json::Json> get_model_catalog() { return models::catalog(); }

Result<json::Json> get_recommendations(const hardware::HardwareReport& report) {
    return models::recommend::recommend_models(report);
}

Result<json::Json> list_library(const AppHandle& app) {
    using downloads::to_json;
    return as_json(downloads::list_library(app));
}

Result<json::Json> start_download(const AppHandle& app, const std::string& entry_id, const std::string& quant) {
    return as_null(downloads::start(app, entry_id, quant));
}

// The answer is null whatever cancel finds, so it does not tell the page whether a download was
// running under that digest.
Result<json::Json> cancel_download(ops::Ops& ops, const std::string& sha256) {
    // Downloads run under the lower-case digest; any other text is looked up as sent.
    ops.cancel("dl:" + ids::normalise_sha256(sha256));
    return json::Json(nullptr);
}

Result<json::Json> delete_model(const AppHandle& app, const std::string& sha256) {
    using downloads::to_json;
    return as_json(downloads::delete_model(app, sha256));
}

Result<json::Json> get_ollama_status() { return downloads::ollama::to_json(downloads::ollama::status()); }

// ---- engine ----

Result<json::Json> stop_engine(const AppHandle& app, runtime::Llm& llm) {
    stop_and_report(app, llm);
    return json::Json(nullptr);
}

Result<json::Json> get_api_info(const AppHandle&, runtime::Llm& llm) {
    return runtime::to_json(runtime::api_info(llm));
}

// ---- conversations ----

Result<json::Json> list_conversations(const AppHandle& app, const std::string& workspace_id) {
    return chat::list(app, workspace_id);
}

Result<json::Json> get_conversation(const AppHandle& app, const std::string& workspace_id,
                                    const std::string& conversation_id) {
    return chat::get(app, workspace_id, conversation_id);
}

Result<json::Json> delete_conversation(const AppHandle& app, const std::string& workspace_id,
                                       const std::string& conversation_id) {
    return chat::delete_(app, workspace_id, conversation_id);
}

Result<json::Json> rename_conversation(const AppHandle& app, const std::string& workspace_id,
                                       const std::string& conversation_id, const std::string& title) {
    return chat::rename(app, workspace_id, conversation_id, title);
}

Result<json::Json> export_conversation(const AppHandle& app, const std::string& workspace_id,
                                       const std::string& conversation_id, const std::string& format,
                                       const std::string& dest) {
    return as_null(chat::export_(app, workspace_id, conversation_id, format, dest));
}

Result<json::Json> fork_conversation(const AppHandle& app, const std::string& workspace_id,
                                     const std::string& conversation_id, std::uint64_t upto) {
    return as_text(chat::fork(app, workspace_id, conversation_id, upto));
}

Result<json::Json> cancel_generation(ops::Ops& ops, const std::string& conversation_id) {
    // A generation is keyed by its conversation: for conversation c1 the id is gen:c1, so the page
    // needs no operation id to stop a reply.
    ops.cancel("gen:" + conversation_id);
    return json::Json(nullptr);
}

// ---- operations ----

Result<json::Json> list_operations(ops::Ops& ops) { return ops::to_json(ops.snapshot()); }

Result<json::Json> cancel_operation(const AppHandle& app, ops::Ops& ops, runtime::Llm& llm, const std::string& id) {
    // An engine operation is ended by stopping the engine itself and emitting its status; an id of
    // any other kind is only asked to cancel through Ops. The answer is null in both cases.
    if (ops.kind_of(id) == ops::OpKind::Engine) {
        stop_and_report(app, llm);
    } else {
        ops.cancel(id);
    }
    return json::Json(nullptr);
}

Result<json::Json> dismiss_operation(const AppHandle& app, ops::Ops& ops, const std::string& id) {
    ops.dismiss(app, id);
    return json::Json(nullptr);
}

Result<json::Json> retry_operation(const AppHandle& app, ops::Ops& ops, const std::string& id) {
    // The download details are fetched while the operation is still listed, hence before dismiss.
    auto retry = ops.retry_of(id);
    if (!retry) return QuorError::chat("this operation has no retry");
    // Dismissed before the new start, so the old entry is not left for the new download to run
    // into. If start then fails, its error is returned with the dismissal already requested.
    ops.dismiss(app, id);
    return as_null(downloads::start(app, retry->entry_id, retry->quant));
}

// ---- documents ----

Result<json::Json> file_list(const AppHandle& app) { return ragstore::files::list(app); }

Result<json::Json> file_remove(const AppHandle& app, const std::string& sha256) {
    return ragstore::files::remove(app, sha256);
}

Result<json::Json> file_reveal(const AppHandle& app, const std::string& sha256) {
    return as_null(ragstore::files::reveal(app, sha256));
}

Result<json::Json> file_index_report(const AppHandle& app, const std::string& sha256) {
    // The connection is opened for this one call. If that fails, its error is the answer and no
    // report is attempted.
    QUOR_TRY(auto conn, ragstore::index::connect_index(app));
    return ragstore::index::file_health(conn, sha256);
}

Result<json::Json> file_set_tier(const AppHandle& app, const std::string& sha256, const std::string& tier) {
    QUOR_TRY(auto conn, ragstore::index::connect_index(app));
    // Only the exact lower-case words pick a tier. Everything else becomes Auto without an error,
    // so "Graph" gives the same result as "auto".
    auto choice = tier == "vector"  ? ragstore::index::TierChoice::Vector
                  : tier == "graph" ? ragstore::index::TierChoice::Graph
                                    : ragstore::index::TierChoice::Auto;
    return as_null(ragstore::index::set_tier_override(app, conn, sha256, choice));
}

// ---- data root, benchmarks, metrics ----

Result<json::Json> get_data_root(const AppHandle& /*app*/) {
    QUOR_TRY(auto root, workspaces::data_root());
    // A Linux path can hold bytes that are not UTF-8, which JSON text must be, so the answered
    // text may differ from the real path.
    return json::Json(text::sanitize_utf8(root.string()));
}

Result<json::Json> reveal_data_root(const AppHandle& /*app*/) {
    QUOR_TRY(auto root, workspaces::data_root());
    // Reaped in the background when it ends; a failure to start it is ignored.
    (void)platform::spawn_detached({"xdg-open", root.string()});
    // Null says that the data root was resolved, not that a window opened.
    return json::Json(nullptr);
}

Result<json::Json> list_benchmarks(const AppHandle& app) { return benchmark::to_json(benchmark::list(app)); }

Result<json::Json> get_metrics_settings(const AppHandle& /*app*/) {
    // Never fails: without a data root the settings are the defaults.
    auto root = workspaces::data_root();
    return metrics::to_json(root.ok() ? metrics::load_settings(*root) : metrics::MetricsSettings{});
}

Result<json::Json> set_metrics_share(const AppHandle& /*app*/, bool share) {
    using metrics::to_json;
    QUOR_TRY(auto root, workspaces::data_root());
    return as_json(metrics::set_share(root, share));
}

Result<json::Json> get_metrics_history(const AppHandle& /*app*/, std::uint64_t limit) {
    using metrics::to_json;
    QUOR_TRY(auto root, workspaces::data_root());
    return as_json(metrics::history(root, limit));
}

Result<json::Json> get_metrics_sample(const AppHandle& /*app*/) {
    QUOR_TRY(auto root, workspaces::data_root());
    return metrics::sample_payload(root);
}

// ---- long-running commands ----

Result<json::Json> detect_hardware() {
    using hardware::to_json;
    return as_json(hardware::detect());
}

Result<json::Json> run_benchmark(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& model_sha,
                                 const std::string& model_name) {
    using benchmark::to_json;
    return as_json(benchmark::run(app, llm, ops, model_sha, model_name));
}

Result<json::Json> import_ollama(const AppHandle& app, ops::Ops& ops) {
    return import_ollama_with(app, ops, downloads::ollama::import);
}

Result<json::Json> import_ollama_with(const AppHandle& app, ops::Ops& ops, const OllamaImportFn& import) {
    // The fixed id allows one import at a time: when begin refuses it, the command answers an
    // error and never starts a second import.
    const std::string id = "import:ollama";
    // The import never reads its token: the operation is not cancellable.
    if (!ops.begin(app, id, ops::OpKind::Import, "Import from Ollama", false, std::nullopt)) {
        return QuorError::download("import already running");
    }
    // run_own_operation is given the id, so it is called only after begin has accepted it. The
    // lambda borrows app and import by reference, and both outlive the call that returns the
    // summary.
    auto summary = commands::run_own_operation(app, ops, id, "import_ollama", [&] { return import(app); });
    if (!summary.ok()) return std::move(summary).error();
    return downloads::ollama::to_json(summary.value());
}

// conversation_id may be absent here, unlike in regenerate_reply and edit_and_resend, which work
// on a conversation that the caller names.
Result<json::Json> chat_send(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& workspace_id,
                             const std::optional<std::string>& conversation_id, const std::string& message) {
    return as_text(chat::send(app, llm, ops, workspace_id, conversation_id, message));
}

Result<json::Json> regenerate_reply(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops,
                                    const std::string& workspace_id, const std::string& conversation_id) {
    return as_text(chat::regenerate(app, llm, ops, workspace_id, conversation_id));
}

Result<json::Json> edit_and_resend(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops,
                                   const std::string& workspace_id, const std::string& conversation_id,
                                   std::uint64_t message_index, const std::string& content) {
    // The index is not compared with the conversation's length at this level; that is left to
    // chat::edit_and_resend.
    return as_text(chat::edit_and_resend(app, llm, ops, workspace_id, conversation_id, message_index, content));
}

Result<json::Json> search_conversations(const AppHandle& app, const std::string& workspace_id,
                                        const std::string& query) {
    return chat::search(app, workspace_id, query);
}

Result<json::Json> index_file(const AppHandle& app, const std::string& sha256) {
    // Like the reindex and graph upgrade commands below, this answers null on success and passes
    // the digest as sent, without the normalising that cancel_download applies.
    return as_null(ragstore::index::run_index(app, sha256));
}

Result<json::Json> reindex_file(const AppHandle& app, const std::string& sha256) {
    return as_null(ragstore::index::reindex(app, sha256));
}

Result<json::Json> upgrade_file_to_graph(const AppHandle& app, const std::string& sha256) {
    return as_null(ragstore::index::upgrade_to_graph(app, sha256));
}

}  // namespace quor_lib
