// The chat engine: replies of the kit's real llama-server on the tiny chat model, stored and
// journalled; the scripted engine where a reply must fail, pause or be known in advance (error
// statuses, a reply held while the conversation is changed or a second send arrives, the exact
// prompt); and retrieval through the real embedder and a real index.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "chat/engine.hpp"
#include "chat/store.hpp"
#include "lib/dispatcher.hpp"
#include "metrics/metrics.hpp"
#include "net/http.hpp"
#include "peered/process_peers.hpp"
#include "peers/engine_stand_in.hpp"
#include "peers/tiny_models.hpp"
#include "ragstore/embed/embed.hpp"
#include "ragstore/embed/embedder.hpp"
#include "ragstore/extract/extract.hpp"
#include "ragstore/files/files.hpp"
#include "ragstore/index/index.hpp"
#include "ragstore/pipeline/pipeline.hpp"
#include "ragstore/retrieve/retrieve.hpp"
#include "support/dispatch_harness.hpp"
#include "support/test_support.hpp"
#include "workspaces/store.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quor_test;
using namespace quor_test::peers;
using namespace quor_lib;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Members are built in declaration order: the temporary home exists before the app, and the app
// before `llm` and `ops`, which are references into its state. Moving them would bind the
// references too early.
struct ChatEngine : ::testing::Test {
    ProcessPeers& peers = index_peers();  // Ollama answers as not running
    TempHome home;
    LogCapture logs;
    TestApp t;
    AppHandle& app = t.handle;
    runtime::Llm& llm;
    ops::Ops& ops;
    RegisteredModel model;
    std::string ws;

    // The comma expression registers the states before `state<Llm>()` looks one up, and `ops` is
    // declared after `llm`, so it relies on the same registration. The checks are EXPECT because
    // gtest's ASSERT returns, which a constructor cannot do.
    ChatEngine() : llm((register_states(*t.app), t.handle.state<runtime::Llm>())), ops(t.handle.state<ops::Ops>()) {
        model = register_model(root(), tiny_chat_model());
        auto w = workspaces::create(root(), "Notes", "answering questions about notes", 200, "N", std::nullopt);
        EXPECT_TRUE(w.ok()) << w.error().to_string();
        ws = w->id;
        EXPECT_TRUE(workspaces::set_model(root(), ws, ids::Digest(model.sha256)).ok());
    }
    // The destructor body runs before any member goes, so both servers are stopped while the app
    // and the temporary home still exist.
    ~ChatEngine() override {
        ragstore::embed::stop_embed_server(app);
        runtime::stop(llm);
    }

    fs::path root() const { return home.data_root(); }
    // The engine for the workspace's model is held already: the reply reuses it.
    void hold(std::uint16_t port) {
        // The entry is held under the workspace model's own sha256, which lets a send find it. Its
        // `context_tokens` stays unset; the tests built on it then see a context of 8192.
        llm.hold(runtime::LlmServer{runtime::Backend::Metal, model.sha256, "Tiny Chat", std::nullopt, port, false});
    }
    Result<std::string> send(const std::string& message, std::optional<std::string> id = std::nullopt) {
        return chat::send(app, llm, ops, ws, id, message);
    }
    chat::Conversation stored(const std::string& id) { return chat::get(root(), ws, id).value(); }
    fs::path file(const std::string& id) const { return root() / "workspaces" / ws / "chats" / (id + ".json"); }
    // A reply's operation is named after its conversation, as in "gen:c-1". An empty answer means
    // the operation is no longer listed, which is how a reply that ended well looks; failed and
    // cancelled ones stay in the snapshot.
    std::optional<ops::Operation> op(const std::string& id) {
        for (auto& o : ops.snapshot())
            if (o.id == "gen:" + id) return o;
        return std::nullopt;
    }
    // The newest record comes first, so `journal()[0]` is the last reply even after several.
    std::vector<metrics::MetricsRecord> journal() { return metrics::history(root(), 100).value(); }
    // Reads the manifest, changes it and writes it back, so fields the callback leaves alone keep
    // their values. It goes past the commands and their checks. The ASSERT ends this helper, not
    // the test that called it.
    void set_workspace(const std::function<void(workspaces::Workspace&)>& change) {
        fs::path dir = root() / "workspaces" / ws;
        auto w = workspaces::read_manifest(dir).value();
        change(w);
        ASSERT_TRUE(workspaces::write_manifest(dir, w).ok());
    }
    // Imports, extracts and indexes a Markdown document with the kit's embedder (installed by
    // the first call); answers its sha.
    std::string index(const std::string& name, const std::string& text) {
        // The embedder is registered once per fixture and kept in `embedder`. After that the order
        // is fixed: `add` gives the sha under which the extraction and then the indexing find the
        // document.
        if (!embedder) embedder = register_model(root(), tiny_embed_model(), embedder_entry());
        const fs::path src = home.home() / name;
        write_text(src, text);
        auto sha = ragstore::files::add(app, quor_test::resolved_root(), src.string());
        EXPECT_TRUE(sha.ok()) << sha.error().to_string();
        ragstore::extract::extract_imported(app, quor_test::resolved_root(), *sha);
        auto st = ragstore::index::run_index(app, quor_test::resolved_root(), *sha);
        EXPECT_TRUE(st.ok()) << st.error().to_string();
        return *sha;
    }
    std::optional<RegisteredModel> embedder;
};

// A scripted engine whose replies are known.
struct Scripted : ChatEngine {
    EngineStandIn engine;
    Scripted() { hold(engine.port()); }
    Json sent(std::size_t k) { return engine.requests(kEngineChatPath).at(k).json(); }
    // A reply held by the engine until release(), started on its own thread.
    std::thread send_held(const std::string& message, std::optional<std::string> id, Result<std::string>& out) {
        Reply r = oai_stream({});
        r.hold = true;
        engine.queue(kEngineChatPath, r);
        // Counted before the thread starts, so that the wait below is for this request and not for
        // one that an earlier send made.
        const std::size_t before = engine.requests(kEngineChatPath).size();
        // `message` and `id` are captured by copy because the parameters end when this function
        // returns, while the thread is still running.
        std::thread th([&out, this, message, id] { out = send(message, id); });
        EXPECT_TRUE(engine.wait_for_requests(kEngineChatPath, before + 1, Millis(30000)));
        return th;
    }
};

