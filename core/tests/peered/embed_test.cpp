// Embeddings against real peers: the kit's llama-server in embedding mode, started by the core
// from a runtime provisioned off the release stand-in, on the kit's 768-dimension embedder
// registered as the library's "nomic-embed-text-v1.5" F16 file; and the scripted Ollama.
//
// The core reads its peer settings once per process: the tests here share one release host and
// one Ollama stand-in per process, set up before the first setting is read. Where a test wants
// no Ollama, the stand-in answers its tags with 404, which the core takes for "not running".
#include "ragstore/embed/embed.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "lib/dispatcher.hpp"
#include "lib/lifecycle.hpp"
#include "net/settings.hpp"
#include "peered/process_peers.hpp"
#include "peers/library.hpp"
#include "peers/llama_server.hpp"
#include "peers/ollama_stand_in.hpp"
#include "peers/release_stand_in.hpp"
#include "peers/tiny_models.hpp"
#include "ragstore/embed/embedder.hpp"
#include "runtime/llm.hpp"
#include "runtime/threads.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quor_test;
using namespace quor_test::peers;
namespace emb = quor_lib::ragstore::embed;

constexpr const char* kMissingModel =
    "workspace error: embedding model not downloaded — use “Download embedding model” in Files";

// The llama-server processes whose parent is this test process.
std::vector<pid_t> server_children() {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && comm == "llama-server" && state != 'Z') out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && ::waitpid(pid, nullptr, WNOHANG) == -1; }

using Peers = quor_test::peers::ProcessPeers;
Peers& peers() { return quor_test::peers::process_peers(); }

// The application with its shared states, under a temporary HOME, with the log recorded.
struct EmbedApp : ::testing::Test {
    Peers& p = peers();
    OllamaStandIn& ollama = p.ollama;
    TempHome home;
    LogCapture logs;
    TestApp t;
    quor_lib::AppHandle& app = t.handle;

    EmbedApp() {
        quor_lib::register_states(*t.app);
        for (const char* path : {kOllamaTagsPath, kOllamaPullPath, kOllamaEmbedPath}) ollama.reset(path);
        ollama.set_models({});
        ollama.set_embedding_dim(emb::kEmbeddingDim);
        ollama.clear_requests();
    }
    ~EmbedApp() override { emb::stop_embed_server(app); }

    emb::Embedder& state() { return app.state<emb::Embedder>(); }

    std::vector<std::string> server_starts() const {
        std::vector<std::string> out;
        for (const auto& m : logs.messages("rag")) {
            if (m.rfind("starting embedding llama-server on port ", 0) == 0) out.push_back(m);
        }
        return out;
    }
};

// The own server: Ollama does not answer.
struct OwnServer : EmbedApp {
    OwnServer() { ollama.set(kOllamaTagsPath, Reply::text("404 page not found", 404)); }

    void install_embedder() { register_model(home.data_root(), tiny_embed_model(), embedder_entry()); }
};

void expect_vectors(const quor_lib::Result<emb::Vectors>& r, std::size_t count) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->size(), count);
    for (const auto& v : *r) {
        ASSERT_EQ(v.size(), emb::kEmbeddingDim);
        EXPECT_TRUE(std::any_of(v.begin(), v.end(), [](float x) { return x != 0.0f; }));
    }
}

TEST_F(OwnServer, CallsShareOneServerAndEveryInputThatFitsTheContextEmbeds) {
    install_embedder();
    EXPECT_TRUE(emb::embed_texts(app, quor_test::resolved_root(), {})->empty());
    EXPECT_TRUE(server_starts().empty());

    auto first = emb::embed_texts(app, quor_test::resolved_root(), {"alpha beta", "gamma"});
    expect_vectors(first, 2);
    // The same text gives the same vector (up to the rounding of another batch) on the next
    // call, from the same server; an input of 2,000 tokens, four times the server's default
    // batch, embeds as well.
    auto second = emb::embed_texts(app, quor_test::resolved_root(), {"gamma", words_text(2000)});
    expect_vectors(second, 2);
    for (std::size_t i = 0; i < emb::kEmbeddingDim; ++i) ASSERT_NEAR(second->at(0)[i], first->at(1)[i], 1e-4) << i;

    ASSERT_EQ(server_starts().size(), 1u);
    const std::string port = std::to_string(*state().port());
    EXPECT_EQ(server_starts()[0], "starting embedding llama-server on port " + port);
    EXPECT_EQ(server_children().size(), 1u);
    // The runtime was provisioned with its progress in the log.
    auto rag = logs.messages("rag");
    EXPECT_NE(std::find(rag.begin(), rag.end(), "extracting runtime…"), rag.end());
}

