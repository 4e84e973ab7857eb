// The entity-graph pass against a held chat engine: the kit's scripted OpenAI-style engine where
// replies must say something particular, the scripted Ollama for its chat endpoint, and the real
// llama-server on the kit's tiny chat model, whose replies are never a graph.
#include "ragstore/graph/graph.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/dispatcher.hpp"
#include "ops/ops.hpp"
#include "peered/process_peers.hpp"
#include "peers/engine_stand_in.hpp"
#include "peers/tiny_models.hpp"
#include "ragstore/index/index.hpp"
#include "ragstore/index/vectors.hpp"
#include "ragstore/pipeline/pipeline.hpp"
#include "runtime/llm.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quor_test;
using namespace quor_test::peers;
namespace rix = quor_lib::ragstore::index;
namespace graph = quor_lib::ragstore::graph;
namespace ops = quor_lib::ops;
using nlohmann::json;

const std::string kSha(64, 'a');

std::string reply_of(const json& extraction) { return extraction.dump(); }

json entity(const std::string& name, const std::string& kind = "concept") { return {{"name", name}, {"kind", kind}}; }
json relation(const std::string& src, const std::string& rel, const std::string& dst) {
    return {{"src", src}, {"rel", rel}, {"dst", dst}};
}

struct GraphPass : ::testing::Test {
    ProcessPeers& peers = index_peers();
    TempHome home;
    LogCapture logs;
    TestApp t;
    quor_lib::AppHandle& app = t.handle;
    std::vector<std::int64_t> chunk_ids;

    GraphPass() { quor_lib::register_states(*t.app); }
    ~GraphPass() override { quor_lib::runtime::stop(app.state<quor_lib::runtime::Llm>()); }

    rix::Connection connect() { return std::move(rix::connect_index(home.data_root())).value(); }

    // A document row with these chunk texts, in seq order.
    void document(const std::vector<std::string>& texts) {
        auto c = connect();
        ASSERT_TRUE(rix::upsert_file(c, kSha, "doc.md", "text/markdown", 1, "2025-01-01T00:00:00Z").ok());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto id =
                rix::insert_chunk(c, kSha, static_cast<std::uint32_t>(i), texts[i], "", 10, std::nullopt, std::nullopt);
            ASSERT_TRUE(id.ok());
            chunk_ids.push_back(*id);
        }
        ASSERT_TRUE(rix::set_tier_stats(nullptr, c, kSha, "vector", texts.size(), 0, 5).ok());
        ASSERT_TRUE(rix::set_index_status(nullptr, c, kSha, "vector", std::nullopt).ok());
    }

    void hold(quor_lib::runtime::Backend backend, std::optional<std::uint16_t> port) {
        (void)app.state<quor_lib::runtime::Llm>().hold(
            quor_lib::runtime::LlmServer{backend, std::string(64, 'b'), "tiny", std::nullopt, port, false});
    }

    // Runs the pass inside its operation, as the pipeline does.
    quor_lib::Status pass(ops::CancelToken* token_out = nullptr) {
        auto token = app.state<ops::Ops>().begin(app, "idx:" + kSha, ops::OpKind::Index, "Deep indexing · doc.md", true,
                                                 std::nullopt);
        if (token_out) *token_out = *token;
        auto c = connect();
        auto st = graph::build_file_graph(app, quor_test::resolved_root(), c, kSha, *token);
        app.state<ops::Ops>().done(app, "idx:" + kSha);
        return st;
    }

    std::optional<std::string> meta(const std::string& key) {
        auto c = connect();
        auto s = c.prepare("SELECT value FROM meta WHERE key=?1");
        EXPECT_TRUE(s->bind_text(1, key).ok());
        if (!*s->step()) return std::nullopt;
        return *s->text(0);
    }

    std::vector<std::pair<std::uint64_t, std::string>> progress() {
        std::vector<std::pair<std::uint64_t, std::string>> out;
        for (const auto& e : t.sink->named("ops://changed")) {
            for (const auto& op : e.payload) {
                if (op["id"] != "idx:" + kSha || op["progressCurrent"].is_null()) continue;
                std::pair<std::uint64_t, std::string> p{op["progressCurrent"].get<std::uint64_t>(),
                                                        op["detail"].get<std::string>()};
                if (out.empty() || out.back() != p) out.push_back(p);
            }
        }
        return out;
    }
};