TEST_F(ChatEngine, RealServerStreamsStoresAndJournalsEachReply) {
    LlamaServer server({.model = model.path});
    hold(server.port());
    auto id = send("Tell me a story.");
    ASSERT_TRUE(id.ok()) << id.error().to_string();

    // The pieces are joined in the order they were emitted; the final event and the stored message
    // must both equal this text.
    std::string streamed;
    for (const auto& e : t.sink->named("chat://delta")) {
        EXPECT_EQ(e.payload["workspaceId"], ws);
        EXPECT_EQ(e.payload["conversationId"], *id);
        streamed += e.payload["delta"].get<std::string>();
    }
    // Two pieces at least, which shows that the reply was streamed and not handed over in one
    // block.
    EXPECT_GE(t.sink->named("chat://delta").size(), 2u);
    auto done = t.sink->named("chat://done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["content"], streamed);
    EXPECT_TRUE(done[0].payload["error"].is_null());
    const auto& s = done[0].payload["stats"];
    EXPECT_GT(s["promptN"].get<int>(), 0);
    EXPECT_GT(s["predictedN"].get<int>(), 0);
    // The context used is the prompt plus the reply: 20 tokens read and 30 written would give 50.
    EXPECT_EQ(s["contextUsed"].get<int>(), s["promptN"].get<int>() + s["predictedN"].get<int>());
    EXPECT_EQ(s["cancelled"], false);

    auto c = stored(*id);
    EXPECT_EQ(c.title, "Tell me a story.");
    EXPECT_EQ(c.model_sha, model.sha256);
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.messages[0].role.kind, chat::RoleKind::User);
    EXPECT_EQ(c.messages[0].content, "Tell me a story.");
    EXPECT_FALSE(c.messages[0].stats.has_value());
    EXPECT_EQ(c.messages[1].role.kind, chat::RoleKind::Assistant);
    EXPECT_EQ(c.messages[1].content, streamed);
    ASSERT_TRUE(c.messages[1].stats.has_value());
    // Both sides are compared as serialised text, so a difference in any field of the figures, or
    // in their order, between the file and the event fails here.
    EXPECT_EQ(json::dump_compact(chat::to_json(*c.messages[1].stats)), json::dump_compact(s));
    EXPECT_TRUE(c.messages[1].sources.empty());
    // The conversation's update time is the reply's own timestamp, not a second reading of the
    // clock.
    EXPECT_EQ(c.updated_at, c.messages[1].ts);
    EXPECT_FALSE(op(*id).has_value());  // done: removed

    auto j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].event, "generation");
    EXPECT_EQ(j[0].model_sha, model.sha256);
    // `hold` gave no context size, so this is the figure used when the held engine does not carry
    // one.
    EXPECT_EQ(j[0].ctx, 8192u);
    EXPECT_EQ(j[0].predicted_n, c.messages[1].stats->predicted_n);
}

TEST_F(Scripted, PromptStartsWithTheWorkspacesInstructionThenTheWholeConversation) {
    const std::string purpose_line =
        "You are a focused assistant for this workspace. Its purpose: answering questions about notes";
    // One instruction source per case. `first` is what the system message must hold; nullopt means
    // that no system message may be sent at all, not an empty one.
    struct Case {
        const char* name;
        std::optional<std::string> system_prompt;
        std::string purpose;
        std::optional<std::string> first;  // the instruction message, if any
    };
    // White space decides only whether a prompt counts as blank. A prompt that is not blank goes
    // out untrimmed, so the two leading spaces and the newline of the first case must arrive
    // intact.
    const Case cases[] = {
        {"the system prompt as stored", "  Be terse.\n", "p", "  Be terse.\n"},
        {"a blank system prompt gives the purpose sentence", " \t", "answering questions about notes", purpose_line},
        {"both blank: the conversation alone", std::nullopt, "  ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_workspace([&](workspaces::Workspace& w) {
            w.system_prompt = c.system_prompt;
            w.purpose = c.purpose;
        });
        // Cleared so that `sent(0)` is this case's request. No id is passed to `send`, so each
        // case starts a new conversation and the prompt holds a single user turn.
        engine.clear_requests();
        engine.queue(kEngineChatPath, oai_stream({}));
        auto id = send("   ");  // white space only: kept as sent, titled "New session"
        ASSERT_TRUE(id.ok()) << id.error().to_string();
        Json expected = Json::array();
        if (c.first) expected.push_back({{"role", "system"}, {"content", *c.first}});
        expected.push_back({{"role", "user"}, {"content", "   "}});
        EXPECT_EQ(sent(0)["messages"], expected);
        EXPECT_EQ(sent(0)["max_tokens"], 8192);
        auto conv = stored(*id);
        EXPECT_EQ(conv.title, "New session");
        EXPECT_EQ(conv.messages.at(1).content, "Hello from the stand-in.");
    }
}

TEST_F(Scripted, TitleIsTheTrimmedMessagesFirst48Characters) {
    engine.set_reply({"ok"});
    // Two bytes make the first letter, so a cut by bytes and a cut by characters differ. Trimmed,
    // the message has 1 + 60 = 61 characters, more than a title takes.
    const std::string message = "  " + std::string("\xC3\xA9") + std::string(60, 'x') + "\n";
    auto id = send(message);
    ASSERT_TRUE(id.ok());
    auto c = stored(*id);
    // One accented letter and 47 x's are 48 characters in 49 bytes. Counting bytes would leave 46
    // x's, and cutting before trimming would lose two more to the leading spaces.
    EXPECT_EQ(c.title, "\xC3\xA9" + std::string(47, 'x'));
    // Trimming is for the title; the turn itself keeps its spaces and its newline.
    EXPECT_EQ(c.messages[0].content, message);
}