TEST_F(OwnServer, ConcurrentFirstCallsStartOneProcess) {
    install_embedder();
    std::vector<std::thread> threads;
    std::vector<std::optional<quor_lib::Result<emb::Vectors>>> results(4);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back(
            [&, i] { results[i] = emb::embed_texts(app, quor_test::resolved_root(), {"text " + std::to_string(i)}); });
    }
    for (auto& th : threads) th.join();
    for (auto& r : results) expect_vectors(*r, 1);
    EXPECT_EQ(server_starts().size(), 1u);
    auto children = server_children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(option_value(process_arguments(children.front()), "--threads"), quor_lib::runtime::server_threads_arg());
    EXPECT_EQ(option_value(process_arguments(children.front()), "--poll"), quor_lib::runtime::kServerPoll);
}

TEST_F(OwnServer, IdleAndExitStopsEndTheServer) {
    install_embedder();
    expect_vectors(emb::embed_texts(app, quor_test::resolved_root(), {"one"}), 1);
    auto children = server_children();
    ASSERT_EQ(children.size(), 1u);
    const pid_t first = children[0];

    // 299 seconds after the last use it stays; 301 seconds after, it is killed and reaped.
    emb::stop_idle_embed_server(app, emb::Clock::now() + 299s);
    EXPECT_TRUE(state().port().has_value());
    EXPECT_FALSE(gone(first));
    emb::stop_idle_embed_server(app, emb::Clock::now() + 301s);
    EXPECT_FALSE(state().port().has_value());
    EXPECT_TRUE(gone(first));
    auto rag = logs.messages("rag");
    ASSERT_GE(rag.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(rag.end() - 2, rag.end()),
              (std::vector<std::string>{"embedding server idle > 300s — stopping", "embedding server stopped"}));

    // The next call starts a new server; the exit sequence ends it.
    expect_vectors(emb::embed_texts(app, quor_test::resolved_root(), {"two"}), 1);
    EXPECT_EQ(server_starts().size(), 2u);
    children = server_children();
    ASSERT_EQ(children.size(), 1u);
    quor_lib::on_run_event(app, quor_lib::shell::RunEvent::Exit);
    EXPECT_TRUE(gone(children[0]));
    EXPECT_TRUE(server_children().empty());
    EXPECT_EQ(logs.messages("rag").back(), "embedding server stopped");
}

TEST_F(OwnServer, StartFailuresLeaveNothingRunning) {
    struct Case {
        const char* name;
        std::optional<std::string> quant;  // the embedder's quantization in the library, if any
        bool broken_file;                  // a file llama-server cannot load
        std::string error;
    };
    const Case cases[] = {
        {"no entry at all", std::nullopt, false, kMissingModel},
        {"another quantization only", "Q8_0", false, kMissingModel},
        {"a file the server cannot load", "F16", true,
         "workspace error: embed server exited during startup (exit status: 1)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::filesystem::remove_all(home.data_root() / "models");
        if (k.quant) {
            auto entry = embedder_entry();
            entry.quant = k.quant;
            std::filesystem::path file = home.home() / "broken.gguf";
            write_text(file, "not a model");
            register_model(home.data_root(), k.broken_file ? file : tiny_embed_model(), entry);
        }
        auto r = emb::embed_texts(app, quor_test::resolved_root(), {"x"});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), k.error);
        EXPECT_FALSE(state().port().has_value());
        EXPECT_TRUE(server_children().empty());
    }
    // Only the last case got as far as starting a server.
    EXPECT_EQ(server_starts().size(), 1u);
}

// The scripted Ollama answers, so every call goes to it.
using Ollama = EmbedApp;

