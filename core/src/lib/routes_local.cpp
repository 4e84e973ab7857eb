// Temporary: the local-data commands answer that they are not available until the stores land.
#include "lib/commands.hpp"
#include "lib/routes.hpp"

namespace quor_lib {
Result<json::Json> start_engine(const AppHandle&, runtime::Llm&, const std::string&) {
    return QuorError::workspace("the workspace store is not available yet");
}
Result<json::Json> file_add(const AppHandle&, ops::Ops&, const std::string&) {
    return QuorError::workspace("the workspace store is not available yet");
}
}  // namespace quor_lib

namespace quor_lib::commands {
void add_local_routes(std::vector<Route>& out) {
    for (std::string_view name :
         {"list_workspaces", "create_workspace", "activate_workspace", "delete_workspace", "set_workspace_model",
          "set_workspace_system_prompt", "set_workspace_rag", "workspace_attach_file", "workspace_detach_file",
          "get_preferences", "set_accent", "set_preferences", "get_coach_state", "coach_mark_seen", "coach_reset",
          "get_curated_prompts", "list_user_prompts", "save_user_prompt", "delete_user_prompt", "get_templates"}) {
        out.push_back({name, false, [](const AppHandle&, const ArgReader&) -> Result<json::Json> {
                           return QuorError::workspace("the workspace store is not available yet");
                       }});
    }
}
}  // namespace quor_lib::commands