TEST_F(Scripted, EngineErrorFailsTheOperationAndJournalsAFailure) {
    engine.queue(kEngineChatPath, oai_error(500, "boom"));
    // A failed send returns the error and no id, so the conversation it created has to be found
    // through the list.
    auto id_before = [&] { return chat::list(root(), ws).value(); };
    auto r = send("Hello?");
    ASSERT_FALSE(r.ok());
    const std::string text = "chat error: engine returned HTTP 500 Internal Server Error";
    EXPECT_EQ(r.error().to_string(), text);

    auto metas = id_before();
    ASSERT_EQ(metas.size(), 1u);
    const std::string id = metas[0].id;
    auto c = stored(id);
    // The person's turn stays stored although the reply failed, so it can be answered again, and
    // no empty assistant message is added.
    ASSERT_EQ(c.messages.size(), 1u);  // the user turn only
    EXPECT_EQ(c.messages[0].content, "Hello?");

    auto o = op(id);
    // Unlike a finished reply, a failed one leaves its operation in the list, where its error can
    // still be read.
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->state, ops::OpState::Failed);
    EXPECT_EQ(o->error, text);
    EXPECT_EQ(o->kind, ops::OpKind::Generation);
    EXPECT_EQ(o->label, "Generating \u00B7 Hello?");

    auto done = t.sink->named("chat://done");
    ASSERT_EQ(done.size(), 1u);
    // The whole payload is compared as text, which fixes the key order and requires `stats` to be
    // present as null. Nothing in the id or the error text needs JSON escaping, so plain
    // concatenation works.
    EXPECT_EQ(json::dump_compact(done[0].payload), R"({"workspaceId":")" + ws + R"(","conversationId":")" + id +
                                                       R"(","content":"","stats":null,"error":")" + text + R"("})");
    auto j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].event, "failure");
    EXPECT_EQ(j[0].error_kind, text);
    EXPECT_EQ(j[0].model_sha, model.sha256);
}

TEST_F(Scripted, CancelStoresThePartialReplyAndEndsCancelled) {
    Reply r = oai_stream({.pieces = {"Once", " upon", " a time"}});
    r.stall_after = 2;  // the role chunk and "Once", then nothing until the stand-in stops
    engine.queue(kEngineChatPath, r);
    // Without a piece by the bound, the stalled reply is let go instead of cancelled, so that the
    // send ends and the test fails at once.
    std::atomic<bool> piece_came{false};
    // `send` blocks until the reply has ended, so the cancel has to come from another thread.
    std::thread canceller([&] {
        piece_came = eventually(30s, [&] { return !t.sink->named("chat://delta").empty(); });
        if (!piece_came) {
            engine.release();
            return;
        }
        // `send` has not returned yet, so the conversation's id is taken from the first piece's
        // event.
        std::string id = t.sink->named("chat://delta")[0].payload["conversationId"];
        EXPECT_TRUE(ops.cancel("gen:" + id));
    });
    auto id = send("Tell me a story.");
    // The thread is joined before the first ASSERT. An early return with a joinable thread would
    // end the whole test program through `std::terminate`.
    canceller.join();
    engine.release();
    ASSERT_TRUE(piece_came) << "no piece of the reply came";
    // A cancelled reply counts as a success of `send`: it answers the id, and the outcome shows in
    // the operation's state and in `stats.cancelled`.
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    auto c = stored(*id);
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.messages[1].content, "Once");
    ASSERT_TRUE(c.messages[1].stats.has_value());
    EXPECT_TRUE(c.messages[1].stats->cancelled);
    auto o = op(*id);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->state, ops::OpState::Cancelled);
    auto done = t.sink->named("chat://done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["content"], "Once");
    EXPECT_TRUE(done[0].payload["error"].is_null());
    EXPECT_EQ(done[0].payload["stats"]["cancelled"], true);
    auto j = journal();
    ASSERT_EQ(j.size(), 1u);
    // A stopped reply that wrote something is journalled as a generation, not as a failure.
    EXPECT_EQ(j[0].event, "generation");
}

