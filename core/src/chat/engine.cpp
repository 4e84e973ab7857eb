/*
 * Produces the assistant's replies: it changes a stored conversation, streams an answer from the
 * engine and saves that answer. Sending, regenerating and editing differ only in the change they
 * make; each passes it to one shared routine, which tries it on a copy, claims the conversation's
 * operation, writes the change and generates. Generation looks up excerpts, readies the engine,
 * fits the prompt, streams, and appends the reply to the file as it then stands. Success and
 * failure both end in a done event, and the operation claimed first is closed on each way out.
 */
#include "chat/engine.hpp"

#include <utility>

#include "chat/engine_state.hpp"
#include "chat/fit.hpp"
#include "chat/store.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "downloads/library.hpp"
#include "metrics/metrics.hpp"
#include "ragstore/embed/embed.hpp"
#include "shell/log.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib::chat {

namespace {

// The result points into the list passed in, so callers keep that list alive until the reply is
// finished.
const workspaces::Workspace* find_workspace(const workspaces::WorkspaceList& list, const std::string& id) {
    for (const auto& w : list.workspaces) {
        if (w.id == id) return &w;
    }
    return nullptr;
}

bool blank(const std::string& s) { return text::trim(s).empty(); }

// Refuses a workspace model that answers no chat, before anything is written or started.
Status answers_chat(const std::filesystem::path& root, const std::string& model) {
    auto found = downloads::find_model(root, model);
    // A failed lookup or a model the library does not hold passes here; only a model found to be
    // embedding-only is refused.
    if (found.ok() && *found && downloads::embedding_only(**found)) {
        return QuorError::chat(downloads::embedding_only_text(**found) + " for this workspace");
    }
    return {};
}

// What a failed reply leaves: the part the engine wrote before it stopped, kept in the
// conversation, and its figures.
struct Partial {
    // Both members stay empty unless the engine broke after writing some text; generate() fills
    // them on that path alone.
    std::string content;
    std::optional<GenStats> stats;
};

// Declared ahead because run_generation and generate_reply call it before its definition in the
// unnamed namespace further down.
Status generate(const AppHandle& app, runtime::Llm& llm, const std::filesystem::path& root,
                const workspaces::Workspace* w, Conversation& conversation, const ops::CancelToken& cancel,
                Partial& partial);

// The change an entry call makes to the stored conversation before its reply. It is applied
// once to a copy before the reply's operation is claimed (so that a refusal touches nothing)
// and again, under the conversation's lock, to the file as it is then.
using Prepare = Change;

// Claims the reply, writes the prepared conversation and generates. `fresh` is a conversation
// that has no file yet; any other is changed through update().
Result<std::string> prepare_and_generate(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops,
                                         const std::filesystem::path& root, const workspaces::Workspace& w,
                                         Conversation c, bool fresh, const std::string& model, const Prepare& prepare) {
    {
        // The change runs twice, so a callback must copy from what it captured and not move out of
        // it, or the second run would work on emptied values.
        Conversation probe = c;
        QUOR_TRY_STATUS(prepare(probe));
    }
    // The claim comes before the write. A second request for the same conversation fails here and
    // cannot add a question to the file while a reply is still being written.
    QUOR_TRY(ops::CancelToken cancel, claim_reply(app, ops, c));
    // A placeholder that both branches below overwrite.
    Result<Conversation> saved = QuorError::chat("not saved");
    if (fresh) {
        // A new conversation has no stored form to merge with, so the change goes straight into c
        // and the whole record is saved.
        Status st = prepare(c);
        if (st.ok()) st = save(root, c);
        saved = st.ok() ? Result<Conversation>(std::move(c)) : Result<Conversation>(std::move(st).error());
    } else {
        // Works from the stored file and not from c, so a change saved since c was read is kept.
        // The callback can still refuse here if the file no longer suits it.
        saved = update(root, c.workspace_id, c.id, prepare);
    }
    if (!saved.ok()) {
        // Nothing was generated: the claim is withdrawn and the caller alone hears of it.
        ops.done(app, reply_operation_id(c.id));
        return std::move(saved).error();
    }
    return run_generation(app, llm, ops, root, &w, std::move(saved).value(), model, cancel);
}

}  // namespace

