// The real llama-server of the kit on the tiny models, with the arguments the engine and the
// embedding server use, and the runtime archive packed from it.
#include "peers/llama_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>

#include "http_client.hpp"
#include "peers/files.hpp"
#include "peers/release_stand_in.hpp"
#include "peers/tiny_models.hpp"

namespace quor_test::peers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The JSON events of a server-sent-event body; `done` tells whether "data: [DONE]" came last.
std::vector<json> sse_events(const HttpResult& r, bool& done) {
    std::vector<json> out;
    done = false;
    for (const auto& line : r.lines()) {
        EXPECT_FALSE(done) << "an event after [DONE]: " << line;
        EXPECT_EQ(line.rfind("data: ", 0), 0u) << line;
        if (line == "data: [DONE]") {
            done = true;
            continue;
        }
        out.push_back(json::parse(line.substr(6)));
    }
    return out;
}

std::vector<std::vector<float>> embeddings(const HttpResult& r) {
    std::vector<std::vector<float>> out;
    const json body = r.json();
    for (const auto& d : body["data"]) out.push_back(d["embedding"].get<std::vector<float>>());
    return out;
}

double norm(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    return std::sqrt(s);
}

// The chat engine's command line: "--ctx-size 8192 --n-gpu-layers 99" besides model, host, port.
LlamaServerOptions chat_server() { return {tiny_chat_model(), {"--ctx-size", "8192", "--n-gpu-layers", "99"}}; }

// The embedding server's command line: "--embedding --ctx-size 4096 --n-gpu-layers 99".
LlamaServerOptions embed_server(std::vector<std::string> more = {}) {
    LlamaServerOptions o{tiny_embed_model(), {"--embedding", "--ctx-size", "4096", "--n-gpu-layers", "99"}};
    o.args.insert(o.args.end(), more.begin(), more.end());
    return o;
}

TEST(LlamaServer, StreamsPiecesTimingsAndUsageOnTheTinyChatModel) {
    LlamaServer server(chat_server());
    HttpResult health = http(server.base_url() + "/health");
    ASSERT_EQ(health.status, 200);
    EXPECT_EQ(health.json(), json({{"status", "ok"}}));

    json request = {{"messages", json::array({{{"role", "user"}, {"content", "Hello ✓"}}})},
                    {"stream", true},
                    {"max_tokens", 16},
                    {"stream_options", {{"include_usage", true}}},
                    {"timings_per_token", true}};
    HttpResult r = post_json(server.base_url() + "/v1/chat/completions", request, 60000);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    ASSERT_EQ(r.status, 200) << r.body;
    bool done = false;
    auto events = sse_events(r, done);
    EXPECT_TRUE(done);

    // A role chunk, content pieces (each with timings, as asked), a chunk with the finish reason,
    // and last the usage chunk: empty "choices", "usage" and "timings".
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front()["choices"][0]["delta"]["role"], "assistant");
    size_t pieces = 0;
    for (size_t i = 1; i + 2 < events.size(); ++i) {
        const json& delta = events[i]["choices"][0]["delta"];
        if (delta["content"].is_string() && !delta["content"].get<std::string>().empty()) ++pieces;
        EXPECT_TRUE(events[i].contains("timings")) << events[i].dump();
    }
    EXPECT_GE(pieces, 2u);
    const json& finish = events[events.size() - 2];
    EXPECT_EQ(finish["choices"][0]["finish_reason"], "length");
    const json& last = events.back();
    EXPECT_EQ(last["choices"], json::array());
    EXPECT_EQ(last["usage"]["completion_tokens"], 16);
    EXPECT_GT(last["usage"]["prompt_tokens"].get<int>(), 0);
    EXPECT_GT(last["timings"]["prompt_n"].get<int>(), 0);
    EXPECT_EQ(last["timings"]["predicted_n"], 16);
    EXPECT_GT(last["timings"]["predicted_per_second"].get<double>(), 0);

    // Without include_usage the chunk with the finish reason is the last and holds the timings.
    request.erase("stream_options");
    request.erase("timings_per_token");
    HttpResult plain_stream = post_json(server.base_url() + "/v1/chat/completions", request, 60000);
    ASSERT_EQ(plain_stream.status, 200);
    bool done2 = false;
    auto events2 = sse_events(plain_stream, done2);
    EXPECT_TRUE(done2);
    ASSERT_GE(events2.size(), 3u);
    EXPECT_EQ(events2.back()["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(events2.back()["timings"]["predicted_n"], 16);
    for (const auto& e : events2) EXPECT_FALSE(e.contains("usage")) << e.dump();

    // A plain answer, as the graph pass asks for it.
    json plain = {{"messages", json::array({{{"role", "system"}, {"content", "Extract."}},
                                            {{"role", "user"}, {"content", "Text"}}})},
                  {"model", "Tiny Chat"},
                  {"temperature", 0.0},
                  {"max_tokens", 8}};
    HttpResult answer = post_json(server.base_url() + "/v1/chat/completions", plain, 60000);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(answer.json()["choices"][0]["message"]["content"].is_string());
}

TEST(LlamaServer, EmbeddingModeReturns768NumbersPerInput) {
    LlamaServer server(embed_server());
    json request = {{"input", {"hello world", "the quick brown fox"}}, {"model", "nomic-embed-text-v1.5"}};
    HttpResult r = post_json(server.base_url() + "/v1/embeddings", request, 60000);
    ASSERT_EQ(r.status, 200) << r.body;
    auto vectors = embeddings(r);
    ASSERT_EQ(vectors.size(), 2u);
    for (const auto& v : vectors) {
        EXPECT_EQ(v.size(), 768u);
        EXPECT_NEAR(norm(v), 1.0, 1e-3);
    }
    EXPECT_NE(vectors[0], vectors[1]);

    // The default physical batch (512 tokens) refuses a longer input.
    HttpResult too_long = post_json(server.base_url() + "/v1/embeddings", {{"input", {words_text(600)}}}, 60000);
    EXPECT_EQ(too_long.status, 500);
    EXPECT_NE(too_long.body.find("is too large to process"), std::string::npos) << too_long.body;
}

TEST(LlamaServer, EmbedsA2000TokenInputWithA4096TokenBatch) {
    LlamaServer server(embed_server({"--batch-size", "4096", "--ubatch-size", "4096"}));
    json request = {{"input", {words_text(2000)}}, {"model", "nomic-embed-text-v1.5"}};
    HttpResult r = post_json(server.base_url() + "/v1/embeddings", request, 120000);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
    auto vectors = embeddings(r);
    ASSERT_EQ(vectors.size(), 1u);
    EXPECT_EQ(vectors[0].size(), 768u);
    EXPECT_GE(r.json()["usage"]["prompt_tokens"].get<int>(), 2000);
}

TEST(LlamaServer, MissingModelExitsDuringStartUp) {
    try {
        LlamaServer server({"/nonexistent/model.gguf", {}});
        FAIL() << "the server started without its model";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("exited during start-up (exit status 1)"), std::string::npos) << e.what();
    }
}