TEST_F(Scripted, RegenerateAndEditRules) {
    // Builds a turn with a fixed old timestamp, against which a rewritten turn can be told apart.
    auto m = [](const std::string& role, const std::string& content) {
        chat::ChatMessage x;
        x.role = chat::read_role(role);
        x.content = content;
        x.ts = "2026-01-01T00:00:00+00:00";
        return x;
    };
    // Saves over the same conversation "c-1", so each step starts from exactly the turns it lists,
    // whatever the step before left there.
    auto put = [&](std::vector<chat::ChatMessage> messages) {
        chat::Conversation c;
        c.id = "c-1";
        c.workspace_id = ws;
        c.title = "T";
        c.created_at = c.updated_at = "2026-01-01T00:00:00+00:00";
        c.messages = std::move(messages);
        EXPECT_TRUE(chat::save(root(), c).ok());
    };
    // Role and text are joined as in "user:q1", so one comparison covers the order, the roles and
    // the contents.
    auto contents = [&] {
        std::vector<std::string> out;
        for (const auto& x : stored("c-1").messages) out.push_back(chat::role_text(x.role) + ":" + x.content);
        return out;
    };
    using V = std::vector<std::string>;
    engine.set_reply({"new"});

    // Regenerate drops every trailing reply and answers the last user turn again.
    put({m("user", "q1"), m("assistant", "a1"), m("user", "q2"), m("assistant", "a2"), m("assistant", "a3")});
    ASSERT_TRUE(chat::regenerate(app, llm, ops, ws, "c-1").ok());
    EXPECT_EQ(contents(), (V{"user:q1", "assistant:a1", "user:q2", "assistant:new"}));
    // The prompt ends with q2: the dropped replies a2 and a3 are not shown to the engine again.
    EXPECT_EQ(sent(0)["messages"].back(), (Json{{"role", "user"}, {"content", "q2"}}));

    // Editing the first message of a long conversation leaves it alone before the new reply.
    put({m("user", "q1"), m("assistant", "a1"), m("user", "q2"), m("assistant", "a2")});
    ASSERT_TRUE(chat::edit_and_resend(app, llm, ops, ws, "c-1", 0, " q1 edited ").ok());
    EXPECT_EQ(contents(), (V{"user: q1 edited ", "assistant:new"}));
    // An edited turn gets a new timestamp along with its new text, which is kept with its spaces.
    EXPECT_NE(stored("c-1").messages[0].ts, "2026-01-01T00:00:00+00:00");

    // Refusals change no file and register no operation.
    struct Refusal {
        const char* name;
        std::vector<chat::ChatMessage> messages;
        std::function<Result<std::string>()> call;
        const char* text;
    };
    // Index 1 is tried twice: in a conversation of two turns it is the reply, in one of a single
    // turn it is just past the end, and both give the same message. An unknown workspace is
    // reported differently by the two entries: `send` finds no workspace, `regenerate` finds no
    // model.
    const Refusal refusals[] = {
        {"only replies",
         {m("assistant", "a")},
         [&] { return chat::regenerate(app, llm, ops, ws, "c-1"); },
         "chat error: nothing to regenerate"},
        {"edit a reply",
         {m("user", "q"), m("assistant", "a")},
         [&] { return chat::edit_and_resend(app, llm, ops, ws, "c-1", 1, "x"); },
         "chat error: can only edit a message you sent"},
        {"edit past the end",
         {m("user", "q")},
         [&] { return chat::edit_and_resend(app, llm, ops, ws, "c-1", 1, "x"); },
         "chat error: can only edit a message you sent"},
        {"edit to blank",
         {m("user", "q")},
         [&] { return chat::edit_and_resend(app, llm, ops, ws, "c-1", 0, " \n"); },
         "chat error: the edited message is empty"},
        {"unknown workspace",
         {m("user", "q")},
         [&] { return chat::send(app, llm, ops, "nope", "c-1", "x"); },
         "chat error: workspace not found"},
        {"regenerate in an unknown workspace",
         {m("user", "q")},
         [&] { return chat::regenerate(app, llm, ops, "nope", "c-1"); },
         "chat error: no model selected for this workspace"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        put(r.messages);
        // The file is read after `put`, and the event list is cleared just before the call, so
        // whatever differs afterwards was done by the refused call.
        const std::string before = read_text(file("c-1"));
        t.sink->clear();
        auto got = r.call();
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().to_string(), r.text);
        EXPECT_EQ(read_text(file("c-1")), before);
        EXPECT_TRUE(t.sink->events().empty());  // no operation, no event
    }
    // A workspace without a model refuses every entry.
    ASSERT_TRUE(workspaces::set_model(root(), ws, std::nullopt).ok());
    EXPECT_EQ(send("x").error().to_string(), "chat error: no model selected for this workspace");
    EXPECT_EQ(chat::regenerate(app, llm, ops, ws, "c-1").error().to_string(),
              "chat error: no model selected for this workspace");
}

TEST_F(Scripted, ASecondSendWhileAReplyRunsIsRefusedAndChangesNothing) {
    engine.set_reply({"first"});
    auto id = send("one");
    ASSERT_TRUE(id.ok());
    // Starts as an error, so a thread that never got as far as assigning its result cannot pass
    // for a good reply.
    Result<std::string> running = QuorError::chat("not run");
    std::thread th = send_held("two", *id, running);
    // Read while the reply is pending; each refused call must leave the file byte for byte as it
    // is at this point.
    const std::string before = read_text(file(*id));

    // The lambdas have different types, so each is wrapped in the same `std::function` type to let
    // the braced list be looped over.
    for (auto call : {std::function<Result<std::string>()>([&] { return send("three", *id); }),
                      std::function<Result<std::string>()>([&] { return chat::regenerate(app, llm, ops, ws, *id); }),
                      std::function<Result<std::string>()>(
                          [&] { return chat::edit_and_resend(app, llm, ops, ws, *id, 0, "edited"); })}) {
        auto refused = call();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().to_string(), "chat error: a reply is already being generated here");
        EXPECT_EQ(read_text(file(*id)), before);
    }
    engine.release();
    th.join();
    ASSERT_TRUE(running.ok()) << running.error().to_string();
    std::vector<std::string> got;
    for (const auto& m : stored(*id).messages) got.push_back(m.content);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "first", "two", "Hello from the stand-in."}));
}

TEST_F(Scripted, ARenameDuringTheReplySurvivesItsSave) {
    engine.set_reply({"first"});
    auto id = send("one");
    ASSERT_TRUE(id.ok());
    Result<std::string> running = QuorError::chat("not run");
    std::thread th = send_held("two", *id, running);
    // The rename writes the conversation's file while the reply is still pending. The reply must
    // then be added to the file as it now stands; saving a copy taken when the send began would
    // bring the old title back.
    ASSERT_TRUE(chat::rename(root(), ws, *id, "Renamed meanwhile").ok());
    engine.release();
    th.join();
    ASSERT_TRUE(running.ok()) << running.error().to_string();
    auto c = stored(*id);
    EXPECT_EQ(c.title, "Renamed meanwhile");
    // Two turns from the first send and two from the second: keeping the new title must not cost
    // the reply.
    EXPECT_EQ(c.messages.size(), 4u);
}

// Retrieval on: a Markdown document indexed by the real embedder.
using Grounded = Scripted;

