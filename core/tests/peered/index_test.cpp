// The indexing pipeline against the real embedder: the kit's llama-server in embedding mode on
// its 768-dimension model, started by the core from a runtime provisioned off the release
// stand-in; and the scripted Ollama where an embedder must misbehave.
#include "ragstore/index/index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "lib/dispatcher.hpp"
#include "ops/ops.hpp"
#include "peered/process_peers.hpp"
#include "peers/engine_stand_in.hpp"
#include "peers/tiny_models.hpp"
#include "ragstore/chunk/chunk.hpp"
#include "ragstore/embed/embed.hpp"
#include "ragstore/embed/embedder.hpp"
#include "ragstore/extract/extract.hpp"
#include "ragstore/files/files.hpp"
#include "ragstore/graph/graph.hpp"
#include "ragstore/index/vectors.hpp"
#include "ragstore/pipeline/pipeline.hpp"
#include "runtime/llm.hpp"
#include "support/test_support.hpp"
#include "workspaces/data_root.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quor_test;
using namespace quor_test::peers;
namespace rix = quor_lib::ragstore::index;
namespace emb = quor_lib::ragstore::embed;
namespace ops = quor_lib::ops;

// A section of `tokens` estimated tokens (characters / 4) under its own heading.
std::string section(const std::string& heading, std::size_t tokens) {
    std::string body;
    while (body.size() + 40 <= tokens * 4) body += "The quick brown fox jumps over the dog.\n";
    body.append(tokens * 4 + 2 - body.size(), 'x');
    return "# " + heading + "\n\n" + body + "\n\n";
}

struct IndexApp : ::testing::Test {
    ProcessPeers& peers = index_peers();
    OllamaStandIn& ollama = peers.ollama;
    TempHome home;
    LogCapture logs;
    TestApp t;
    quor_lib::AppHandle& app = t.handle;

    IndexApp() { quor_lib::register_states(*t.app); }
    ~IndexApp() override { emb::stop_embed_server(app); }

    // Imports a Markdown document with this text, as file_add does (copy, then extraction).
    std::string import(const std::string& name, const std::string& text) {
        const fs::path src = home.home() / name;
        write_text(src, text);
        auto sha = quor_lib::ragstore::files::add(app, quor_test::resolved_root(), src.string());
        EXPECT_TRUE(sha.ok()) << sha.error().to_string();
        quor_lib::ragstore::extract::extract_imported(app, quor_test::resolved_root(), *sha);
        return *sha;
    }

    rix::Connection connect() { return std::move(rix::connect_index(home.data_root())).value(); }

    rix::IndexedFile row(const std::string& sha) {
        auto c = connect();
        return **rix::get_file(c, sha);
    }

    std::uint64_t chunk_count(const std::string& sha) {
        auto c = connect();
        auto s = c.prepare("SELECT count(*) FROM chunks WHERE file_sha=?1");
        EXPECT_TRUE(s->bind_text(1, sha).ok());
        EXPECT_TRUE(*s->step());
        return *s->uint64(0);
    }

    std::uint64_t vector_count(const std::string& sha) {
        auto c = connect();
        return *rix::count_vectors(c, "[\"" + sha + "\"]");
    }

    // The details of "idx:{sha}" as the registry sent them, without repeats in a row.
    std::vector<std::string> details(const std::string& sha) {
        std::vector<std::string> out;
        for (const auto& e : t.sink->named("ops://changed")) {
            for (const auto& op : e.payload) {
                if (op["id"] != "idx:" + sha) continue;
                std::string d = op["detail"].get<std::string>();
                if (!d.empty() && (out.empty() || out.back() != d)) out.push_back(d);
            }
        }
        return out;
    }

    std::optional<ops::Operation> operation(const std::string& sha) {
        for (auto& op : app.state<ops::Ops>().snapshot()) {
            if (op.id == "idx:" + sha) return op;
        }
        return std::nullopt;
    }
};

// The application's own embedding server on the kit's embedder; no Ollama.
struct RealEmbedder : IndexApp {
    RealEmbedder() { register_model(home.data_root(), tiny_embed_model(), embedder_entry()); }