struct ScriptedEngine : GraphPass {
    EngineStandIn engine;
    ScriptedEngine() { hold(quor_lib::runtime::Backend::Metal, engine.port()); }

    void reply(const json& extraction) { engine.queue(kEngineChatPath, oai_completion(reply_of(extraction))); }
    std::vector<std::string> user_texts() {
        std::vector<std::string> out;
        for (const auto& r : engine.requests(kEngineChatPath)) out.push_back(r.json()["messages"][1]["content"]);
        return out;
    }
};

TEST_F(ScriptedEngine, SevenChunksGoInBatchesOfThreeThreeAndOne) {
    document({"c0", "c1", "c2", "c3", "c4", "c5", "c6"});
    const json empty = {{"entities", json::array()}, {"relations", json::array()}};
    for (int i = 0; i < 3; ++i) reply(empty);

    ASSERT_TRUE(pass().ok());
    EXPECT_EQ(user_texts(), (std::vector<std::string>{"c0\nc1\nc2\n", "c3\nc4\nc5\n", "c6\n"}));
    EXPECT_EQ(progress(),
              (std::vector<std::pair<std::uint64_t, std::string>>{
                  {0, "deep indexing 0/7 chunks"}, {3, "deep indexing 3/7 chunks"}, {6, "deep indexing 6/7 chunks"}}));
    const json body = engine.requests(kEngineChatPath)[0].json();
    EXPECT_EQ(body["model"], "tiny");
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["max_tokens"], 1200);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 361u);
    EXPECT_EQ(body["messages"][1]["role"], "user");
    EXPECT_EQ(meta("graph_skipped"), "0");
    auto rag = logs.messages("rag");
    EXPECT_NE(std::find(rag.begin(), rag.end(), "graph pass " + kSha + ": 3 batches ok, 0 skipped"), rag.end());
}

// The pass reads a document's chunks a window at a time: a document of more chunks than several
// windows, stored in the reverse of their order, still goes to the engine in seq order, three at
// a time, every chunk once.
TEST_F(ScriptedEngine, AManyChunkDocumentGoesInSeqOrderAcrossItsReadingWindows) {
    constexpr std::size_t kChunks = 800;
    {
        auto c = connect();
        ASSERT_TRUE(rix::upsert_file(c, kSha, "doc.md", "text/markdown", 1, "2025-01-01T00:00:00Z").ok());
        for (std::size_t i = kChunks; i-- > 0;) {
            ASSERT_TRUE(rix::insert_chunk(c, kSha, static_cast<std::uint32_t>(i), "c" + std::to_string(i), "", 10,
                                          std::nullopt, std::nullopt)
                            .ok());
        }
    }
    engine.set(kEngineChatPath, oai_completion(reply_of({{"entities", json::array()}, {"relations", json::array()}})));

    ASSERT_TRUE(pass().ok());
    std::vector<std::string> want;
    for (std::size_t first = 0; first < kChunks; first += 3) {
        std::string text;
        for (std::size_t i = first; i < std::min(first + 3, kChunks); ++i) text += "c" + std::to_string(i) + "\n";
        want.push_back(text);
    }
    EXPECT_EQ(user_texts(), want);
    const auto p = progress();
    ASSERT_EQ(p.size(), want.size());
    EXPECT_EQ(p.back(), (std::pair<std::uint64_t, std::string>{798, "deep indexing 798/800 chunks"}));
}

// A reply with no object is asked once more with the retry text; a second unusable reply skips
// the batch and the next batch goes on. A failed request is not retried.
TEST_F(ScriptedEngine, UnusableRepliesAreRetriedOnceThenSkipped) {
    document({"a", "b", "c", "d", "e", "f", "g"});
    engine.queue(kEngineChatPath, oai_completion("I could not find anything."));
    engine.queue(kEngineChatPath, oai_completion("Still no object here."));
    engine.queue(kEngineChatPath, oai_error(500, "boom"));
    engine.queue(kEngineChatPath,
                 oai_completion("Sure! Here it is:\n```json\n" + reply_of({{"entities", json::array({entity("Go")})}}) +
                                "\n```\nDone."));

    ASSERT_TRUE(pass().ok());
    auto texts = user_texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "a\nb\nc\n");
    EXPECT_EQ(texts[1], "a\nb\nc\n\n\nReturn ONLY the JSON object.");
    EXPECT_EQ(texts[2], "d\ne\nf\n");  // the 500 is not retried
    EXPECT_EQ(texts[3], "g\n");
    EXPECT_EQ(meta("graph_skipped"), "2");
    auto c = connect();
    auto s = c.prepare("SELECT name FROM nodes");
    ASSERT_TRUE(*s->step());
    EXPECT_EQ(*s->text(0), "Go");
}