TEST_F(Grounded, ExcerptMessageAndSourcesComeFromTheWorkspacesDocuments) {
    const std::string sha = index("garden.md",
                                  "# Tomatoes\n\nTomatoes want six hours of sun and deep watering twice a week.\n\n"
                                  "# Basil\n\nBasil is sown after the last frost and pinched often.\n");
    // A reference stored in upper case (as older workspaces hold them) still finds the document.
    set_workspace([&](workspaces::Workspace& w) {
        std::string upper = sha;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        w.file_refs = {ids::Digest(upper)};
        w.rag_on = true;
        w.system_prompt = "Be helpful.";
    });
    engine.set_reply({"Six hours."});
    const std::string question = "How much sun do tomatoes need?";
    auto id = send(question);
    ASSERT_TRUE(id.ok()) << id.error().to_string();

    workspaces::Workspace w = workspaces::read_manifest(root() / "workspaces" / ws).value();
    // The expected excerpts are computed by calling retrieval directly with the same manifest,
    // question and embedder, so the test follows changes in ranking or chunking instead of pinning
    // their text.
    auto expected = ragstore::retrieve::retrieve(app, quor_test::resolved_root(), w, question,
                                                 ragstore::embed::query_embedder(app, quor_test::resolved_root()));
    ASSERT_TRUE(expected.ok());
    // Two layers are checked, the result for an error and the optional for "nothing found", before
    // both are unwrapped with `**`.
    ASSERT_TRUE(expected->has_value());
    const auto& ctx = **expected;
    EXPECT_NE(ctx.context.find("[source: garden.md \u203A Tomatoes]\n"), std::string::npos) << ctx.context;

    auto messages = sent(0)["messages"];
    // The order is the workspace's instruction, then the excerpts as a second system message, then
    // the question.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], (Json{{"role", "system"}, {"content", "Be helpful."}}));
    EXPECT_EQ(messages[1]["role"], "system");
    EXPECT_EQ(
        messages[1]["content"],
        "Answer using the excerpts below when they are relevant to the question; if the excerpts do not cover it, "
        "say so plainly instead of inventing. Cite each source you use as [source: name].\n\nExcerpts:\n" +
            ctx.context);
    EXPECT_EQ(messages[2], (Json{{"role", "user"}, {"content", question}}));

    auto c = stored(*id);
    ASSERT_EQ(c.messages.size(), 2u);
    std::vector<chat::Source> cited;
    // `chat::cited` turns a retrieval source into the form a message stores, so the two lists can
    // be compared directly.
    for (const auto& s : ctx.sources) cited.push_back(chat::cited(s));
    EXPECT_EQ(c.messages[1].sources, cited);
    ASSERT_FALSE(c.messages[1].sources.empty());
    // The document is named by the sha that `add` returned, not by the upper-case spelling stored
    // in the reference.
    EXPECT_EQ(c.messages[1].sources[0].doc_id, sha);
    EXPECT_EQ(c.messages[1].sources[0].file_name, "garden.md");

    // Retrieval off: no excerpt message, no sources.
    set_workspace([&](workspaces::Workspace& w) { w.rag_on = false; });
    ASSERT_TRUE(send("And basil?", *id).ok());
    auto second = sent(1)["messages"];
    EXPECT_EQ(second.size(), 4u);  // instruction, then the three turns
    // The question now directly follows the instruction, in the place where the excerpt message
    // stood in the first request.
    EXPECT_EQ(second[1], (Json{{"role", "user"}, {"content", question}}));
    // Index 3 is the second reply: the turns run question, reply, question, reply.
    EXPECT_TRUE(stored(*id).messages[3].sources.empty());
}

// ---- replies that fit the engine, and outlive it ----

// Text the tiny chat model reads at about one token a byte (letters that make none of its
// words), in Markdown sections: `sections` of about 400 bytes each.
std::string dense_text(std::size_t sections, std::uint64_t seed = 1) {
    const std::string letters = "bcdfghjklmnpqrstvwxz";
    std::string out;
    for (std::size_t s = 0; s < sections; ++s) {
        out += "# Section " + std::to_string(s) + "\n\n";
        for (int w = 0; w < 70; ++w) {
            for (int k = 0; k < 5; ++k) {
                // A linear congruential step; unsigned arithmetic wraps by definition, so the
                // overflow is intended. The letter is taken from the high bits because the low
                // bits of such a generator repeat after short periods.
                seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                out += letters[(seed >> 33) % letters.size()];
            }
            out += w == 69 ? ".\n\n" : " ";
        }
    }
    return out;
}

// The engine quor starts itself (provisioned from the release stand-in), on models trained for
// the context each case names.
struct Started : ChatEngine {
    RegisteredModel trained_for(std::uint32_t context) {
        const fs::path file = home.home() / ("tiny-ctx-" + std::to_string(context) + ".gguf");
        // The context length is written into the model file itself, so models of different lengths
        // have different contents and different sha256s.
        write_chat_model(file, {.context_length = context});
        LibraryEntry e;
        e.display_name = "Tiny " + std::to_string(context);
        return register_model(root(), file, e);
    }
    void use(const RegisteredModel& m) { ASSERT_TRUE(workspaces::set_model(root(), ws, ids::Digest(m.sha256)).ok()); }
    // What the running server reports for its first slot ("/slots"): the context one request may fill.
    std::uint32_t slot_context() {
        auto held = llm.held();
        EXPECT_TRUE(held && held->port);
        net::Request req;
        req.url = "http://127.0.0.1:" + std::to_string(held->port.value_or(0)) + "/slots";
        req.timeout_ms = 10000;
        auto got = net::fetch(req);
        EXPECT_TRUE(got.ok());
        auto slots = Json::parse(got->body);
        return slots.at(0).at("n_ctx").get<std::uint32_t>();
    }
    // Runs `call` and stops its reply once a few pieces came: the tiny model writes on to the
    // end of its context, which takes long on a busy machine.
    Result<std::string> stopped_early(const std::function<Result<std::string>()>& call) {
        // Pieces of earlier replies are still in the sink, so the stopper waits for three more
        // than this count.
        const std::size_t before = t.sink->named("chat://delta").size();
        std::atomic<bool> over{false};
        std::thread stopper([&] {
            eventually(120s, [&] { return over || t.sink->named("chat://delta").size() >= before + 3; });
            for (const auto& o : ops.snapshot())
                if (o.kind == ops::OpKind::Generation && o.state == ops::OpState::Running) ops.cancel(o.id);
        });
        auto got = call();
        // Ends the stopper's wait when the call returned before three pieces came; without it the
        // join could take the full 120 seconds.
        over = true;
        stopper.join();
        return got;
    }
    // Takes the server out to read its child's pid and must put it back, or the next reply would
    // find no engine held. The pid is copied before the move. It is -1 when nothing is held or the
    // server has no child process.
    pid_t held_pid() {
        auto s = llm.take();
        pid_t pid = s && s->child ? s->child->pid : -1;
        if (s) llm.hold(std::move(*s));
        return pid;
    }
};

