// The speed benchmark through the held engine: the scripted engine where the figures must be
// known in advance (and for a prompt that holds while the run is cancelled), the real
// llama-server with the tiny model for one whole run; "benchmarks.json" on a temporary HOME.
#include "benchmark/benchmark.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "peers/engine_stand_in.hpp"
#include "peers/library.hpp"
#include "peers/llama_server.hpp"
#include "peers/tiny_models.hpp"
#include "support/test_support.hpp"

namespace {

using namespace quor_lib;
using namespace std::chrono_literals;
using benchmark::BenchResult;
using quor_test::LogCapture;
using quor_test::read_text;
using quor_test::TempHome;
using quor_test::TestApp;
using quor_test::write_text;
using quor_test::peers::EngineStandIn;
using quor_test::peers::kEngineChatPath;
using quor_test::peers::Millis;
using quor_test::peers::Reply;

// A streamed reply whose figures are known: one piece after `ttft`, then the timings.
Reply reply(double gen_tps, double prompt_tps, Millis ttft = Millis(0)) {
    // Three events: the content piece, a chunk with no choices that carries the timings, and the
    // end marker of the stream.
    Reply r = Reply::events({R"({"choices":[{"delta":{"content":"x"}}]})",
                             nlohmann::json{{"choices", nlohmann::json::array()},
                                            {"timings",
                                             {{"prompt_n", 9},
                                              {"prompt_per_second", prompt_tps},
                                              {"predicted_n", 5},
                                              {"predicted_per_second", gen_tps}}}}
                                 .dump(),
                             "[DONE]"});
    // Only the first piece is delayed, so the wait counts towards the time to the first token,
    // while the rates stay those given in the timings.
    r.body[0].delay = ttft;
    return r;
}

// An entry as an earlier run would have left it in the file. Only the model and the generation
// speed vary, as these decide which entry is replaced and how the list is sorted.
BenchResult stored(const std::string& sha, const std::string& name, double gen) {
    BenchResult r;
    r.model_sha = sha;
    r.model_name = name;
    r.ttft_ms = 7;
    r.gen_tps = gen;
    r.prompt_tps = 1;
    r.gpu_active = false;
    r.prompts = 4;
    r.ran_at = "2025-01-01T00:00:00+00:00";
    return r;
}

class Bench : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = quor_test::peers::register_model(home_.data_root(), quor_test::peers::tiny_chat_model());
        // The engine for the model is held already: ensure reuses it.
        llm_.hold(runtime::LlmServer{runtime::Backend::Metal, model_.sha256, "Tiny Chat", std::nullopt, engine_.port(),
                                     true});
    }
    Result<BenchResult> run() {
        return benchmark::run(app_.handle, llm_, ops_, quor_test::resolved_root(), model_.sha256, "Tiny Chat");
    }
    // Returns a copy from a fresh snapshot, so call it again after a change. Empty when no
    // benchmark is listed, as after a successful run.
    std::optional<ops::Operation> op() const {
        for (auto& o : ops_.snapshot())
            if (o.id == "benchmark") return o;
        return std::nullopt;
    }
    std::filesystem::path file() const { return home_.data_root() / "benchmarks.json"; }

    // Declared first, so the temporary HOME exists before the other members are built and goes
    // away after them.
    TempHome home_;
    TestApp app_;
    EngineStandIn engine_;
    runtime::Llm llm_;
    ops::Ops ops_;
    quor_test::peers::RegisteredModel model_;
};

TEST(BenchSummary, MeansOverThePromptsThatRan) {
    auto stats = [](std::uint64_t ttft, double gen, double prompt, bool gpu) {
        chat::GenStats s;
        s.ttft_ms = ttft;
        s.predicted_per_second = gen;
        s.prompt_per_second = prompt;
        s.gpu_active = gpu;
        return s;
    };
    auto r = benchmark::summarize(
        "sha", "M",
        {stats(100, 10, 100, false), stats(101, 20, 200, false), stats(101, 30, 300, false), stats(101, 40, 400, true)},
        "2025-02-02T00:00:00+00:00");
    // The sum is 100 + 3 * 101 = 403, and 403 / 4 = 100.75 becomes 100, not 101.
    EXPECT_EQ(r.ttft_ms, 100u);  // 403 / 4, truncated
    EXPECT_DOUBLE_EQ(r.gen_tps, 25.0);
    EXPECT_DOUBLE_EQ(r.prompt_tps, 250.0);
    // Only the last of the four prompts reports the GPU, and that is enough.
    EXPECT_TRUE(r.gpu_active);
    EXPECT_EQ(r.prompts, 4u);
    EXPECT_EQ(r.schema, 1u);
}