struct Counts {
    std::string sql;
    std::string expected;
};

// The rows a reply leaves: names normalised and limited to 80 bytes, relations only between
// entities of the same reply, repeated relations weighed, every entity mentioned in every chunk
// of its batch.
TEST_F(ScriptedEngine, RepliesBecomeNodesEdgesAndMentions) {
    document({"one", "two", "three", "four"});
    const std::string name80(80, 'n');
    const std::string name81(81, 'm');
    reply({{"entities", json::array({entity("  Rust ", "tech"), entity("Mozilla", "org"), entity(name80),
                                     entity(name81), entity("   "), json::object({{"name", "NoKind"}})})},
           {"relations", json::array({relation("rust", "made by", "MOZILLA"), relation("Rust", "made by", "Mozilla"),
                                      relation("Rust", "same", "rust"), relation("Rust", "  ", "Mozilla"),
                                      relation("Rust", std::string(81, 'r'), "Mozilla"),
                                      relation("Rust", "knows", name81), relation("Rust", "later", "Python")})}});
    reply({{"entities", json::array({entity("RUST", "language"), entity("Python", "tech")})},
           {"relations",
            json::array({relation("Python", "unlike", "Mozilla"), relation("python", "  unlike ", "rust")})}});

    ASSERT_TRUE(pass().ok());
    auto c = connect();
    auto table = [&](const std::string& sql) {
        auto s = c.prepare(sql);
        std::string out;
        while (*s->step()) out += *s->text(0) + ";";
        return out;
    };
    // One node per case-folded name, its first stored form kept; within a pass the first
    // occurrence sets the kind.
    EXPECT_EQ(
        table("SELECT name || '|' || kind || '|' || name_norm FROM nodes ORDER BY id"),
        "Rust|tech|rust;Mozilla|org|mozilla;" + name80 + "|concept|" + name80 + ";NoKind||nokind;Python|tech|python;");
    // Batch one's relations land on its first chunk; the repeated one weighs 2. Batch two may
    // not name Mozilla, which it did not list.
    EXPECT_EQ(table("SELECT s.name || '>' || e.relation || '>' || d.name || '@' || e.chunk_id || '=' || e.weight "
                    "FROM edges e JOIN nodes s ON s.id=e.src JOIN nodes d ON d.id=e.dst ORDER BY e.id"),
              "Rust>made by>Mozilla@" + std::to_string(chunk_ids[0]) + "=2.0;Python>unlike>Rust@" +
                  std::to_string(chunk_ids[3]) + "=1.0;");
    // Four nodes in three chunks, then two nodes in one chunk.
    EXPECT_EQ(table("SELECT count(*) || '' FROM mentions"), "14;");
    EXPECT_EQ(table("SELECT count(*) || '' FROM mentions m JOIN nodes n ON n.id=m.node_id WHERE n.name_norm='rust'"),
              "4;");
}

TEST_F(GraphPass, WithoutAnEngineThePassRefusesAndWritesNothing) {
    document({"x"});
    auto st = pass();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(),
              "workspace error: deep indexing needs the chat engine running — load a model first");
    EXPECT_EQ(meta("graph_skipped"), std::nullopt);
}