TEST_F(Started, GroundedTurnsAndLongConversationsFitTheContextTheServerServes) {
    // 60 sections are about 26,000 bytes, and so roughly as many tokens: more than even the
    // 16,384-token context could take whole.
    const std::string doc = index("dense.md", dense_text(60));
    set_workspace([&](workspaces::Workspace& w) {
        w.file_refs = {ids::Digest(doc)};
        w.rag_on = true;
    });
    // Earlier turns far longer than a 2,048-token context.
    auto earlier = [&] {
        chat::Conversation c;
        c.id = "long-talk";
        c.workspace_id = ws;
        c.title = "Long talk";
        for (std::uint64_t k = 0; k < 12; ++k) {
            chat::ChatMessage m;
            m.role = chat::read_role(k % 2 == 0 ? "user" : "assistant");
            // Seeds 7 to 18 make the turns differ from each other and from the document, which
            // uses seed 1.
            m.content = dense_text(1, k + 7);
            c.messages.push_back(std::move(m));
        }
        EXPECT_TRUE(chat::save(root(), c).ok());
        return c.id;
    };
    struct Case {
        std::uint32_t trained;
        bool long_talk;
    };
    // Each context is tried without and with the long conversation, so excerpts and earlier turns
    // compete for room in the small one.
    for (const Case& k : {Case{2048, false}, Case{2048, true}, Case{16384, false}, Case{16384, true}}) {
        SCOPED_TRACE(std::to_string(k.trained) + (k.long_talk ? ", long conversation" : ", new conversation"));
        const RegisteredModel m = trained_for(k.trained);
        use(m);
        t.sink->clear();
        std::optional<std::string> id;
        if (k.long_talk) id = earlier();
        auto got = stopped_early([&] { return send("What does section three say about the river?", id); });
        ASSERT_TRUE(got.ok()) << got.error().to_string();

        // The held engine keeps the context its server reports.
        auto held = llm.held();
        ASSERT_TRUE(held.has_value());
        ASSERT_TRUE(held->context_tokens.has_value());
        EXPECT_EQ(*held->context_tokens, slot_context());
        // The number is fixed for the small model alone. For the larger one the test accepts
        // whatever context the server reports.
        if (k.trained == 2048) {
            EXPECT_EQ(*held->context_tokens, 2048u);
        }

        auto c = stored(*got);
        ASSERT_GE(c.messages.size(), 2u);
        const auto& reply = c.messages.back();
        EXPECT_EQ(reply.role.kind, chat::RoleKind::Assistant);
        EXPECT_FALSE(reply.content.empty());
        EXPECT_FALSE(reply.sources.empty());  // grounded, with the excerpts that fitted
        ASSERT_TRUE(reply.stats.has_value());
        // The prompt's tokens as counted by the server, not an estimate, must fit the context.
        EXPECT_LE(reply.stats->prompt_n, *held->context_tokens);
        auto j = journal();
        ASSERT_FALSE(j.empty());
        // The journal grows from case to case; its first record belongs to the reply just made.
        EXPECT_EQ(j[0].event, "generation");
        EXPECT_EQ(j[0].ctx, *held->context_tokens);
    }
}