TEST_F(Bench, AveragesTheFourPromptsAndReplacesTheModelsEntry) {
    const std::string other(64, 'b');
    // Two earlier entries: one for the model under test, which the run must replace, and one for
    // another model, which it must keep.
    write_text(file(), benchmark::file_text({stored(model_.sha256, "Tiny Chat", 1.0), stored(other, "Other", 12.0)}));
    // Generation speeds of 10 to 40 average 25, and the prompt speeds, ten times as high, average
    // 250.
    for (double g : {10.0, 20.0, 30.0, 40.0}) engine_.queue(kEngineChatPath, reply(g, g * 10));
    LogCapture logs;

    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_DOUBLE_EQ(r->gen_tps, 25.0);
    EXPECT_DOUBLE_EQ(r->prompt_tps, 250.0);
    EXPECT_EQ(r->prompts, 4u);
    EXPECT_TRUE(r->gpu_active);
    EXPECT_EQ(r->model_name, "Tiny Chat");

    // The four prompts in order, each bounded to 160 tokens.
    auto sent = engine_.requests(kEngineChatPath);
    ASSERT_EQ(sent.size(), std::size(benchmark::kPrompts));
    for (size_t i = 0; i < sent.size(); ++i) {
        auto body = sent[i].json();
        EXPECT_EQ(body["messages"][0]["content"], benchmark::kPrompts[i]);
        EXPECT_EQ(body["max_tokens"], 160);
    }

    // The old entry of the model is gone, the new one last; the list puts the fastest first.
    auto results = benchmark::load_results(quor_test::resolved_root());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].model_sha, other);
    EXPECT_EQ(results[1].model_sha, model_.sha256);
    EXPECT_DOUBLE_EQ(results[1].gen_tps, 25.0);
    // The model's 25.0 beats the other's 12.0, so it leads the list although it is stored last.
    EXPECT_EQ(benchmark::list(quor_test::resolved_root()).front().model_sha, model_.sha256);
    EXPECT_EQ(read_text(file()), benchmark::file_text(results));
    EXPECT_FALSE(op().has_value());  // done: removed
    // The time to the first token is measured, so the expected line takes it from the result; the
    // other figures are known.
    EXPECT_EQ(logs.messages("bench"),
              std::vector<std::string>{
                  fmt::format("benchmarked Tiny Chat: 25.0 tok/s gen, {} ms ttft (4 prompts)", r->ttft_ms)});
}

TEST_F(Bench, CancelDuringTheSecondPromptKeepsTwo) {
    engine_.queue(kEngineChatPath, reply(10, 100));
    Reply held = reply(30, 300);
    // The second reply is held back until release, which keeps the run inside prompt 2 while the
    // other thread cancels it.
    held.hold = true;
    engine_.queue(kEngineChatPath, held);
    // Needs its own thread, because run blocks the test's thread until the benchmark is over.
    std::thread canceller([&] {
        ASSERT_TRUE(engine_.wait_for_requests(kEngineChatPath, 2, 30s));
        EXPECT_EQ(op()->detail, "prompt 2/4");
        // Has to come before release: the flag is then set by the time prompt 2 finishes, so the
        // run stops there. The other way round, it could go on to a third prompt that has no
        // scripted reply.
        EXPECT_TRUE(ops_.cancel("benchmark"));
        engine_.release();
    });
    auto r = run();
    canceller.join();
    // A cancelled run with finished prompts still counts as a success and returns their averages:
    // (10 + 30) / 2 = 20.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->prompts, 2u);
    EXPECT_DOUBLE_EQ(r->gen_tps, 20.0);
    EXPECT_EQ(engine_.requests(kEngineChatPath).size(), 2u);
    ASSERT_TRUE(op().has_value());
    EXPECT_EQ(op()->state, ops::OpState::Cancelled);
    EXPECT_EQ(op()->detail, "prompt 2/4");
    auto results = benchmark::load_results(quor_test::resolved_root());
    // The shortened result is stored as well, and its prompt count of 2 shows what it is based on.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].prompts, 2u);
}

