// Answers the core reads into memory, within bounds, through quor-headless: hostile answers of
// the scripted Ollama (deeply nested, oversized), a performance journal with lines past their
// cap (one of them nearly the whole 1 GiB journal, with no line feed), and the engine's token
// count. Memory is the driver's peak resident size (VmHWM) once it has answered everything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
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
constexpr long kPeakLimitKib = 96 * 1024;

struct DriverRun {
    int status = -1;
    long peak_kib = 0;        // the driver's peak resident size once it answered everything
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

// Every line the driver wrote so far.
std::vector<Json> lines_of(const fs::path& out) {
    std::vector<Json> lines;
    std::istringstream in(read_text(out));
    for (std::string line; std::getline(in, line);) {
        Json j = Json::parse(line, nullptr, false);
        if (!j.is_discarded()) lines.push_back(std::move(j));
    }
    return lines;
}

// The peak resident size of a running process (its own, since it started its program).
long peak_kib_of(pid_t pid) {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Runs the driver over these lines (each with an id, each answered once) with the current
// environment; once every line is answered (at most 120 s), reads its peak resident size, then
// ends its input and reaps it.
DriverRun run_headless(const TempHome& home, const std::vector<std::string>& input) {
    const fs::path out = home.home() / "driver.out";
    const fs::path err = home.home() / "driver.err";
    std::string exe = QUOR_HEADLESS_PATH;
    char* argv[] = {exe.data(), nullptr};
    int in[2];
    DriverRun run;
    if (::pipe2(in, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (spawned != 0) {
        ::close(in[1]);
        return run;
    }
    std::string text;
    for (const auto& l : input) text += l + "\n";
    EXPECT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));

    const auto deadline = std::chrono::steady_clock::now() + 120s;
    auto answered = [&] {
        std::size_t n = 0;
        for (const auto& l : lines_of(out)) n += l.contains("id") ? 1 : 0;
        return n >= input.size();
    };
    while (!answered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(answered()) << "the driver did not answer every line within 120 s";
    run.peak_kib = peak_kib_of(pid);
    ::close(in[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = status;
    run.err = read_text(err);
    run.lines = lines_of(out);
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

// A body that announces `length` bytes and closes after its first few.
Reply announcing(std::uint64_t length) {
    Reply r = Reply::text("[[[[", 200, "application/json");
    r.content_length = length;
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
        {"tags of 12 MiB", kOllamaTagsPath, nested(12u << 20, true),
         "ollama tags: Ollama answered more than 8388608 bytes at /api/tags"},
        {"tags announcing 60 MB", kOllamaTagsPath, announcing(60'000'000),
         "ollama tags: Ollama answered more than 8388608 bytes at /api/tags"},
        {"embeddings nested 1 MiB deep", kOllamaEmbedPath, nested(1u << 20, true),
         "ollama embed: Ollama's /api/embed answer nests deeper than 32"},
        {"embeddings of 4 MiB", kOllamaEmbedPath, nested(4u << 20, true),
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
        const DriverRun after = run_headless(home, {call(3, "file_list", Json::object())});
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
        // Ollama is there for the page exactly as it is for the embeddings.
        EXPECT_EQ(run.answer(1)["ok"]["service"], ollama.base_url());
        // The document is stored; its index run failed, and the document says why.
        ASSERT_TRUE(run.answer(2).contains("ok")) << run.answer(2).dump();
        const Json listed = after.answer(3);
        ASSERT_TRUE(listed.contains("ok") && listed["ok"].size() == 1) << listed.dump();
        EXPECT_EQ(listed["ok"][0]["indexStatus"], "index_failed") << listed.dump();
        const std::string text = listed["ok"][0]["error"].dump();
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        EXPECT_LT(run.peak_kib, kPeakLimitKib);
    }
}

TEST(PeerBounds, TheOllamaStatusSaysWhetherTheServiceAnswers) {
    OllamaStandIn ollama;
    PeerSettings settings;
    settings.ollama(ollama);
    TempHome home;
    ollama.set(kOllamaTagsPath, Reply::text("not found", 404));  // taken for "not running"
    DriverRun away = run_headless(home, {call(1, "get_ollama_status", Json::object())});
    EXPECT_EQ(away.answer(1)["ok"].dump(), R"({"available":false,"root":null,"modelCount":0,"service":null})");
    ollama.reset(kOllamaTagsPath);
    DriverRun there = run_headless(home, {call(1, "get_ollama_status", Json::object())});
    EXPECT_EQ(there.answer(1)["ok"]["service"], ollama.base_url());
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
        {"nested 512 KiB deep", nested(512u << 10, true),
         "chat error: the engine's /tokenize answer nests deeper than 32"},
        {"4 MiB", nested(4u << 20, true), "chat error: the engine answered more than"},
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
    EXPECT_NE(log_text(home).find("skipped 2 line(s) longer than 65536 bytes"), std::string::npos) << log_text(home);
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
