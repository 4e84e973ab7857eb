// The conversation commands: sending, regenerating and editing messages (long-running), and
// searching, listing, reading, deleting, retitling, exporting and forking conversations.
#include "chat/engine.hpp"
#include "chat/export.hpp"
#include "chat/search.hpp"
#include "chat/store.hpp"
#include "lib/routes.hpp"
#include "ops/ops.hpp"
#include "runtime/llm.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib {

namespace {

using commands::answer_null;
using commands::answer_record;
using commands::answer_text;

// Without a conversation id, nullopt is handed on to chat::send, which decides what that means.
// The text in its result, or its error, becomes the answer.
Result<json::Json> chat_send(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& workspace_id,
                             const std::optional<std::string>& conversation_id, const std::string& message) {
    return answer_text(chat::send(app, llm, ops, workspace_id, conversation_id, message));
}

// Takes the same services as chat_send but no message text: what is to be answered again is found
// through the conversation id.
Result<json::Json> regenerate_reply(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops,
                                    const std::string& workspace_id, const std::string& conversation_id) {
    return answer_text(chat::regenerate(app, llm, ops, workspace_id, conversation_id));
}

Result<json::Json> edit_and_resend(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops,
                                   const std::string& workspace_id, const std::string& conversation_id,
                                   std::uint64_t message_index, const std::string& content) {
    return answer_text(chat::edit_and_resend(app, llm, ops, workspace_id, conversation_id, message_index, content));
}

// A blank query finds nothing: it is answered before the data root is resolved, so it never
// fails, whatever the workspace.
Result<json::Json> search_conversations(const std::string& workspace_id, const std::string& query) {
    // Blankness is judged on the search key rather than the raw text, so any query that search_key
    // reduces to nothing answers an empty array.
    if (chat::search_key(query).empty()) return json::Json::array();
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_record(chat::search(root, workspace_id, query));
}

Result<json::Json> list_conversations(const std::string& workspace_id) {
    // Both steps can fail, and QUOR_TRY returns the first error; the list is not asked for without
    // a root.
    QUOR_TRY(auto root, workspaces::data_root());
    QUOR_TRY(auto listed, chat::list_shared(root, workspace_id));
    // The local is a handle, not the list: it is dereferenced here and must stay in scope until
    // to_json has built the answer.
    return chat::to_json(*listed);
}

Result<json::Json> get_conversation(const std::string& workspace_id, const std::string& conversation_id) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_record(chat::get(root, workspace_id, conversation_id));
}

Result<json::Json> delete_conversation(const std::string& workspace_id, const std::string& conversation_id) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_record(chat::delete_(root, workspace_id, conversation_id));
}

Result<json::Json> rename_conversation(const std::string& workspace_id, const std::string& conversation_id,
                                       const std::string& title) {
    QUOR_TRY(auto root, workspaces::data_root());
    return answer_record(chat::rename(root, workspace_id, conversation_id, title));
}

Result<json::Json> export_conversation(const std::string& workspace_id, const std::string& conversation_id,
                                       const std::string& format, const std::string& dest) {
    QUOR_TRY(auto root, workspaces::data_root());
    // An export yields no record: the page gets null on success or else the error, unlike delete
    // and rename, which answer what the service returns.
    return answer_null(chat::export_(root, workspace_id, conversation_id, format, dest));
}

Result<json::Json> fork_conversation(const std::string& workspace_id, const std::string& conversation_id,
                                     std::uint64_t upto) {
    QUOR_TRY(auto root, workspaces::data_root());
    // The position is passed on unchanged, and the answer is the text that chat::fork returns
    // rather than a conversation record.
    return answer_text(chat::fork(root, workspace_id, conversation_id, upto));
}

Result<json::Json> cancel_generation(ops::Ops& ops, const std::string& conversation_id) {
    // The id must equal the one the generation was begun under; for conversation c1 it is gen:c1.
    // The outcome of cancel is not looked at, so the answer is null either way.
    ops.cancel("gen:" + conversation_id);
    return json::Json(nullptr);
}

using commands::ArgReader;
using commands::llm_of;
using commands::long_route;
using commands::ops_of;
using commands::pooled_short_route;
using commands::short_route;
// One error kind serves the whole table: every conversation route is built with Chat.
constexpr auto kChat = error::ErrorKind::Chat;