    // The real embedder, counting its calls and calling `after(n)` after the n-th.
    rix::IndexHooks counting(std::function<void(int)> after) {
        auto real = emb::index_embedder(app, quor_test::resolved_root());
        auto calls = std::make_shared<std::atomic<int>>(0);
        return rix::IndexHooks{[real, calls, after](const std::vector<std::string>& texts) {
                                   auto r = real(texts);
                                   after(++*calls);
                                   return r;
                               },
                               nullptr};
    }
};

TEST_F(RealEmbedder, MarkdownDocumentIsEmbeddedInBatchesOfEstimatedTokens) {
    const std::string text = section("One", 300) + section("Two", 300) + section("Three", 100);
    std::vector<std::uint32_t> estimates;
    for (const auto& c : quor_lib::ragstore::chunk::chunk_text(text)) estimates.push_back(c.token_est);
    ASSERT_EQ(estimates, (std::vector<std::uint32_t>{300, 300, 100}));
    const std::string sha = import("notes.md", text);
    const std::size_t lists_before = t.sink->named("rag://files").size();

    auto st = rix::run_index(app, quor_test::resolved_root(), sha);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    // The page gets the list when the embedding starts and when the run ends, not after every
    // status change.
    auto lists = t.sink->named("rag://files");
    ASSERT_EQ(lists.size() - lists_before, 2u);
    EXPECT_EQ(lists[lists_before].payload[0]["indexStatus"], "embedding");
    EXPECT_EQ(lists.back().payload[0]["indexStatus"], "vector");
    EXPECT_EQ(lists.back().payload[0]["chunkCount"], 3);

    auto f = row(sha);
    EXPECT_EQ(f.index_status, "vector");
    EXPECT_EQ(f.index_tier, "vector");  // no unified memory on this machine
    EXPECT_EQ(f.graph_status, "none");
    EXPECT_EQ(f.error, std::nullopt);
    EXPECT_EQ(f.chunk_count, 3u);
    EXPECT_EQ(chunk_count(sha), 3u);
    EXPECT_EQ(vector_count(sha), 3u);
    // Batches [first] and [second, third]: progress before each.
    EXPECT_EQ(details(sha), (std::vector<std::string>{"0/3 chunks embedded", "1/3 chunks embedded"}));
    EXPECT_FALSE(operation(sha).has_value());  // done operations leave the registry
    {
        auto c = connect();
        auto s = c.prepare("SELECT value FROM meta WHERE key='embed_model'");
        ASSERT_TRUE(*s->step());
        EXPECT_EQ(*s->text(0), "nomic-embed-text-v1.5");
        auto report = rix::file_health(c, sha);
        EXPECT_EQ((*report)->health, "green");
    }

    // A re-index starts over without extracting again, and ends in the same state.
    auto before = row(sha);
    ASSERT_TRUE(rix::reindex(app, quor_test::resolved_root(), sha).ok());
    EXPECT_EQ(row(sha).index_status, "vector");
    EXPECT_EQ(chunk_count(sha), 3u);
    EXPECT_EQ(vector_count(sha), 3u);
    EXPECT_EQ(row(sha).extract_status, before.extract_status);
}

TEST_F(RealEmbedder, BlankTextEndsExtractFailedWithItsNote) {
    const std::string sha = import("blank.md", "   \n\n\t\n");
    auto st = rix::run_index(app, quor_test::resolved_root(), sha);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "workspace error: extraction produced no text");
    auto f = row(sha);
    EXPECT_EQ(f.index_status, "extract_failed");
    EXPECT_EQ(f.error, "no text could be extracted (scanned PDFs need OCR — not supported yet)");
    auto op = operation(sha);
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(op->state, ops::OpState::Failed);
    EXPECT_EQ(op->error, "workspace error: extraction produced no text");
}

