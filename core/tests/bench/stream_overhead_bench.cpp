// quor-stream-bench: the cost of reading a reply through chat::stream_completion compared with
// reading the same stream straight off libcurl. Prints the figures; asserts nothing.
//
//   quor-stream-bench [runs] [tokens]
//
// Starts the test kit's llama-server (greedy sampling, fixed seed) on a generated model a little
// larger than the tests' tiny one, registers the model in a temporary data root and holds the
// engine, so stream_completion goes its whole way (library lookup, engine check, request, line
// reader) without starting anything. Each run sends the same request both ways, in alternating
// order, after one discarded warm-up of each; the prompt is cached by the server after the first.
//
// Measured per way: time to first token (request start to the first non-empty piece) and the
// generation rate seen by the reader (tokens / time from the first piece to the end of the
// stream), and the server's own rate from its timings. Because the server's speed follows the
// machine's load from run to run, the rate each reader saw relative to the server's own rate in
// the same request is printed too: the reading's cost with the server's swings taken out.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/stream.hpp"
#include "peers/library.hpp"
#include "peers/llama_server.hpp"
#include "peers/tiny_models.hpp"
#include "runtime/threads.hpp"
#include "support/test_support.hpp"

namespace {

using namespace quor_lib;
using Clock = std::chrono::steady_clock;

struct Sample {
    double ttft_ms = 0;
    double reader_tps = 0;  // tokens / (end - first piece)
    double server_tps = 0;  // the server's predicted_per_second
    unsigned tokens = 0;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The direct reader: libcurl's easy interface, lines split by hand, the first content and the
// last timings taken from the events.
struct Direct {
    Clock::time_point start, first, end;
    bool got_first = false;
    std::string pending;
    unsigned tokens = 0;
    double server_tps = 0;

    void line(const std::string& l) {
        if (l.rfind("data: ", 0) != 0) return;
        std::string_view data(l);
        data.remove_prefix(6);
        if (data == "[DONE]") return;
        auto j = nlohmann::json::parse(data, nullptr, false);
        if (j.is_discarded()) return;
        if (!got_first) {
            auto& ch = j["choices"];
            if (ch.is_array() && !ch.empty() && ch[0]["delta"].contains("content") &&
                ch[0]["delta"]["content"].is_string() && !ch[0]["delta"]["content"].get<std::string>().empty()) {
                first = Clock::now();
                got_first = true;
            }
        }
        if (j.contains("timings")) {
            tokens = j["timings"].value("predicted_n", 0u);
            server_tps = j["timings"].value("predicted_per_second", 0.0);
        }
    }