// ---- the prompt ----

Source cited(ragstore::retrieve::Source r) {
    Source s;
    s.doc_id = std::move(r.doc_id);
    s.doc_name = std::move(r.doc_name);
    s.chunk_index = r.chunk_index;
    s.score = r.score;
    s.excerpt = std::move(r.excerpt);
    s.page_start = r.page_start;
    s.page_end = r.page_end;
    s.file_name = std::move(r.file_name);
    return s;
}

// Trims before cutting, so leading blanks do not use up the character limit. A message of blanks
// alone gets the default title.
std::string title_for(const std::string& message) {
    std::string title = text::take_chars(text::trim(message), kTitleChars);
    return title.empty() ? std::string(kDefaultTitle) : title;
}

// The workspace's own prompt wins over its purpose, and text made only of blanks counts as absent.
// A prompt of three spaces with the purpose "Tax notes" gives the sentence ending in "Its purpose:
// Tax notes".
std::optional<std::string> instruction_text(const workspaces::Workspace* w) {
    if (w == nullptr) return std::nullopt;
    if (w->system_prompt && !blank(*w->system_prompt)) return *w->system_prompt;
    if (!blank(w->purpose)) return "You are a focused assistant for this workspace. Its purpose: " + w->purpose;
    return std::nullopt;
}

std::string excerpt_text(const std::string& context) {
    return "Answer using the excerpts below when they are relevant to the question; if the excerpts do not cover "
           "it, say so plainly instead of inventing. Cite each source you use as [source: name].\n\nExcerpts:\n" +
           context;
}

// Puts the instruction first, the excerpts second and the turns from first_turn onwards last. With
// five messages and first_turn 2, the turns at indexes 2, 3 and 4 are included. A first_turn at or
// past the end leaves only the system messages.
std::vector<PromptMessage> build_prompt(const workspaces::Workspace* w, const std::optional<std::string>& excerpts,
                                        const Conversation& c, std::size_t first_turn) {
    std::vector<PromptMessage> out;
    if (auto instruction = instruction_text(w)) out.push_back({{RoleKind::System, {}}, std::move(*instruction)});
    if (excerpts) out.push_back({{RoleKind::System, {}}, excerpt_text(*excerpts)});
    for (std::size_t i = first_turn; i < c.messages.size(); ++i)
        out.push_back({c.messages[i].role, c.messages[i].content});
    return out;
}

// ---- the commands ----

Result<std::string> send(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& workspace_id,
                         const std::optional<std::string>& conversation_id, const std::string& message) {
    QUOR_TRY(auto root, workspaces::data_root());
    QUOR_TRY(auto list, workspaces::list(root));
    const workspaces::Workspace* w = find_workspace(list, workspace_id);
    if (w == nullptr) return QuorError::chat("workspace not found");
    if (!w->active_model) return QuorError::chat("no model selected for this workspace");
    const std::string model = *w->active_model;
    QUOR_TRY_STATUS(answers_chat(root, model));
    // Taken once, so both runs of the change stamp the same time and a new conversation's creation
    // time equals that of its first turn.
    const std::string now = time::now_rfc3339();

    Conversation c;
    const bool fresh = !conversation_id.has_value();
    if (fresh) {
        QUOR_TRY(std::string id, ids::uuid_v4());
        c.schema = 1;
        c.id = std::move(id);
        c.workspace_id = workspace_id;
        // The title comes from the first message; later sends leave it alone.
        c.title = title_for(message);
        c.created_at = now;
        c.updated_at = now;
    } else {
        QUOR_TRY(c, get(root, workspace_id, *conversation_id));
    }
    // Capturing by reference is sound because the callback is used only while this call is
    // running, when the locals still exist.
    return prepare_and_generate(app, llm, ops, root, *w, std::move(c), fresh, model, [&](Conversation& conv) {
        conv.model_sha = model;
        ChatMessage turn;
        turn.role = {RoleKind::User, {}};
        turn.content = message;
        turn.ts = now;
        conv.messages.push_back(std::move(turn));
        conv.updated_at = now;
        return Status{};
    });
}