// Texts without line feeds, added and embedded for real: 20 KB of prose on one line, and 100 KB
// of an old export whose lines end in a carriage return alone. Each is cut into chunks the
// embedding server takes, none longer than the limit (and, for the export, one of its lines).
TEST_F(RealEmbedder, TextsWithoutLineFeedsAreEmbeddedInChunksWithinTheLimit) {
    std::string one_line;
    for (int i = 0; one_line.size() < 20000; ++i) one_line += "token" + std::to_string(i % 50) + " ";
    std::string old_export;
    std::size_t longest = 0;
    for (int p = 0; old_export.size() < 100000; ++p) {
        for (int l = 0; l < 12; ++l) {
            const std::string line =
                "Paragraph " + std::to_string(p) + ", line " + std::to_string(l) + " of the export.";
            longest = std::max(longest, line.size());
            old_export += line + "\r";
        }
        old_export += "\r";
    }
    struct Case {
        const char* name;
        const std::string& text;
        std::size_t most;  // characters of a chunk at most
    };
    for (const Case& c : {Case{"one-line.txt", one_line, quor_lib::ragstore::chunk::kChunkLimit},
                          Case{"old-export.txt", old_export, quor_lib::ragstore::chunk::kChunkLimit + longest + 1}}) {
        SCOPED_TRACE(c.name);
        const std::string sha = import(c.name, c.text);
        auto st = rix::run_index(app, quor_test::resolved_root(), sha);
        ASSERT_TRUE(st.ok()) << st.error().to_string();
        EXPECT_EQ(row(sha).index_status, "vector");
        const std::uint64_t n = chunk_count(sha);
        EXPECT_GT(n, c.text.size() / quor_lib::ragstore::chunk::kChunkLimit);
        EXPECT_EQ(vector_count(sha), n);
        auto conn = connect();
        auto s = conn.prepare("SELECT text FROM chunks WHERE file_sha=?1");
        ASSERT_TRUE(s->bind_text(1, sha).ok());
        while (*s->step()) {
            const std::string text = *s->text(0);
            EXPECT_LE(quor_lib::text::char_count(text), c.most);
            EXPECT_EQ(text.find('\r'), std::string::npos);
        }
    }
}

TEST_F(RealEmbedder, CancelAfterTwoOfFiveBatchesKeepsTheirChunksAndEndsImported) {
    std::string text;
    for (int i = 0; i < 5; ++i) text += section("Part " + std::to_string(i), 340);
    const std::string sha = import("long.md", text);
    auto hooks = counting([&](int n) {
        if (n == 2) app.state<ops::Ops>().cancel("idx:" + sha);
    });

    auto st = rix::run_index(app, quor_test::resolved_root(), sha, hooks);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    auto f = row(sha);
    EXPECT_EQ(f.index_status, "imported");
    EXPECT_EQ(f.error, "cancelled");
    EXPECT_EQ(chunk_count(sha), 2u);  // kept until the next run
    auto op = operation(sha);
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(op->state, ops::OpState::Cancelled);
}

// A batch is stored whole or not at all: a vector that cannot be stored (not a finite number)
// leaves none of its batch's chunks, while the batch before it stays.
TEST_F(RealEmbedder, AFailedStoreLeavesNothingOfItsBatch) {
    const std::string sha = import("notes.md", section("One", 300) + section("Two", 300) + section("Three", 100));
    auto real = emb::index_embedder(app, quor_test::resolved_root());
    auto calls = std::make_shared<int>(0);
    rix::IndexHooks hooks{[real, calls](const std::vector<std::string>& texts) {
                              auto r = real(texts);
                              if (r.ok() && ++*calls == 2) r->back()[5] = std::numeric_limits<float>::quiet_NaN();
                              return r;
                          },
                          nullptr};

    auto st = rix::run_index(app, quor_test::resolved_root(), sha, hooks);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().to_string().find("embedding json: "), std::string::npos) << st.error().to_string();
    EXPECT_EQ(row(sha).index_status, "embedding");
    EXPECT_EQ(chunk_count(sha), 1u);  // the first batch; nothing of the second
    EXPECT_EQ(vector_count(sha), 1u);
    EXPECT_EQ(operation(sha)->state, ops::OpState::Failed);

    // The next run starts over and stores every chunk.
    ASSERT_TRUE(rix::run_index(app, quor_test::resolved_root(), sha).ok());
    EXPECT_EQ(chunk_count(sha), 3u);
    EXPECT_EQ(vector_count(sha), 3u);
}