// The newest turn is not shortened to make it fit: the send fails, and the message names both the
// need and the limit.
TEST_F(Started, ATurnLongerThanTheContextIsRefusedWithBothNumbers) {
    use(trained_for(2048));
    auto got = send(dense_text(8));  // about 3,000 tokens in the newest turn alone
    ASSERT_FALSE(got.ok());
    const std::string text = got.error().to_string();
    // The tokens needed depend on the tokenizer, so just the shape of that number is matched,
    // while the limit must read exactly "2,048".
    EXPECT_TRUE(
        std::regex_match(text, std::regex("chat error: this turn needs [0-9,]+ tokens but the model reads at most "
                                          "2,048: shorten your message, attach fewer documents, start a shorter "
                                          "conversation, or choose a model with a longer context")))
        << text;
    // A refused turn still sends its closing event with the error, so a listener waiting for the
    // end of the reply gets one.
    auto done = t.sink->named("chat://done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["error"], text);
}

TEST_F(Started, AReplyWhoseEngineDiesKeepsWhatWasWrittenAndRetryWritesItAgain) {
    // The server is started ahead of the send so that its pid is known before the reply begins;
    // the send then uses the engine already held.
    ASSERT_TRUE(runtime::ensure(app, llm, root(), model.sha256, "Tiny Chat").ok());
    const pid_t pid = held_pid();
    ASSERT_GT(pid, 0);
    // The server is killed once two pieces came, or at the bound without them: a reply that
    // never started is not left running until the model fills its context.
    std::atomic<bool> over{false};
    std::atomic<bool> pieces_came{false};
    std::thread killer([&] {
        // `eventually` also comes true when `over` is set, that is, when the reply ended by
        // itself. `&& !over` keeps that from counting as a kill in the middle of writing.
        pieces_came = eventually(60s, [&] { return over || t.sink->named("chat://delta").size() >= 2; }) && !over;
        ::kill(pid, SIGKILL);
    });
    auto got = send("Tell me a long story.");
    // Set before the join, so that a reply which ended early releases the killer at once instead
    // of after 60 seconds.
    over = true;
    killer.join();
    ASSERT_TRUE(pieces_came) << "the server was not killed while it wrote: no two pieces came before "
                             << (got.ok() ? "the reply ended" : "the bound");
    ASSERT_FALSE(got.ok());
    const std::string text = "chat error: the engine stopped while writing this reply; the part it wrote is kept";
    EXPECT_EQ(got.error().to_string(), text);

    std::string streamed;
    for (const auto& e : t.sink->named("chat://delta")) streamed += e.payload["delta"].get<std::string>();
    auto metas = chat::list(root(), ws).value();
    ASSERT_EQ(metas.size(), 1u);
    const std::string id = metas[0].id;
    auto c = stored(id);
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.messages[1].role.kind, chat::RoleKind::Assistant);
    // What was kept is exactly what had been streamed, so the person loses nothing that was
    // already on the screen.
    EXPECT_EQ(c.messages[1].content, streamed);
    EXPECT_FALSE(streamed.empty());
    ASSERT_TRUE(c.messages[1].stats.has_value());
    EXPECT_TRUE(c.messages[1].stats->cancelled);  // ended early, as a stopped reply

    auto done = t.sink->named("chat://done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["content"], streamed);
    EXPECT_EQ(done[0].payload["error"], text);
    EXPECT_EQ(done[0].payload["stats"]["cancelled"], true);
    auto o = op(id);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->state, ops::OpState::Failed);
    EXPECT_EQ(o->error, text);
    auto j = journal();
    ASSERT_EQ(j.size(), 1u);
    // Kept text does not make it a generation: the single record is a failure that carries the
    // same message as the operation and the event.
    EXPECT_EQ(j[0].event, "failure");
    EXPECT_EQ(j[0].error_kind, text);

    // Retry: the kept part gives way to a reply from a fresh engine.
    auto again = stopped_early([&] { return chat::regenerate(app, llm, ops, ws, id); });
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    auto after = stored(id);
    // Still two turns: the new reply took the place of the partial one instead of being added
    // after it.
    ASSERT_EQ(after.messages.size(), 2u);
    EXPECT_FALSE(after.messages[1].content.empty());
    // A different pid shows that a new server was started and that the dead one was not reused.
    EXPECT_NE(held_pid(), pid);
    EXPECT_EQ(journal()[0].event, "generation");
}

TEST_F(Scripted, AReplyStoppedBeforeItsFirstPieceKeepsOnlyTheTurn) {
    Reply r = oai_stream({.pieces = {"late"}});
    r.stall_after = 1;  // the role chunk, which carries no text, then nothing
    engine.queue(kEngineChatPath, r);
    std::thread canceller([&] {
        // Waiting for the request first makes sure that the cancel hits a reply the engine was
        // already asked for. An ASSERT in here returns from the lambda alone; the test's own
        // thread goes on.
        ASSERT_TRUE(engine.wait_for_requests(kEngineChatPath, 1, Millis(30000)));
        ASSERT_TRUE(eventually(30s, [&] {
            for (const auto& o : ops.snapshot())
                if (o.kind == ops::OpKind::Generation) return ops.cancel(o.id);
            return false;
        }));
    });
    auto id = send("Never mind.");
    canceller.join();
    engine.release();
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    auto c = stored(*id);
    ASSERT_EQ(c.messages.size(), 1u);  // no empty reply
    EXPECT_EQ(c.messages[0].content, "Never mind.");
    auto done = t.sink->named("chat://done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload["content"], "");
    // With no text there are no figures either: `stats` is null here, whereas a reply stopped
    // after its first piece has figures with `cancelled` set.
    EXPECT_TRUE(done[0].payload["stats"].is_null());
    EXPECT_TRUE(done[0].payload["error"].is_null());
    EXPECT_TRUE(journal().empty());  // no generation figures
    auto o = op(*id);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->state, ops::OpState::Cancelled);
}

TEST_F(Scripted, AnEmbeddingModelIsNoChatModel) {
    const RegisteredModel embed = register_model(root(), tiny_embed_model(), embedder_entry());
    const std::string refusal =
        "Nomic Embed Text v1.5 is an embedding model: it searches documents and cannot answer a chat; "
        "choose a chat model";
    // The command refuses it and keeps the model the workspace had.
    Harness h;
    auto answer = h.call("set_workspace_model", {{"id", ws}, {"sha256", embed.sha256}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["message"], "workspace error: " + refusal) << answer.value;
    EXPECT_EQ(workspaces::read_manifest(root() / "workspaces" / ws).value().active_model, model.sha256);
    EXPECT_TRUE(h.call("set_workspace_model", {{"id", ws}, {"sha256", model.sha256}}).ok);

    // A workspace that holds one already (chosen before it was refused) gets no reply from it:
    // nothing is stored and the engine is not asked.
    set_workspace([&](workspaces::Workspace& w) { w.active_model = embed.sha256; });
    const std::string chat_refusal = "chat error: " + refusal + " for this workspace";
    chat::Conversation c;
    c.id = "c-1";
    c.workspace_id = ws;
    c.title = "T";
    chat::ChatMessage q;
    q.role = chat::read_role("user");
    q.content = "q";
    c.messages.push_back(q);
    ASSERT_TRUE(chat::save(root(), c).ok());
    const std::string before = read_text(file("c-1"));
    t.sink->clear();
    // All four ways into a reply: a new conversation, an existing one, a regenerate and an edit.
    for (auto call : {std::function<Result<std::string>()>([&] { return send("Hello?"); }),
                      std::function<Result<std::string>()>([&] { return send("Hello?", "c-1"); }),
                      std::function<Result<std::string>()>([&] { return chat::regenerate(app, llm, ops, ws, "c-1"); }),
                      std::function<Result<std::string>()>(
                          [&] { return chat::edit_and_resend(app, llm, ops, ws, "c-1", 0, "edited"); })}) {
        auto refused = call();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().to_string(), chat_refusal);
    }
    EXPECT_EQ(read_text(file("c-1")), before);
    // Still the one conversation saved above: the refused send without an id left no new one
    // behind.
    EXPECT_EQ(chat::list(root(), ws).value().size(), 1u);
    EXPECT_TRUE(engine.requests(kEngineChatPath).empty());
    EXPECT_TRUE(t.sink->events().empty());
}