Result<std::string> regenerate(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& workspace_id,
                               const std::string& conversation_id) {
    QUOR_TRY(auto root, workspaces::data_root());
    QUOR_TRY(auto list, workspaces::list(root));
    QUOR_TRY(const workspaces::Workspace* w, with_model(list, workspace_id));
    const std::string model = *w->active_model;
    QUOR_TRY_STATUS(answers_chat(root, model));
    QUOR_TRY(Conversation c, get(root, workspace_id, conversation_id));
    return prepare_and_generate(app, llm, ops, root, *w, std::move(c), false, model, [&](Conversation& conv) -> Status {
        // Removes the whole run of assistant turns at the end: user, assistant, assistant becomes
        // just user. The question stays and is answered again.
        while (!conv.messages.empty() && conv.messages.back().role.kind == RoleKind::Assistant) {
            conv.messages.pop_back();
        }
        // Without a user turn at the end there is no question to answer. On the trial copy this
        // refuses before the old reply is removed from the file.
        if (conv.messages.empty() || conv.messages.back().role.kind != RoleKind::User) {
            return QuorError::chat("nothing to regenerate");
        }
        conv.model_sha = model;
        return {};
    });
}

Result<std::string> edit_and_resend(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops,
                                    const std::string& workspace_id, const std::string& conversation_id,
                                    std::uint64_t message_index, const std::string& content) {
    QUOR_TRY(auto root, workspaces::data_root());
    QUOR_TRY(auto list, workspaces::list(root));
    QUOR_TRY(const workspaces::Workspace* w, with_model(list, workspace_id));
    const std::string model = *w->active_model;
    QUOR_TRY_STATUS(answers_chat(root, model));
    QUOR_TRY(Conversation c, get(root, workspace_id, conversation_id));
    const std::string now = time::now_rfc3339();
    return prepare_and_generate(app, llm, ops, root, *w, std::move(c), false, model, [&](Conversation& conv) -> Status {
        // The bounds test comes first, since the role lookup would otherwise read past the end. It
        // is repeated against the stored file, which may have changed since the trial.
        if (message_index >= conv.messages.size() || conv.messages[message_index].role.kind != RoleKind::User) {
            return QuorError::chat("can only edit a message you sent");
        }
        if (blank(content)) return QuorError::chat("the edited message is empty");
        // Editing rewinds the conversation. With six messages and index 2, the first three stay,
        // the rest are dropped and the third gets the new text. The check above keeps the index
        // below the size, so adding 1 cannot overflow.
        conv.messages.resize(message_index + 1);
        ChatMessage& m = conv.messages.back();
        m.content = content;
        m.ts = now;
        // These belonged to the old wording of the turn and would be misleading beside the new
        // text.
        m.stats.reset();
        m.sources.clear();
        m.tool_steps.clear();
        conv.model_sha = model;
        return {};
    });
}

// A success promises that active_model is set, which is why callers dereference it unchecked. The
// pointer leads into the list given, so that list has to outlive it.
Result<const workspaces::Workspace*> with_model(const workspaces::WorkspaceList& list,
                                                const std::string& workspace_id) {
    const workspaces::Workspace* w = find_workspace(list, workspace_id);
    if (w == nullptr || !w->active_model) return QuorError::chat("no model selected for this workspace");
    return w;
}

// ---- the generation ----

std::string reply_operation_id(const std::string& conversation_id) { return "gen:" + conversation_id; }

// The operation id is built from the conversation id, so one conversation has one reply at a time
// while others can generate alongside it. The token returned is the flag a Stop sets.
Result<ops::CancelToken> claim_reply(const AppHandle& app, ops::Ops& ops, const Conversation& c) {
    auto token = ops.begin(app, reply_operation_id(c.id), ops::OpKind::Generation, "Generating \u00B7 " + c.title, true,
                           std::nullopt);
    if (!token) return QuorError::chat("a reply is already being generated here");
    return *token;
}