// Each batch is stored while the next one is embedded. A failure on either side stops the run
// with the batches before it stored and nothing of the failing one: a failed call leaves the
// document "index_failed"; a batch that cannot be stored leaves it "embedding", and the next
// batch, embedded meanwhile, is not stored. No call is made after the failure.
TEST_F(RealEmbedder, AFailureWhileTheNextBatchIsUnderWayKeepsOnlyTheBatchesBeforeIt) {
    struct Case {
        const char* what;
        bool call_fails;  // the second call fails; else its vector cannot be stored
        const char* status;
        int calls;
    };
    for (const Case& k :
         {Case{"the second call fails while the first batch is stored", true, "index_failed", 2},
          Case{"the second batch cannot be stored while the third is embedded", false, "embedding", 3}}) {
        SCOPED_TRACE(k.what);
        std::string text;
        for (int i = 0; i < 5; ++i) text += section(std::string(k.what) + " " + std::to_string(i), 340);
        const std::string sha = import(std::string(k.call_fails ? "call" : "store") + ".md", text);
        auto real = emb::index_embedder(app, quor_test::resolved_root());
        auto calls = std::make_shared<std::atomic<int>>(0);
        const bool call_fails = k.call_fails;
        rix::IndexHooks hooks{[=](const std::vector<std::string>& texts) -> quor_lib::Result<emb::Vectors> {
                                  const int n = ++*calls;
                                  auto r = real(texts);
                                  if (n == 2 && call_fails) r = quor_lib::QuorError::workspace("embedder went away");
                                  if (n == 2 && !call_fails && r.ok())
                                      r->back()[5] = std::numeric_limits<float>::quiet_NaN();
                                  return r;
                              },
                              nullptr};

        auto st = rix::run_index(app, quor_test::resolved_root(), sha, hooks);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(calls->load(), k.calls);
        EXPECT_EQ(row(sha).index_status, k.status);
        if (call_fails) {
            EXPECT_EQ(st.error().to_string(), "workspace error: embedder went away");
            EXPECT_EQ(row(sha).error, "workspace error: embedder went away");
        } else {
            EXPECT_NE(st.error().to_string().find("embedding json: "), std::string::npos) << st.error().to_string();
        }
        EXPECT_EQ(chunk_count(sha), 1u);
        EXPECT_EQ(vector_count(sha), 1u);
        EXPECT_EQ(operation(sha)->state, ops::OpState::Failed);
    }
}

// While a run is under way, a second run, a re-index and an upgrade are all refused and change
// nothing: the running run's stored chunks stay and it ends normally.
TEST_F(RealEmbedder, RunsReindexAndUpgradeAreRefusedWhileARunIsUnderWay) {
    const std::string sha = import("two.md", section("A", 340) + section("B", 340));
    std::mutex mu;
    std::condition_variable cv;
    bool second_call = false;
    bool go_on = false;
    auto hooks = counting([&](int n) {
        if (n != 1) return;
        std::unique_lock<std::mutex> lock(mu);
        second_call = true;
        cv.notify_all();
        cv.wait_for(lock, 60s, [&] { return go_on; });
    });
    quor_lib::Status run;
    std::thread worker([&] { run = rix::run_index(app, quor_test::resolved_root(), sha, hooks); });
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 120s, [&] { return second_call; }));
    }
    // The first batch is embedded, not yet stored.
    for (auto attempt :
         {rix::reindex(app, quor_test::resolved_root(), sha), rix::run_index(app, quor_test::resolved_root(), sha),
          rix::upgrade_to_graph(app, quor_test::resolved_root(), sha)}) {
        ASSERT_FALSE(attempt.ok());
        EXPECT_EQ(attempt.error().to_string(), "workspace error: index already running for this file");
    }
    EXPECT_EQ(row(sha).index_status, "embedding");  // the refusals changed nothing
    {
        std::lock_guard<std::mutex> lock(mu);
        go_on = true;
        cv.notify_all();
    }
    worker.join();
    ASSERT_TRUE(run.ok()) << run.error().to_string();
    EXPECT_EQ(row(sha).index_status, "vector");
    EXPECT_EQ(chunk_count(sha), 2u);
    EXPECT_EQ(vector_count(sha), 2u);
}