// Cancelling between batches keeps the rows of finished batches and leaves "graph_skipped".
TEST_F(ScriptedEngine, CancelBetweenBatchesEndsPending) {
    document({"a", "b", "c", "d"});
    Reply held = oai_completion(reply_of({{"entities", json::array({entity("Kept")})}}));
    held.hold = true;
    engine.queue(kEngineChatPath, held);
    ops::CancelToken token;
    quor_lib::Status st;
    std::thread worker([&] { st = pass(&token); });
    ASSERT_TRUE(engine.wait_for_requests(kEngineChatPath, 1, 10s));
    ASSERT_TRUE(app.state<ops::Ops>().cancel("idx:" + kSha));
    engine.release();
    worker.join();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(engine.requests(kEngineChatPath).size(), 1u);
    auto c = connect();
    auto f = **rix::get_file(c, kSha);
    EXPECT_EQ(f.graph_status, "pending");
    EXPECT_EQ(f.error, "cancelled");
    EXPECT_EQ(meta("graph_skipped"), std::nullopt);
    auto s = c.prepare("SELECT name FROM nodes");
    ASSERT_TRUE(*s->step());
    EXPECT_EQ(*s->text(0), "Kept");
}

// A pass in which no batch could be read built no graph: the upgrade fails with its text and the
// document stays on vectors; one readable batch is enough for "done".
TEST_F(ScriptedEngine, UpgradeFailsWhenNoBatchSucceeded) {
    document({"a", "b", "c", "d"});
    engine.set(kEngineChatPath, oai_error(500, "down"));
    auto st = rix::upgrade_to_graph(app, quor_test::resolved_root(), kSha);
    ASSERT_FALSE(st.ok());
    const std::string why = "workspace error: graph pass: the chat engine gave no usable reply (2 batches skipped)";
    EXPECT_EQ(st.error().to_string(), why);
    auto c = connect();
    auto f = **rix::get_file(c, kSha);
    EXPECT_EQ(f.index_status, "vector");
    EXPECT_EQ(f.graph_status, "failed");
    EXPECT_EQ(f.error, why);

    engine.reset(kEngineChatPath);
    engine.queue(kEngineChatPath, oai_error(500, "down"));
    reply({{"entities", json::array({entity("X")})}});
    ASSERT_TRUE(rix::upgrade_to_graph(app, quor_test::resolved_root(), kSha).ok());
    f = **rix::get_file(c, kSha);
    EXPECT_EQ(f.index_status, "graph");
    EXPECT_EQ(f.index_tier, "graph");
    EXPECT_EQ(f.graph_status, "done");
    EXPECT_EQ(f.error, std::nullopt);
}

// One unreadable batch is named in the singular.
TEST_F(ScriptedEngine, UpgradeFailureNamesOneBatch) {
    document({"a"});
    engine.set(kEngineChatPath, oai_error(500, "down"));
    auto st = rix::upgrade_to_graph(app, quor_test::resolved_root(), kSha);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(),
              "workspace error: graph pass: the chat engine gave no usable reply (1 batch skipped)");
}

TEST_F(GraphPass, OllamaBackendUsesItsChatEndpoint) {
    OllamaStandIn& ollama = peers.ollama;
    ollama.set_models({"tiny:latest"});
    hold(quor_lib::runtime::Backend::Ollama, std::nullopt);
    document({"a"});
    ollama.queue(kOllamaChatPath, ollama_chat_reply("tiny", reply_of({{"entities", json::array({entity("Ollama")})}})));
    ASSERT_TRUE(pass().ok());
    auto requests = ollama.requests(kOllamaChatPath);
    ASSERT_EQ(requests.size(), 1u);
    const json body = requests[0].json();
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["options"], json({{"temperature", 0.0}}));
    EXPECT_EQ(body["messages"][1]["content"], "a\n");
    EXPECT_FALSE(body.contains("max_tokens"));
}

// The real tiny model never answers with a graph: every batch is skipped and the upgrade fails.
TEST_F(GraphPass, RealTinyModelEndsTheGraphFailed) {
    LlamaServer server({tiny_chat_model(), {"--ctx-size", "8192"}});
    hold(quor_lib::runtime::Backend::Metal, server.port());
    document({"Alice works at Acme in Paris.", "Bob met Alice.", "Acme builds rockets.", "Paris is in France."});
    auto st = rix::upgrade_to_graph(app, quor_test::resolved_root(), kSha);
    ASSERT_FALSE(st.ok());
    auto c = connect();
    auto f = **rix::get_file(c, kSha);
    EXPECT_EQ(f.graph_status, "failed");
    EXPECT_EQ(f.index_status, "vector");
    EXPECT_EQ(meta("graph_skipped"), "2");
}

}  // namespace