TEST_F(Ollama, PullsTheModelOnlyWhenNoTagOfItIsListed) {
    struct Case {
        const char* name;
        std::vector<std::string> models;
        bool pulls;
        const char* embeds_with;
    };
    const Case cases[] = {
        {"the latest tag", {"llama3:latest", "nomic-embed-text:latest"}, false, "nomic-embed-text"},
        {"a version tag only", {"llama3:latest", "nomic-embed-text:v1.5"}, false, "nomic-embed-text:v1.5"},
        {"another model of similar name", {"nomic-embed-text-v2-moe:latest"}, true, "nomic-embed-text"},
        {"none", {"llama3:latest"}, true, "nomic-embed-text"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ollama.set_models(k.models);
        ollama.clear_requests();
        t.sink->clear();
        expect_vectors(emb::embed_texts(app, quor_test::resolved_root(), {"first text", "second"}), 2);

        std::vector<std::string> paths;
        for (const auto& r : ollama.requests()) paths.push_back(r.path);
        std::vector<std::string> want{kOllamaTagsPath, kOllamaTagsPath};  // the probe, then the model check
        if (k.pulls) want.push_back(kOllamaPullPath);
        want.push_back(kOllamaEmbedPath);
        EXPECT_EQ(paths, want);
        if (k.pulls)
            EXPECT_EQ(ollama.requests(kOllamaPullPath).at(0).body, R"({"model":"nomic-embed-text","stream":false})");
        EXPECT_EQ(ollama.requests(kOllamaEmbedPath).at(0).body,
                  std::string(R"({"input":["first text","second"],"model":")") + k.embeds_with + "\"}");

        auto events = t.sink->named("rag://embed-model");
        if (k.pulls) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].payload, "Downloading the embedding model into ollama (one-time)…");
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
    EXPECT_TRUE(server_starts().empty());
}

TEST_F(Ollama, RepliesThatAreNotVectorsOf768Fail) {
    ollama.set_models({"nomic-embed-text:latest"});
    std::vector<float> v384(384, 0.5f), v768(768, 0.25f);
    struct Case {
        const char* name;
        Reply reply;
        std::string error;  // empty: succeeds
        std::size_t vectors;
    };
    const Case cases[] = {
        {"384 numbers", ollama_embed_reply("nomic-embed-text", {v768, v384}),
         "workspace error: embedding dim 384 != 768 — the embedding model changed; reindex", 0},
        {"no vectors", Reply::json({{"embeddings", nlohmann::json::array()}}), "", 0},
        {"no embeddings key", Reply::json({{"model", "x"}}), "workspace error: ollama embed: no embeddings in reply",
         0},
        {"an element not an array", Reply::json({{"embeddings", {1, 2}}}),
         "workspace error: embed: bad embedding shape", 0},
        {"not JSON", Reply::text("oops", 200), "workspace error: ollama embed: reply is not JSON", 0},
        {"server error", ollama_error(500, "boom"),
         "workspace error: ollama embed: HTTP status 500 Internal Server Error", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ollama.queue(kOllamaEmbedPath, k.reply);
        auto r = emb::embed_texts(app, quor_test::resolved_root(), {"a", "b"});
        if (k.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            EXPECT_EQ(r->size(), k.vectors);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().to_string(), k.error);
        }
    }
    // Numbers written as integers count; anything else in a vector becomes 0.0.
    nlohmann::json mixed = nlohmann::json::array();
    for (int i = 0; i < 768; ++i)
        mixed.push_back(i == 0 ? nlohmann::json(2) : i == 1 ? nlohmann::json("x") : nlohmann::json(0.5));
    ollama.queue(kOllamaEmbedPath, Reply::json({{"embeddings", nlohmann::json::array({mixed})}}));
    auto r = emb::embed_texts(app, quor_test::resolved_root(), {"a"});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->at(0)[0], 2.0f);
    EXPECT_EQ(r->at(0)[1], 0.0f);
    EXPECT_EQ(r->at(0)[2], 0.5f);
}

TEST_F(Ollama, RetrievalNeverWaitsForThePull) {
    Reply held = Reply::json({{"status", "success"}});
    held.hold = true;
    ollama.queue(kOllamaPullPath, held);

    // The turn is answered at once while the pull it started runs on.
    const auto started = std::chrono::steady_clock::now();
    auto r = emb::embed_query(app, quor_test::resolved_root(), {"question"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "workspace error: the embedding model is still downloading into ollama (one-time)");
    ASSERT_TRUE(ollama.wait_for_requests(kOllamaPullPath, 1, 10s));
    EXPECT_TRUE(state().pulling());
    // A second turn meanwhile starts no second pull.
    r = emb::embed_query(app, quor_test::resolved_root(), {"question"});
    ASSERT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(ollama.requests(kOllamaPullPath).size(), 1u);
    EXPECT_EQ(t.sink->named("rag://embed-model").size(), 1u);

    // Once the pull has finished, the model is there and turns embed.
    ollama.set_models({"nomic-embed-text:latest"});
    ollama.release();
    ASSERT_TRUE(eventually(10s, [&] { return !state().pulling(); }));
    expect_vectors(emb::embed_query(app, quor_test::resolved_root(), {"question"}), 1);
    EXPECT_EQ(ollama.requests(kOllamaPullPath).size(), 1u);
}

}  // namespace
