// Answers the core reads into memory, within bounds, through quor-headless: hostile answers of
// the scripted Ollama (deeply nested, oversized), a performance journal with lines past their
// cap (one of them nearly the whole 1 GiB journal, with no line feed), and the engine's token
// count. Memory is the driver's peak resident size as the kernel reports it when it is reaped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "chat/fit.hpp"
#include "peers/engine_stand_in.hpp"
#include "peers/library.hpp"
#include "peers/ollama_stand_in.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace quor_test;
using namespace quor_test::peers;
using quor_lib::json::Json;

// Well above the driver's own footprint (a few tens of MB), far below what the answers below
// cost when they are taken whole (hundreds of MB to gigabytes).
constexpr long kPeakLimitKib = 160 * 1024;

struct DriverRun {
    int status = -1;
    long peak_kib = 0;        // the driver's peak resident size
    std::vector<Json> lines;  // every line it wrote
    std::string err;

    // The answer to `id`, or null.
    Json answer(long id) const {
        for (const auto& l : lines) {
            if (l.contains("id") && l["id"] == id) return l;
        }
        return nullptr;
    }
};

// Runs the driver over these lines (with the current environment) until it exits, at most
// 120 s, and reaps it with its resource usage.
DriverRun run_headless(const TempHome& home, const std::vector<std::string>& input) {
    const fs::path in = home.home() / "driver.in";
    const fs::path out = home.home() / "driver.out";
    const fs::path err = home.home() / "driver.err";
    std::string text;
    for (const auto& l : input) text += l + "\n";
    write_text(in, text);

    std::string exe = QUOR_HEADLESS_PATH;
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    DriverRun run;
    const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) return run;

    int status = 0;
    rusage usage{};
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            ADD_FAILURE() << "the driver did not end within 120 s";
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    run.status = status;
    run.peak_kib = usage.ru_maxrss;
    run.err = read_text(err);
    std::istringstream lines(read_text(out));
    for (std::string line; std::getline(lines, line);) run.lines.push_back(Json::parse(line));
    return run;
}

std::string call(long id, const std::string& cmd, const Json& args) {
    Json line = Json::object();
    line["id"] = id;
    line["cmd"] = cmd;
    line["args"] = args;
    return quor_lib::json::dump_compact(line);
}

// A body of `bytes` bytes of "[" in pieces of 1 MiB: chunked (its length known only at its
// end) or with its length announced.
Reply nested(std::size_t bytes, bool chunked) {
    Reply r;
    r.chunked = chunked;
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, 1u << 20);
        r.body.push_back({std::string(n, '['), {}});
        left -= n;
    }
    return r;
}

// Every log line the driver wrote under the data root's log folder.
std::string log_text(const TempHome& home) {
    std::string all;
    if (!fs::exists(home.log_folder())) return all;
    for (const auto& e : fs::directory_iterator(home.log_folder())) {
        if (e.is_regular_file()) all += read_text(e.path());
    }
    return all;
}