Result<std::string> run_generation(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops,
                                   const std::filesystem::path& root, const workspaces::Workspace* w,
                                   Conversation conversation, const std::string& model_sha,
                                   const ops::CancelToken& cancel) {
    // Kept apart because generate() may replace the conversation with the stored copy.
    const std::string op = reply_operation_id(conversation.id);
    Partial partial;
    Status st = generate(app, llm, root, w, conversation, cancel, partial);
    if (st.ok()) {
        // A Stop is not a failure: generate() returns success, the operation is marked cancelled
        // and the caller still gets the conversation id.
        if (ops::is_cancelled(cancel)) {
            ops.cancelled(app, op);
        } else {
            ops.done(app, op);
        }
        return conversation.id;
    }
    const std::string text = st.error().to_string();
    ops.failed(app, op, text);
    // On success generate() has already sent the done event; a failure sends it from here, with
    // the error text and whatever part was kept.
    app.emit(kDoneEvent,
             to_json(ChatDone{conversation.workspace_id, conversation.id, partial.content, partial.stats, text}));
    metrics::record_failure(root, model_sha, text);
    return std::move(st).error();
}

// Grows the reply and announces the piece together, so the text saved later is exactly the pieces
// sent, joined in order.
void emit_chat_delta(std::string& reply, const AppHandle& app, const Conversation& c, const std::string& piece) {
    reply += piece;
    app.emit(kDeltaEvent, to_json(ChatDelta{c.workspace_id, c.id, piece}));
}

// Generates without closing an operation or announcing a failure. Its caller gets only the status,
// and the partial text is dropped, though a part already written stays in the conversation file.
Status generate_reply(const AppHandle& app, runtime::Llm& llm, const std::filesystem::path& root,
                      const workspaces::Workspace* w, Conversation& conversation, const ops::CancelToken& cancel) {
    Partial partial;
    return generate(app, llm, root, w, conversation, cancel, partial);
}