// The scripted engine says it serves a context of 1,024 tokens and counts every prompt as
// `tokens` long ("/apply-template", then "/tokenize"): longer than it takes, so every prompt the
// fitting builds is counted again smaller.
struct Fitting : Scripted {
    static constexpr std::uint32_t kContext = 1024;
    Fitting() {
        runtime::LlmServer s{runtime::Backend::Metal, model.sha256, "Tiny Chat", std::nullopt, engine.port(), false};
        s.context_tokens = kContext;
        llm.hold(std::move(s));
        engine.set("/apply-template", Reply::json({{"prompt", "rendered"}}));
    }
    // The reply to "/tokenize" matters by the length of its list and not by the token values:
    // 5,000 entries count as 5,000 tokens, against a context of 1,024.
    static Reply counted(std::size_t tokens) { return Reply::json({{"tokens", std::vector<int>(tokens, 7)}}); }
    std::size_t calls() { return engine.requests("/apply-template").size() + engine.requests("/tokenize").size(); }
};

// The fitting calls the engine two by two, each call up to 10 s: a Stop between them ends the
// turn there. Nothing more is counted, no reply is asked for, and only the person's turn stays.
TEST_F(Fitting, AStopWhileThePromptIsFittedEndsTheTurnBeforeTheNextCall) {
    chat::Conversation c;
    c.id = "c-long";
    c.workspace_id = ws;
    c.title = "Long";
    std::string words;
    // Each turn is 200 times 5 bytes, 1,000 in all. Twelve of them leave the fitting plenty to
    // drop, so it would go on counting if it were not stopped.
    for (int k = 0; k < 200; ++k) words += "word ";
    for (int k = 0; k < 12; ++k) {
        chat::ChatMessage m;
        m.role = chat::read_role(k % 2 == 0 ? "user" : "assistant");
        m.content = words;
        c.messages.push_back(std::move(m));
    }
    ASSERT_TRUE(chat::save(root(), c).ok());
    Reply slow = counted(5000);
    slow.hold = true;  // the first count waits until released
    // A queued reply serves one request ahead of the standing one. The first count is therefore
    // held, and any later count would be answered at once and show up in the totals below.
    engine.queue("/tokenize", slow);
    engine.set("/tokenize", counted(5000));
    Result<std::string> out = QuorError::chat("not run");
    std::thread th([&] { out = send("And now?", "c-long"); });
    // Returns once a request is waiting at the engine, so the cancel falls inside the first count
    // and not before it.
    ASSERT_TRUE(engine.wait_for_waiting(1, Millis(30000)));
    EXPECT_TRUE(ops.cancel("gen:c-long"));
    engine.release();
    th.join();
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    // One call to each endpoint is a single count. A second one would mean that the fitting went
    // on after the stop.
    EXPECT_EQ(engine.requests("/apply-template").size(), 1u);
    EXPECT_EQ(engine.requests("/tokenize").size(), 1u);
    EXPECT_TRUE(engine.requests(kEngineChatPath).empty());
    // The 12 saved turns and the new question, with no reply after it.
    EXPECT_EQ(stored("c-long").messages.size(), 13u);
    auto o = op("c-long");
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->state, ops::OpState::Cancelled);
}

// A prompt of the instruction and the newest turn alone cannot shrink: counted too long once, it
// is sent as it is (the engine then says by how much) without being counted again. One with
// earlier turns is counted as it shrinks, never twice the same.
TEST_F(Fitting, APromptThatCannotShrinkIsCountedOnce) {
    // Every count comes out as 5,000 however small the prompt is, so the fitting can never reach
    // 1,024 and must stop for want of anything left to drop.
    engine.set("/tokenize", counted(5000));
    auto id = send("A question far too long for the engine.");
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    EXPECT_EQ(engine.requests("/apply-template").size(), 1u);
    EXPECT_EQ(engine.requests("/tokenize").size(), 1u);
    EXPECT_EQ(engine.requests(kEngineChatPath).size(), 1u);

    // With earlier turns: the whole prompt, then smaller ones down to the newest turn alone.
    engine.clear_requests();
    // The conversation now holds a question and its reply, so this prompt has earlier turns to
    // give up.
    auto again = send("And another.", *id);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    const auto counts = engine.requests("/apply-template");
    EXPECT_EQ(counts.size(), engine.requests("/tokenize").size());
    std::set<std::string> bodies;
    // `insert` reports false for a body already in the set, so two identical requests fail here. A
    // repeated count would cost a call and could not give another answer.
    for (const auto& r : counts) EXPECT_TRUE(bodies.insert(r.body).second) << "counted twice: " << r.body;
    ASSERT_FALSE(counts.empty());
    // The last prompt counted is the smallest: the newest turn alone.
    const Json last = counts.back().json()["messages"];
    EXPECT_EQ(last.back()["content"], "And another.");
    // Whatever precedes the newest turn must be a system message, so no earlier turn is left.
    // Writing `k + 1 < size` avoids `size - 1`, which would wrap round on an empty list.
    for (std::size_t k = 0; k + 1 < last.size(); ++k) EXPECT_EQ(last[k]["role"], "system") << last.dump();
}

}  // namespace