// Each entry ties a command name to a lambda that reads the arguments and calls a body above.
// Callers send these names and argument keys as text, so changing one here without them breaks the
// command. The function that makes the entry settles how the body is run.
const commands::Route kRoutes[] = {
    long_route("chat_send", kChat, "chat task failed: {}",
               [](const AppHandle& app, const ArgReader& a) {
                   // Arguments are read into locals one by one because C++ leaves the evaluation
                   // order of function arguments open. This fixes which refusal is seen: with
                   // workspaceId and message both missing, workspaceId is the one named.
                   auto workspace_id = a.text("workspaceId");
                   // The one optional argument in the table; an absent key gives nullopt instead
                   // of a refusal.
                   auto conversation_id = a.opt_text("conversationId");
                   auto message = a.text("message");
                   return chat_send(app, llm_of(app), ops_of(app), workspace_id, conversation_id, message);
               }),
    long_route("regenerate_reply", kChat, "regenerate task failed: {}",
               [](const AppHandle& app, const ArgReader& a) {
                   auto workspace_id = a.text("workspaceId");
                   auto conversation_id = a.text("conversationId");
                   return regenerate_reply(app, llm_of(app), ops_of(app), workspace_id, conversation_id);
               }),
    long_route("edit_and_resend", kChat, "edit task failed: {}",
               [](const AppHandle& app, const ArgReader& a) {
                   auto workspace_id = a.text("workspaceId");
                   auto conversation_id = a.text("conversationId");
                   // Read as an unsigned 64-bit number, so a value that does not decode as one is
                   // refused before the body runs.
                   auto message_index = a.count("messageIndex");
                   auto content = a.text("content");
                   return edit_and_resend(app, llm_of(app), ops_of(app), workspace_id, conversation_id, message_index,
                                          content);
               }),
    long_route("search_conversations", kChat, "search task failed: {}",
               [](const AppHandle&, const ArgReader& a) {
                   // The workspace is required even for a blank query: a missing workspaceId is
                   // refused before the body can answer the empty list.
                   auto workspace_id = a.text("workspaceId");
                   auto query = a.text("query");
                   return search_conversations(workspace_id, query);
               }),
    // The commands that answer the conversation list read every conversation file while nothing
    // of them is kept yet (the first list after start), and those that open one conversation
    // parse a file of up to 64 MiB: they run on the pool, never on the window's thread.
    pooled_short_route("list_conversations", kChat,
                       [](const AppHandle&, const ArgReader& a) { return list_conversations(a.text("workspaceId")); }),
    pooled_short_route("get_conversation", kChat,
                       [](const AppHandle&, const ArgReader& a) {
                           auto workspace_id = a.text("workspaceId");
                           auto conversation_id = a.text("conversationId");
                           return get_conversation(workspace_id, conversation_id);
                       }),
    pooled_short_route("delete_conversation", kChat,
                       [](const AppHandle&, const ArgReader& a) {
                           // Both ids must be read before anything is deleted: a refusal throws
                           // out of the lambda and the body is not reached.
                           auto workspace_id = a.text("workspaceId");
                           auto conversation_id = a.text("conversationId");
                           return delete_conversation(workspace_id, conversation_id);
                       }),
    pooled_short_route("rename_conversation", kChat,
                       [](const AppHandle&, const ArgReader& a) {
                           auto workspace_id = a.text("workspaceId");
                           auto conversation_id = a.text("conversationId");
                           auto title = a.text("title");
                           return rename_conversation(workspace_id, conversation_id, title);
                       }),
    pooled_short_route("export_conversation", kChat,
                       [](const AppHandle&, const ArgReader& a) {
                           auto workspace_id = a.text("workspaceId");
                           auto conversation_id = a.text("conversationId");
                           // The format and the destination are only read as text here;
                           // chat::export_ gets them as sent.
                           auto format = a.text("format");
                           auto dest = a.text("dest");
                           return export_conversation(workspace_id, conversation_id, format, dest);
                       }),
    pooled_short_route("fork_conversation", kChat,
                       [](const AppHandle&, const ArgReader& a) {
                           auto workspace_id = a.text("workspaceId");
                           auto conversation_id = a.text("conversationId");
                           auto upto = a.count("upto");
                           return fork_conversation(workspace_id, conversation_id, upto);
                       }),
    short_route("cancel_generation", kChat,
                [](const AppHandle& app, const ArgReader& a) {
                    // This route is not pooled: its body opens no conversation file and only
                    // passes an id to Ops.
                    return cancel_generation(ops_of(app), a.text("conversationId"));
                }),
};

}  // namespace

// The span points at the table's static storage and copies nothing, so it stays valid while the
// program runs. The table and its bodies sit in an unnamed namespace, which makes this function
// their way out to other code.
std::span<const commands::Route> commands::conversation_routes() { return kRoutes; }

}  // namespace quor_lib