namespace {

// The excerpts retrieval finds for the conversation's newest question, when the workspace has
// retrieval on and documents attached; none otherwise and when retrieval fails (warned).
std::optional<ragstore::retrieve::RetrievedContext> excerpts_for(const AppHandle& app,
                                                                 const std::filesystem::path& root,
                                                                 const workspaces::Workspace* w,
                                                                 const Conversation& conversation) {
    if (w == nullptr || !w->rag_on || w->file_refs.empty()) return std::nullopt;
    std::string query;
    // Walks backwards so that the newest question is used, even when other turns follow it.
    for (auto it = conversation.messages.rbegin(); it != conversation.messages.rend(); ++it) {
        if (it->role.kind == RoleKind::User) {
            query = it->content;
            break;
        }
    }
    if (blank(query)) return std::nullopt;
    auto found = ragstore::retrieve::retrieve(app, root, *w, query, ragstore::embed::query_embedder(app, root));
    if (!found.ok()) {
        log::warn(kLogTarget, "retrieval skipped for turn: {}", found.error().to_string());
        return std::nullopt;
    }
    return std::move(found).value();
}

// The prompt as the held engine can take it: fitted into the context it serves when it said
// which (a llama-server started here), else whole. A Stop ends the fitting between its calls.
Result<FittedPrompt> prompt_for(runtime::Llm& llm, const workspaces::Workspace* w,
                                const std::optional<ragstore::retrieve::RetrievedContext>& retrieved,
                                const Conversation& conversation, const ops::CancelToken& cancel) {
    auto held = llm.held();
    // Fitting needs the port to count tokens through and the context size to fit into; if either
    // is missing the prompt goes out whole.
    if (held && held->backend == runtime::Backend::Metal && held->port && held->context_tokens) {
        return fit_prompt(w, retrieved, conversation, *held->context_tokens, engine_token_counter(*held->port, cancel),
                          cancel);
    }
    return whole_prompt(w, retrieved, conversation);
}

Status generate(const AppHandle& app, runtime::Llm& llm, const std::filesystem::path& root,
                const workspaces::Workspace* w, Conversation& conversation, const ops::CancelToken& cancel,
                Partial& partial) {
    const std::string model = conversation.model_sha.value_or("");
    // Looked up before the engine is readied, so a Stop during retrieval can still prevent the
    // model from being loaded.
    const auto retrieved = excerpts_for(app, root, w, conversation);

    std::string reply;
    Exchange ex;
    std::vector<Source> sources;
    std::optional<std::uint32_t> context;
    // An empty name means the request was stopped while getting ready, which is not an error; a
    // real failure returns here.
    QUOR_TRY(std::optional<std::string> name, ready_engine(app, llm, root, model, cancel));
    FittedPrompt prompt;
    if (name) {
        QUOR_TRY(prompt, prompt_for(llm, w, retrieved, conversation, cancel));
    }
    if (!name || ops::is_cancelled(cancel)) {
        // Stopped while the excerpts were looked up (no model was loaded) or while the prompt
        // was fitted: nothing is sent.
        ex.cancelled = true;
    } else {
        if (prompt.excerpts) {
            // Sources are taken from the excerpts the prompt carries and not from the lookup, so
            // the reply lists what the model was actually given.
            for (const auto& r : prompt.excerpts->sources) sources.push_back(cited(r));
        }
        // Kept for the metrics entry at the end, which falls back to kJournalContext when the
        // engine did not report a size.
        if (auto held = llm.held()) context = held->context_tokens;
        QUOR_TRY(ex, stream_held(
                         llm, *name, prompt.messages, kReplyMaxTokens,
                         [&](const std::string& piece) { emit_chat_delta(reply, app, conversation, piece); }, cancel));
    }

    GenStats stats = gen_stats(ex, engine_gpu_active(llm));
    // A reply cut short by the engine is marked cancelled in its figures, just like one the user
    // stopped.
    stats.cancelled = ops::is_cancelled(cancel) || ex.broken.has_value();
    const std::string now = time::now_rfc3339();
    const ChatDone done{conversation.workspace_id, conversation.id, reply, stats, std::nullopt};

    // Saving comes before the branches on how the stream ended, so text written before a stop or a
    // break is stored too. An empty reply adds no turn.
    if (!reply.empty()) {
        ChatMessage turn;
        turn.role = {RoleKind::Assistant, {}};
        turn.content = reply;
        turn.ts = now;
        turn.stats = stats;
        turn.sources = std::move(sources);
        // The turn joins the conversation as it is stored now: a title changed meanwhile stays.
        QUOR_TRY(conversation, update(root, conversation.workspace_id, conversation.id, [&](Conversation& c) {
                     c.messages.push_back(turn);
                     c.updated_at = now;
                     return Status{};
                 }));
    }
    if (ex.broken) {
        // What was written is kept, as a reply that ended early; the failure says so.
        if (reply.empty()) return QuorError::chat("the engine stopped before it began this reply");
        // Say the engine breaks after "Hel": the turn "Hel" is already stored, partial carries it
        // out, and run_generation marks the operation failed and sends the done event with "Hel"
        // and this error.
        partial = {reply, stats};
        return QuorError::chat("the engine stopped while writing this reply; the part it wrote is kept");
    }
    if (reply.empty()) {
        // Nothing was written: no reply, and no figures of one.
        app.emit(kDoneEvent,
                 to_json(ChatDone{conversation.workspace_id, conversation.id, "", std::nullopt, std::nullopt}));
        return {};
    }
    // Sent after the update, so a listener that reads the conversation again on this event finds
    // the new turn.
    app.emit(kDoneEvent, to_json(done));
    // Reached by any reply with text that did not break, including one the user stopped. Failures
    // are recorded by run_generation instead.
    metrics::record_generation(root, model, stats, std::nullopt, context.value_or(kJournalContext));
    return {};
}

}  // namespace

}  // namespace quor_lib::chat