// An override "graph" forces the graph pass on any machine; without a chat engine the pass
// fails, and the run still succeeds with the document on the vector tier.
TEST_F(RealEmbedder, GraphOverrideRunsThePassAndItsFailureLeavesTheDocumentOnVectors) {
    const std::string sha = import("graph.md", section("G", 200));
    {
        auto c = connect();
        ASSERT_TRUE(rix::set_tier_override(app, quor_test::resolved_root(), c, sha, rix::IndexTier::Graph).ok());
    }
    ASSERT_TRUE(rix::run_index(app, quor_test::resolved_root(), sha).ok());
    auto f = row(sha);
    EXPECT_EQ(f.index_status, "vector");
    EXPECT_EQ(f.index_tier, "vector");
    EXPECT_EQ(f.graph_status, "failed");
    EXPECT_EQ(f.error, "workspace error: deep indexing needs the chat engine running — load a model first");
    auto rag = logs.messages("rag");
    EXPECT_NE(std::find(rag.begin(), rag.end(),
                        "graph pass failed for " + sha +
                            ": workspace error: deep indexing needs the chat engine running — load a model first"),
              rag.end());
}

// Cancelled during the graph pass: the vectors stand, the graph waits, the model is not recorded.
TEST_F(RealEmbedder, CancelDuringTheGraphPassKeepsTheVectors) {
    EngineStandIn engine;
    (void)app.state<quor_lib::runtime::Llm>().hold(quor_lib::runtime::LlmServer{
        quor_lib::runtime::Backend::Metal, std::string(64, 'b'), "tiny", std::nullopt, engine.port(), false});
    Reply held = oai_completion(R"({"entities":[{"name":"Fox"}]})");
    held.hold = true;
    engine.queue(kEngineChatPath, held);
    const std::string sha =
        import("fox.md", section("A", 200) + section("B", 200) + section("C", 200) + section("D", 200));
    {
        auto c = connect();
        ASSERT_TRUE(rix::set_tier_override(app, quor_test::resolved_root(), c, sha, rix::IndexTier::Graph).ok());
    }
    quor_lib::Status run;
    std::thread worker([&] { run = rix::run_index(app, quor_test::resolved_root(), sha); });
    ASSERT_TRUE(engine.wait_for_requests(kEngineChatPath, 1, 120s));
    ASSERT_TRUE(app.state<ops::Ops>().cancel("idx:" + sha));
    engine.release();
    worker.join();
    quor_lib::runtime::stop(app.state<quor_lib::runtime::Llm>());
    ASSERT_TRUE(run.ok()) << run.error().to_string();

    auto f = row(sha);
    EXPECT_EQ(f.index_status, "vector");
    EXPECT_EQ(f.index_tier, "vector");
    EXPECT_EQ(f.graph_status, "pending");
    EXPECT_EQ(f.error, "cancelled");
    EXPECT_EQ(f.chunk_count, 4u);
    EXPECT_EQ(vector_count(sha), 4u);
    EXPECT_EQ(engine.requests(kEngineChatPath).size(), 1u);  // the second batch never went
    auto c = connect();
    auto s = c.prepare("SELECT 1 FROM meta WHERE key='embed_model'");
    EXPECT_FALSE(*s->step());
    EXPECT_EQ(operation(sha)->state, ops::OpState::Cancelled);
}

// An embedder that answers fewer vectors than it was given texts: the run fails with a clear
// text and stores nothing of that batch, so no chunk is counted without its vector.
struct ShortEmbedder : IndexApp {
    ShortEmbedder() {
        ollama.reset(kOllamaTagsPath);
        ollama.set_models({"nomic-embed-text:latest"});
    }
};

TEST_F(ShortEmbedder, AShortReplyIsAnEmbeddingError) {
    const std::string sha = import("pair.md", section("A", 200) + section("B", 200));
    ollama.queue(kOllamaEmbedPath, ollama_embed_reply("nomic-embed-text", {std::vector<float>(768, 0.5f)}));

    auto st = rix::run_index(app, quor_test::resolved_root(), sha);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "workspace error: embedding: 1 vectors for 2 chunks");
    auto f = row(sha);
    EXPECT_EQ(f.index_status, "index_failed");
    EXPECT_EQ(f.error, "workspace error: embedding: 1 vectors for 2 chunks");
    EXPECT_EQ(f.chunk_count, 0u);
    EXPECT_EQ(chunk_count(sha), 0u);
    EXPECT_EQ(vector_count(sha), 0u);
    ASSERT_EQ(ollama.requests(kOllamaEmbedPath).size(), 1u);
    EXPECT_EQ(ollama.requests(kOllamaEmbedPath)[0].json()["input"].size(), 2u);
}

}  // namespace