TEST_F(Bench, RefusalsAndFailuresStoreNothing) {
    // One benchmark at a time, whatever the model.
    ASSERT_TRUE(ops_.begin(app_.handle, "benchmark", ops::OpKind::Benchmark, "Benchmarking X", true, std::nullopt));
    auto busy = run();
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().to_string(), "chat error: a benchmark is already running");
    // The refused run must leave the operation of the other benchmark untouched, label and state
    // included.
    EXPECT_EQ(op()->label, "Benchmarking X");
    EXPECT_EQ(op()->state, ops::OpState::Running);
    // Frees the id, without which the next run would be refused too.
    ops_.done(app_.handle, "benchmark");

    // A failing prompt fails the run with its own error.
    engine_.queue(kEngineChatPath, reply(10, 100));
    // The first prompt succeeds and the second fails. Unlike after a cancel, the figures of the
    // first are not kept.
    engine_.queue(kEngineChatPath, quor_test::peers::oai_error(500, "boom"));
    auto failed = run();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), "chat error: engine returned HTTP 500 Internal Server Error");
    EXPECT_EQ(op()->state, ops::OpState::Failed);
    EXPECT_EQ(op()->error, failed.error().to_string());
    // No file was there before, so its absence shows that the failed run wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(benchmark::list(quor_test::resolved_root()).empty());
}

TEST_F(Bench, AnUnreadableFileIsKeptAside) {
    // Valid JSON up to the point where it breaks off, like a file that was only partly written.
    const std::string broken = R"({"results": [{"modelSha": "x")";
    write_text(file(), broken);
    // Takes the first name for a kept file, so the broken one has to go to ".corrupt.1" and must
    // not overwrite this one.
    write_text(home_.data_root() / "benchmarks.json.corrupt", "earlier");
    EXPECT_TRUE(benchmark::list(quor_test::resolved_root()).empty());  // lists as empty
    for (int i = 0; i < 4; ++i) engine_.queue(kEngineChatPath, reply(10, 100));
    // Starts after the listing, so the "unreadable" line captured below comes from the run.
    // Listing had left the broken file in place.
    LogCapture logs;

    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(read_text(home_.data_root() / "benchmarks.json.corrupt"), "earlier");
    EXPECT_EQ(read_text(home_.data_root() / "benchmarks.json.corrupt.1"), broken);
    EXPECT_EQ(benchmark::load_results(quor_test::resolved_root()).size(), 1u);
    auto lines = logs.messages("bench");
    ASSERT_EQ(lines.size(), 2u);
    // A search from position 0 that returns 0 is a test for a prefix. The reason in the brackets
    // is left open, and the line must also name the file that was kept.
    EXPECT_EQ(lines[0].rfind("benchmarks.json unreadable (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("benchmarks.json.corrupt.1"), std::string::npos) << lines[0];
}

// Covers what the scripted engine cannot: that a real server's stream yields usable timings. The
// speeds depend on the machine, so they only have to be above zero.
TEST(BenchRealServer, FourPromptsOnTheTinyModel) {
    TempHome home;
    TestApp app;
    auto model = quor_test::peers::register_model(home.data_root(), quor_test::peers::tiny_chat_model());
    quor_test::peers::LlamaServer server({.model = model.path});
    runtime::Llm llm;
    llm.hold(runtime::LlmServer{runtime::Backend::Metal, model.sha256, "Tiny Chat", std::nullopt, server.port(), true});
    ops::Ops ops;
    auto r = benchmark::run(app.handle, llm, ops, quor_test::resolved_root(), model.sha256, "Tiny Chat");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->prompts, 4u);
    EXPECT_GT(r->gen_tps, 0.0);
    EXPECT_GT(r->prompt_tps, 0.0);
    EXPECT_EQ(benchmark::list(quor_test::resolved_root()).size(), 1u);
}

}  // namespace
