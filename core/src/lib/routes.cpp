#include "lib/routes.hpp"

#include <unordered_map>

#include "lib/commands.hpp"

namespace quor_lib::commands {

namespace {

// Injected states.
runtime::Llm& llm(const AppHandle& app) { return app.state<runtime::Llm>(); }
ops::Ops& ops_of(const AppHandle& app) { return app.state<ops::Ops>(); }

void add_routes(std::vector<Route>& out) {
    const bool S = false;  // short
    const bool L = true;   // long-running
    std::vector<Route> table = {
        {"detect_hardware", L, [](const AppHandle&, const ArgReader&) { return detect_hardware(); }},
        {"get_model_catalog", S, [](const AppHandle&, const ArgReader&) { return get_model_catalog(); }},
        {"get_recommendations", S,
         [](const AppHandle&, const ArgReader& a) {
             auto report = a.record("report", hardware::read_report);
             return get_recommendations(report);
         }},
        {"list_library", S, [](const AppHandle& app, const ArgReader&) { return list_library(app); }},
        {"start_download", S,
         [](const AppHandle& app, const ArgReader& a) {
             auto entry_id = a.text("entryId");
             auto quant = a.text("quant");
             return start_download(app, entry_id, quant);
         }},
        {"cancel_download", S,
         [](const AppHandle& app, const ArgReader& a) { return cancel_download(ops_of(app), a.sha256("sha256")); }},
        {"delete_model", S,
         [](const AppHandle& app, const ArgReader& a) { return delete_model(app, a.sha256("sha256")); }},
        {"get_ollama_status", S, [](const AppHandle&, const ArgReader&) { return get_ollama_status(); }},
        {"import_ollama", L, [](const AppHandle& app, const ArgReader&) { return import_ollama(app, ops_of(app)); }},
        {"start_engine", L,
         [](const AppHandle& app, const ArgReader& a) {
             auto workspace_id = a.text("workspaceId");
             return start_engine(app, llm(app), workspace_id);
         }},
        {"stop_engine", S, [](const AppHandle& app, const ArgReader&) { return stop_engine(app, llm(app)); }},
        {"get_api_info", S, [](const AppHandle& app, const ArgReader&) { return get_api_info(app, llm(app)); }},
        {"chat_send", L,
         [](const AppHandle& app, const ArgReader& a) {
             auto workspace_id = a.text("workspaceId");
             auto conversation_id = a.opt_text("conversationId");
             auto message = a.text("message");
             return chat_send(app, llm(app), ops_of(app), workspace_id, conversation_id, message);
         }},
        {"regenerate_reply", L,
         [](const AppHandle& app, const ArgReader& a) {
             auto workspace_id = a.text("workspaceId");
             auto conversation_id = a.text("conversationId");
             return regenerate_reply(app, llm(app), ops_of(app), workspace_id, conversation_id);
         }},
        {"edit_and_resend", L,
         [](const AppHandle& app, const ArgReader& a) {
             auto workspace_id = a.text("workspaceId");
             auto conversation_id = a.text("conversationId");
             auto message_index = a.count("messageIndex");
             auto content = a.text("content");
             return edit_and_resend(app, llm(app), ops_of(app), workspace_id, conversation_id, message_index, content);
         }},
        {"search_conversations", L,
         [](const AppHandle& app, const ArgReader& a) {
             auto workspace_id = a.text("workspaceId");
             auto query = a.text("query");
             return search_conversations(app, workspace_id, query);
         }},
        {"list_conversations", S,
         [](const AppHandle& app, const ArgReader& a) { return list_conversations(app, a.text("workspaceId")); }},
        {"get_conversation", S,
         [](const AppHandle& app, const ArgReader& a) {
             auto workspace_id = a.text("workspaceId");
             auto conversation_id = a.text("conversationId");
             return get_conversation(app, workspace_id, conversation_id);
         }},
        {"delete_conversation", S,
         [](const AppHandle& app, const ArgReader& a) {
             auto workspace_id = a.text("workspaceId");
             auto conversation_id = a.text("conversationId");
             return delete_conversation(app, workspace_id, conversation_id);
         }},
        {"rename_conversation", S,
         [](const AppHandle& app, const ArgReader& a) {
             auto workspace_id = a.text("workspaceId");
             auto conversation_id = a.text("conversationId");
             auto title = a.text("title");
             return rename_conversation(app, workspace_id, conversation_id, title);
         }},
        {"export_conversation", S,
         [](const AppHandle& app, const ArgReader& a) {
             auto workspace_id = a.text("workspaceId");
             auto conversation_id = a.text("conversationId");
             auto format = a.text("format");
             auto dest = a.text("dest");
             return export_conversation(app, workspace_id, conversation_id, format, dest);
         }},
        {"fork_conversation", S,
         [](const AppHandle& app, const ArgReader& a) {
             auto workspace_id = a.text("workspaceId");
             auto conversation_id = a.text("conversationId");
             auto upto = a.count("upto");
             return fork_conversation(app, workspace_id, conversation_id, upto);
         }},
        {"cancel_generation", S,
         [](const AppHandle& app, const ArgReader& a) {
             return cancel_generation(ops_of(app), a.text("conversationId"));
         }},
        {"list_operations", S, [](const AppHandle& app, const ArgReader&) { return list_operations(ops_of(app)); }},
        {"cancel_operation", S,
         [](const AppHandle& app, const ArgReader& a) {
             return cancel_operation(app, ops_of(app), llm(app), a.text("id"));
         }},
        {"dismiss_operation", S,
         [](const AppHandle& app, const ArgReader& a) { return dismiss_operation(app, ops_of(app), a.text("id")); }},
        {"retry_operation", S,
         [](const AppHandle& app, const ArgReader& a) { return retry_operation(app, ops_of(app), a.text("id")); }},
        {"file_add", L,
         [](const AppHandle& app, const ArgReader& a) {
             auto path = a.text("path");
             return file_add(app, ops_of(app), path);
         }},
        {"index_file", L, [](const AppHandle& app, const ArgReader& a) { return index_file(app, a.sha256("sha256")); }},
        {"reindex_file", L,
         [](const AppHandle& app, const ArgReader& a) { return reindex_file(app, a.sha256("sha256")); }},
        {"upgrade_file_to_graph", L,
         [](const AppHandle& app, const ArgReader& a) { return upgrade_file_to_graph(app, a.sha256("sha256")); }},
        {"file_list", S, [](const AppHandle& app, const ArgReader&) { return file_list(app); }},
        {"file_remove", S,
         [](const AppHandle& app, const ArgReader& a) { return file_remove(app, a.sha256("sha256")); }},
        {"file_reveal", S,
         [](const AppHandle& app, const ArgReader& a) { return file_reveal(app, a.sha256("sha256")); }},
        {"file_index_report", S,
         [](const AppHandle& app, const ArgReader& a) { return file_index_report(app, a.sha256("sha256")); }},
        {"file_set_tier", S,
         [](const AppHandle& app, const ArgReader& a) {
             auto sha = a.sha256("sha256");
             auto tier = a.text("tier");
             return file_set_tier(app, sha, tier);
         }},
        {"run_benchmark", L,
         [](const AppHandle& app, const ArgReader& a) {
             auto model_sha = a.sha256("modelSha");
             auto model_name = a.text("modelName");
             return run_benchmark(app, llm(app), ops_of(app), model_sha, model_name);
         }},
        {"get_data_root", S, [](const AppHandle& app, const ArgReader&) { return get_data_root(app); }},
        {"reveal_data_root", S, [](const AppHandle& app, const ArgReader&) { return reveal_data_root(app); }},
        {"list_benchmarks", S, [](const AppHandle& app, const ArgReader&) { return list_benchmarks(app); }},
        {"get_metrics_settings", S, [](const AppHandle& app, const ArgReader&) { return get_metrics_settings(app); }},
        {"set_metrics_share", S,
         [](const AppHandle& app, const ArgReader& a) { return set_metrics_share(app, a.boolean("share")); }},
        {"get_metrics_history", S,
         [](const AppHandle& app, const ArgReader& a) { return get_metrics_history(app, a.count("limit")); }},
        {"get_metrics_sample", S, [](const AppHandle& app, const ArgReader&) { return get_metrics_sample(app); }},
    };
    out.insert(out.end(), table.begin(), table.end());
}

}  // namespace

const std::vector<Route>& routes() {
    static const std::vector<Route> all = [] {
        std::vector<Route> out;
        add_local_routes(out);
        add_routes(out);
        return out;
    }();
    return all;
}

const Route* find_route(std::string_view name) {
    static const std::unordered_map<std::string_view, const Route*> by_name = [] {
        std::unordered_map<std::string_view, const Route*> m;
        for (const auto& r : routes()) m.emplace(r.name, &r);
        return m;
    }();
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
}

}  // namespace quor_lib::commands