TEST(LlamaServer, StopEndsAndReapsTheServer) {
    LlamaServer server(chat_server());
    pid_t pid = server.pid();
    int status = server.stop();
    EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
    EXPECT_EQ(::kill(pid, 0), -1);  // reaped: the pid names no process any more
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(http(server.base_url() + "/health").code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(server.stop(), status);
}

TEST(RuntimeArchive, HoldsTheServerUnderItsReleaseFolder) {
    RuntimeArchive archive = runtime_archive();
    EXPECT_EQ(archive.path.filename(), "llama-b9902-bin-ubuntu-x64.tar.gz");
    EXPECT_EQ(sha256_file(archive.path), archive.sha256);
    ASSERT_EQ(archive.sha256.size(), 64u);

    // Served by the release stand-in and fetched the way provisioning does (following the
    // redirect), it arrives whole.
    ReleaseStandIn host(archive.path);
    HttpOptions follow;
    follow.follow_redirects = true;
    HttpResult r = http(host.release_url(), follow);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(sha256_hex(r.body), archive.sha256);

    // Unpacked with tar, it holds llama-b9902/ with the server and its libraries, the CPU backend
    // among them and not the Vulkan one; the server runs from there with only what is beside it
    // and lists no GPU device.
    const fs::path dir = make_temp_dir("quor-archive");
    write_file_whole(dir / "archive.tar.gz", r.body);
    const std::string list = (dir / "list.txt").string();
    ASSERT_EQ(std::system(("tar -tzf '" + (dir / "archive.tar.gz").string() + "' > '" + list + "'").c_str()), 0);
    const std::string names = read_file(list);
    EXPECT_EQ(names.rfind("llama-b9902/\n", 0), 0u) << names;
    for (const std::string entry : {"llama-b9902/llama-server\n", "llama-b9902/libggml-cpu.so\n"})
        EXPECT_NE(names.find(entry), std::string::npos) << entry << " missing in\n" << names;
    EXPECT_EQ(names.find("vulkan"), std::string::npos) << names;
    for (std::size_t at = 0; at < names.size(); at = names.find('\n', at) + 1)
        EXPECT_EQ(names.compare(at, 12, "llama-b9902/"), 0) << names.substr(at);
    ASSERT_EQ(std::system(("tar -xzf '" + (dir / "archive.tar.gz").string() + "' -C '" + dir.string() + "'").c_str()),
              0);
    const fs::path server = dir / "llama-b9902" / "llama-server";
    const std::string devices = (dir / "devices.txt").string();
    EXPECT_EQ(
        std::system(("cd / && env -u LD_LIBRARY_PATH '" + server.string() + "' --list-devices > '" + devices + "' 2>&1")
                        .c_str()),
        0)
        << read_file(devices);
    EXPECT_NE(read_file(devices).find("Available devices:"), std::string::npos) << read_file(devices);
    EXPECT_EQ(read_file(devices).find("Vulkan"), std::string::npos) << read_file(devices);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quor_test::peers