TEST(PeerBounds, HostileOllamaAnswersEndTheIndexingWithAnErrorNamingOllama) {
    OllamaStandIn ollama;
    ollama.set_models({"nomic-embed-text:latest"});
    PeerSettings settings;
    settings.ollama(ollama);
    struct Case {
        const char* name;
        const char* path;  // the endpoint that answers `reply`
        Reply reply;
        std::string error;  // the end of the indexing's error
    };
    const Case cases[] = {
        {"tags nested 7 MiB deep", kOllamaTagsPath, nested(7u << 20, true),
         "ollama tags: Ollama's /api/tags answer nests deeper than 32"},
        {"tags of 40 MB", kOllamaTagsPath, nested(40u << 20, true),
         "ollama tags: Ollama answered more than 8388608 bytes at /api/tags"},
        {"tags announcing 60 MB", kOllamaTagsPath, nested(60u << 20, false),
         "ollama tags: Ollama answered more than 8388608 bytes at /api/tags"},
        {"embeddings nested 1 MiB deep", kOllamaEmbedPath, nested(1u << 20, true),
         "ollama embed: Ollama's /api/embed answer nests deeper than 32"},
        {"embeddings of 40 MB", kOllamaEmbedPath, nested(40u << 20, true),
         "ollama embed: Ollama answered more than 1114112 bytes at /api/embed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const fs::path doc = home.home() / "notes.md";
        write_text(doc, "# Notes\n\nA short document about boats and harbours.\n");
        ollama.set(c.path, c.reply);
        DriverRun run = run_headless(
            home, {call(1, "get_ollama_status", Json::object()), call(2, "file_add", {{"path", doc.string()}})});
        ollama.reset(c.path);
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
        // Ollama is there for the page exactly as it is for the embeddings.
        EXPECT_EQ(run.answer(1)["ok"]["service"], ollama.base_url());
        const Json added = run.answer(2);
        ASSERT_TRUE(added.contains("err")) << added.dump();
        const std::string text = added["err"].dump();
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        EXPECT_LT(run.peak_kib, kPeakLimitKib);
    }
}

TEST(PeerBounds, TheOllamaStatusSaysWhetherTheServiceAnswers) {
    OllamaStandIn ollama;
    PeerSettings settings;
    settings.ollama(ollama);
    TempHome home;
    ollama.queue(kOllamaTagsPath, Reply::text("not found", 404));
    DriverRun run = run_headless(
        home, {call(1, "get_ollama_status", Json::object()), call(2, "get_ollama_status", Json::object())});
    ASSERT_EQ(run.answer(1)["ok"].dump(), R"({"available":false,"root":null,"modelCount":0,"service":null})");
    EXPECT_EQ(run.answer(2)["ok"]["service"], ollama.base_url());
}

TEST(PeerBounds, TheEnginesTokenCountIsBounded) {
    EngineStandIn engine;
    const auto count = quor_lib::chat::engine_token_counter(engine.port());
    const std::vector<quor_lib::chat::PromptMessage> prompt = {{{quor_lib::chat::RoleKind::User, {}}, "hello there"}};
    // Brackets inside a string (quotes escaped within it) do not nest.
    engine.set("/apply-template", Reply::json({{"prompt", "<user>\"[" + std::string(100, '[') + "\\\"</user>"}}));
    struct Case {
        const char* name;
        Reply tokenize;
        std::string error;  // empty: counted
    };
    const Case cases[] = {
        {"a token list", Reply::json({{"tokens", {1, 2, 3, 4}}}), ""},
        {"nested 4 MiB deep", nested(4u << 20, true), "chat error: the engine's /tokenize answer nests deeper than 32"},
        {"40 MB", nested(40u << 20, true), "chat error: the engine answered more than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.set("/tokenize", c.tokenize);
        auto n = count(prompt);
        if (c.error.empty()) {
            ASSERT_TRUE(n.ok()) << n.error().to_string();
            EXPECT_EQ(*n, std::optional<std::uint32_t>(4));
        } else {
            ASSERT_FALSE(n.ok());
            EXPECT_EQ(n.error().to_string().rfind(c.error, 0), 0u) << n.error().to_string();
            EXPECT_NE(n.error().to_string().find("/tokenize"), std::string::npos);
        }
    }
    // An engine that cannot count (no such endpoint) is no error: the prompt goes whole.
    engine.set("/tokenize", Reply::text("not found", 404));
    auto n = count(prompt);
    ASSERT_TRUE(n.ok());
    EXPECT_FALSE(n->has_value());
}

// A compact journal record with this model digest.
std::string record_line(const std::string& sha) {
    return R"({"schema":1,"ts":"2026-01-02T03:04:05+00:00","event":"generation","hw":{"gpu":null,"vramGb":null,)"
           R"("driver":null,"cpu":"c","ramGb":8.0,"os":"Linux 12"},"llamaBuild":"b9902","appVersion":"0.1.5",)"
           R"("modelSha":")" +
           sha +
           R"(","ctx":8192,"gpuActive":false,"ttftMs":1,"promptN":2,"promptPerSecond":3.0,"predictedN":4,)"
           R"("predictedPerSecond":5.0,"vramAtLoadBytes":null,"errorKind":null})";
}

std::vector<std::string> shas_of(const Json& answer) {
    std::vector<std::string> out;
    if (!answer.contains("ok")) return out;
    for (const auto& r : answer["ok"]) out.push_back(r["modelSha"].get<std::string>());
    return out;
}

TEST(PeerBounds, JournalLinesPastTheirCapAreSkippedWithAWarning) {
    TempHome home;
    const fs::path journal = home.data_root() / "metrics" / "local.jsonl";
    fs::create_directories(journal.parent_path());
    // Two over-long lines among the records: one of 200 KiB that would decode if it were held
    // (a record with a long model digest), and a last one of 100 KiB still without its line feed.
    write_text(journal, record_line("a") + "\n" + record_line(std::string(200 << 10, 'x')) + "\n" + record_line("b") +
                            "\n" + std::string(100 << 10, '{'));
    DriverRun run = run_headless(
        home, {call(1, "get_metrics_history", {{"limit", 10}}), call(2, "get_metrics_sample", Json::object())});
    EXPECT_EQ(shas_of(run.answer(1)), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(run.answer(2)["ok"]["modelSha"], "b");
    EXPECT_NE(log_text(home).find("skipped 2 line(s) longer than 65536 bytes (the longest 204"), std::string::npos)
        << log_text(home);
}

TEST(PeerBounds, AJournalNearItsCapWithNoLineFeedIsReadInBoundedMemory) {
    TempHome home;
    const fs::path journal = home.data_root() / "metrics" / "local.jsonl";
    fs::create_directories(journal.parent_path());
    // One record, then a single line up to one byte short of 1 GiB: a sparse file, made at once.
    write_text(journal, record_line("first") + "\n");
    {
        std::ofstream f(journal, std::ios::binary | std::ios::app);
        f << '[';
    }
    ASSERT_EQ(::truncate(journal.c_str(), (1ll << 30) - 1), 0);
    DriverRun run = run_headless(
        home, {call(1, "get_metrics_history", {{"limit", 5}}), call(2, "get_metrics_history", {{"limit", 1}})});
    EXPECT_EQ(shas_of(run.answer(1)), (std::vector<std::string>{"first"}));
    EXPECT_EQ(shas_of(run.answer(2)), (std::vector<std::string>{"first"}));
    EXPECT_LT(run.peak_kib, kPeakLimitKib);
    EXPECT_NE(log_text(home).find("line(s) longer than 65536 bytes"), std::string::npos);
}

}  // namespace