    static size_t on_bytes(char* data, size_t size, size_t n, void* user) {
        auto* d = static_cast<Direct*>(user);
        d->pending.append(data, size * n);
        size_t from = 0;
        for (size_t nl; (nl = d->pending.find('\n', from)) != std::string::npos; from = nl + 1) {
            std::string l = d->pending.substr(from, nl - from);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            d->line(l);
        }
        d->pending.erase(0, from);
        return size * n;
    }
};

Sample direct(const std::string& url, const std::string& body) {
    Direct d;
    CURL* c = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Direct::on_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
    d.start = Clock::now();
    CURLcode rc = curl_easy_perform(c);
    d.end = Clock::now();
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK || !d.got_first) {
        std::fprintf(stderr, "direct request failed: %s\n", curl_easy_strerror(rc));
        std::exit(1);
    }
    return {ms_between(d.start, d.first), d.tokens / (ms_between(d.first, d.end) / 1000.0), d.server_tps, d.tokens};
}

Sample through_quor(const AppHandle& app, runtime::Llm& llm, const std::filesystem::path& root, const std::string& sha,
                    const std::vector<chat::PromptMessage>& messages, unsigned tokens) {
    Clock::time_point first{};
    bool got = false;
    auto start = Clock::now();
    auto r = chat::stream_completion(app, llm, root, sha, messages, tokens,
                                     [&](const std::string&) {
                                         if (!got) first = Clock::now();
                                         got = true;
                                     },
                                     {});
    auto end = Clock::now();
    if (!r.ok() || !got) {
        std::fprintf(stderr, "stream_completion failed: %s\n", r.ok() ? "no piece" : r.error().to_string().c_str());
        std::exit(1);
    }
    const auto& rates = r.value().rates;
    return {ms_between(start, first), rates.predicted_n / (ms_between(first, end) / 1000.0), rates.predicted_per_second,
            rates.predicted_n};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void line(const char* what, const std::vector<double>& v, const char* unit) {
    std::printf("  %-34s min %9.4f  median %9.4f  max %9.4f %s\n", what, *std::min_element(v.begin(), v.end()),
                median(v), *std::max_element(v.begin(), v.end()), unit);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const unsigned tokens = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 256;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    quor_test::TempHome home;
    quor_test::TestApp app;
    const auto model_file = quor_test::peers::generated_dir() / "bench-chat-256x4.gguf";
    if (!std::filesystem::exists(model_file))
        quor_test::peers::write_chat_model(
            model_file,
            {.n_embd = 256, .n_layer = 4, .n_head = 8, .n_ff = 768, .context_length = 4096, .name = "bench-chat"});
    auto model = quor_test::peers::register_model(home.data_root(), model_file, {.display_name = "Bench Chat"});
    const std::filesystem::path root = quor_test::resolved_root();
    quor_test::peers::LlamaServer server(
        {.model = model.path,
         .args = {"--temp", "0", "--seed", "42", "--ctx-size", "4096"},
         .threads = static_cast<int>(runtime::server_threads())});  // as the application starts its engine

    runtime::Llm llm;
    llm.hold(
        runtime::LlmServer{runtime::Backend::Metal, model.sha256, "Bench Chat", std::nullopt, server.port(), true});
    const std::vector<chat::PromptMessage> messages{
        {chat::read_role("user"), "Write a short story about a lighthouse keeper."}};
    const std::string url = chat::engine_chat_url(llm);
    const std::string body = chat::request_body(false, "", messages, tokens);

    direct(url, body);  // warm-ups: model pages, prompt cache, connection set-up paths
    through_quor(app.handle, llm, root, model.sha256, messages, tokens);

    // reader / server rate per way: how much of the server's speed the reader keeps. The server's
    // own speed swings with the machine's load; this ratio does not.
    std::vector<double> tps_ratio, server_ratio, kept_ratio, ttft_delta, ttft_ratio;
    std::printf("run  direct: ttft ms  tok/s (server)   |  quor: ttft ms  tok/s (server)   tokens\n");
    for (int i = 0; i < runs; ++i) {
        Sample d, q;
        if (i % 2 == 0) {
            d = direct(url, body);
            q = through_quor(app.handle, llm, root, model.sha256, messages, tokens);
        } else {
            q = through_quor(app.handle, llm, root, model.sha256, messages, tokens);
            d = direct(url, body);
        }
        std::printf("%3d  %14.3f %7.1f (%7.1f)  |  %12.3f %7.1f (%7.1f)   %u/%u\n", i + 1, d.ttft_ms, d.reader_tps,
                    d.server_tps, q.ttft_ms, q.reader_tps, q.server_tps, d.tokens, q.tokens);
        tps_ratio.push_back(q.reader_tps / d.reader_tps);
        server_ratio.push_back(q.server_tps / d.server_tps);
        kept_ratio.push_back((q.reader_tps / q.server_tps) / (d.reader_tps / d.server_tps));
        ttft_delta.push_back(q.ttft_ms - d.ttft_ms);
        ttft_ratio.push_back(q.ttft_ms / d.ttft_ms);
    }
    std::printf("\n%d runs of %u tokens, model %s (%ju bytes), llama-server on 127.0.0.1:%u with %u threads\n", runs,
                tokens, model_file.filename().c_str(), static_cast<std::uintmax_t>(model.size_bytes), server.port(),
                runtime::server_threads());
    line("generated tok/s, quor / direct", tps_ratio, "");
    line("server tok/s, quor / direct", server_ratio, "");
    line("reader/server tok/s, quor / direct", kept_ratio, "");
    line("time to first token, quor / direct", ttft_ratio, "");
    line("time to first token, quor - direct", ttft_delta, "ms");
    return 0;
}
