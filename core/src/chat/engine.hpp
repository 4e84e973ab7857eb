// The chat engine: a user message (new, regenerated or edited) answered by the held engine,
// streamed to the page as "chat://delta" and "chat://done" and saved in its conversation, with
// one performance-journal record per generation or failure.
//
// Each entry call runs on a blocking-pool worker. One reply per conversation at a time: the
// operation "gen:{conversation id}" is claimed before anything is written, so a refused call
// changes no file. Every write of a stored conversation goes through chat::update (under the
// conversation's lock, on the file as it is now), so a rename or other change saved while a
// reply is generated is kept. `app`, `llm` and `ops` are borrowed for the call only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chat/records.hpp"
#include "chat/stream.hpp"
#include "error/error.hpp"
#include "ops/ops.hpp"
#include "ragstore/retrieve/retrieve.hpp"
#include "runtime/llm.hpp"
#include "shell/app.hpp"
#include "workspaces/store.hpp"

namespace quor_lib::chat {

inline constexpr std::uint32_t kReplyMaxTokens = 8192;
// The context journalled for a reply of an engine that did not say what it serves.
inline constexpr std::uint32_t kJournalContext = 8192;
inline constexpr std::size_t kTitleChars = 48;
inline constexpr const char* kDefaultTitle = "New session";
inline constexpr const char* kDeltaEvent = "chat://delta";
inline constexpr const char* kDoneEvent = "chat://done";
inline constexpr const char* kLogTarget = "quor_lib::chat";

// ---- the prompt ----

// The title of a new conversation: the message trimmed, its first 48 characters, or "New
// session" when that is empty.
std::string title_for(const std::string& message);
// The instruction message's text: the system prompt when not blank, else the purpose sentence
// when the purpose is not blank, else none (also for no workspace).
std::optional<std::string> instruction_text(const workspaces::Workspace* w);
// The excerpt message's text around retrieval's context text.
std::string excerpt_text(const std::string& context);
// The messages sent for a reply: the instruction, the excerpts (when given), then every turn of
// the conversation from `first_turn` on with its own role, oldest first.
std::vector<PromptMessage> build_prompt(const workspaces::Workspace* w, const std::optional<std::string>& excerpts,
                                        const Conversation& c, std::size_t first_turn = 0);
// The source a reply keeps for one of retrieval's excerpt blocks (the same fields).
Source cited(ragstore::retrieve::Source r);

// ---- the commands ----

// Appends the message (unchanged) to the conversation, a new one when no id is given, and
// generates the reply; answers the conversation's id. Chat "workspace not found", "no model
// selected for this workspace", "a reply is already being generated here"; the store's errors.
// A workspace model that answers no chat (downloads::embedding_only) is refused with Chat
// "{embedding_only_text} for this workspace" before anything is written or started; so are
// regenerate and edit_and_resend.
Result<std::string> send(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& workspace_id,
                         const std::optional<std::string>& conversation_id, const std::string& message);
// Drops the trailing replies and generates the last one again. Chat "nothing to regenerate".
Result<std::string> regenerate(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& workspace_id,
                               const std::string& conversation_id);
// Replaces one of the user's messages, drops every later one and generates the reply. Chat "can
// only edit a message you sent", "the edited message is empty".
Result<std::string> edit_and_resend(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops,
                                    const std::string& workspace_id, const std::string& conversation_id,
                                    std::uint64_t message_index, const std::string& content);
// The listed workspace with that id and a selected model; Chat "no model selected for this
// workspace" when it has none or is not listed.
Result<const workspaces::Workspace*> with_model(const workspaces::WorkspaceList& list, const std::string& workspace_id);

// ---- the generation ----

// "gen:{conversation id}".
std::string reply_operation_id(const std::string& conversation_id);
// Registers the reply's operation ("generation", "Generating · {title}", cancellable) and
// answers its cancel flag; Chat "a reply is already being generated here" when one is running.
Result<ops::CancelToken> claim_reply(const AppHandle& app, ops::Ops& ops, const Conversation& c);
// Runs generate_reply under the claimed operation and ends it: done, or cancelled when the flag
// is set; on failure the operation is failed, "chat://done" carries the error's display text
// (with the part of the reply that was kept and its figures, when the engine stopped while
// writing it; else empty and null) and the journal a failure record. Answers the conversation's
// id.
Result<std::string> run_generation(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops,
                                   const std::filesystem::path& root, const workspaces::Workspace* w,
                                   Conversation conversation, const std::string& model_sha,
                                   const ops::CancelToken& cancel);
// Looks up retrieval's excerpts (when the workspace `w` of the data root `root` has it on and
// documents attached; no workspace gives no instruction and no excerpts), readies the engine
// for the conversation's model, fits the prompt into the context the engine serves (fit.hpp),
// streams the reply, appends the assistant turn to the stored conversation as it is now, emits
// "chat://done" and journals the generation with that context (kJournalContext when the
// engine did not say). A reply of no text (stopped before its first piece) is no reply: nothing
// is stored or journalled and "chat://done" carries no figures. When the engine's stream breaks
// off, the part already written is stored as a reply that ended early ("cancelled" true) and
// the reply fails with Chat "the engine stopped while writing this reply; the part it wrote is
// kept" (or "the engine stopped before it began this reply" when nothing came). On any other
// error nothing is stored, emitted or journalled.
Status generate_reply(const AppHandle& app, runtime::Llm& llm, const std::filesystem::path& root,
                      const workspaces::Workspace* w, Conversation& conversation, const ops::CancelToken& cancel);
// Appends the piece to the reply text, then emits it as "chat://delta"; a failed emit is dropped.
void emit_chat_delta(std::string& reply, const AppHandle& app, const Conversation& c, const std::string& piece);

}  // namespace quor_lib::chat
