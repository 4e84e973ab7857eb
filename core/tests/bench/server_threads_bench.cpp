// quor-threads-bench: how fast the kit's llama-server decodes with each thread count and polling
// level while other programs keep the machine busy. Prints a table; asserts nothing.
//
//   quor-threads-bench [runs] [tokens] [threads,...] [polls,...] [busy,...] [model]
//
// For each number of busy processes (children spinning on the CPU, started before the servers),
// each thread count and each polling level ("--poll": how long the server's threads spin while
// they wait for one another, 0 to 100), a server is started on a generated model, one discarded
// request warms it, then `runs` requests of `tokens` tokens each (greedy, fixed seed) are sent and
// the server's own generation rate is kept. The table prints the median and the range per cell,
// then for each candidate the worst busy level relative to the best candidate at that level, and
// which thread count the application's rule gives on this machine.
//
// model: "small" (8 layers of 256, the tests' kind of model, where the threads' waiting for one
// another dominates) or "large" (8 layers of 1,024, about 230 MB, closer to a real model's
// memory-bound decoding).
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "peers/llama_server.hpp"
#include "peers/tiny_models.hpp"
#include "runtime/threads.hpp"

namespace {

std::vector<int> int_list(const char* text, std::vector<int> fallback) {
    if (!text) return fallback;
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(std::atoi(item.c_str()));
    return out.empty() ? fallback : out;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// One completion; the server's own predicted tokens per second, or -1 when the request failed.
double generate(const std::string& base_url, unsigned tokens) {
    const std::string body = nlohmann::json{
        {"messages", {{{"role", "user"}, {"content", "Tell a long story."}}}},
        {"max_tokens", tokens},
        {"temperature", 0},
        {"seed", 42},
        {"stream", false}}.dump();
    std::string answer;
    CURL* c = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string url = base_url + "/v1/chat/completions";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return -1;
    auto j = nlohmann::json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.contains("timings")) return -1;
    return j["timings"].value("predicted_per_second", -1.0);
}

// Busy processes: children that spin until killed.
std::vector<pid_t> start_busy(int n) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            volatile unsigned long x = 0;
            for (;;) x = x + 1;
        }
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

void stop_busy(const std::vector<pid_t>& pids) {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Cell {
    std::vector<double> rates;
    double mid() const { return median(rates); }
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const unsigned tokens = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 64;
    const std::vector<int> threads = int_list(argc > 3 ? argv[3] : nullptr, {1, 2, 4, 6});
    const std::vector<int> polls = int_list(argc > 4 ? argv[4] : nullptr, {0, 50});
    const std::vector<int> busy = int_list(argc > 5 ? argv[5] : nullptr, {0, 2, 4});
    const std::string which = argc > 6 ? argv[6] : "small";
    curl_global_init(CURL_GLOBAL_DEFAULT);

    quor_test::peers::ChatModelOptions options{
        .n_embd = 256, .n_layer = 8, .n_head = 8, .n_ff = 768, .context_length = 4096, .name = "bench-chat"};
    if (which == "large") options = {.n_embd = 1024, .n_layer = 8, .n_head = 16, .n_ff = 2816, .context_length = 4096};
    const auto model = quor_test::peers::generated_dir() / ("bench-chat-" + std::to_string(options.n_embd) + "x" +
                                                            std::to_string(options.n_layer) + ".gguf");
    if (!std::filesystem::exists(model)) quor_test::peers::write_chat_model(model, options);

    // (threads, poll) → busy → rates
    std::map<std::pair<int, int>, std::map<int, Cell>> table;
    for (int b : busy) {
        const auto spinners = start_busy(b);
        for (int t : threads) {
            for (int p : polls) {
                Cell& cell = table[{t, p}][b];
                try {
                    quor_test::peers::LlamaServer server({.model = model,
                                                          .args = {"--ctx-size", "4096", "--poll", std::to_string(p)},
                                                          .threads = t,
                                                          .ready_timeout = std::chrono::seconds(120)});
                    generate(server.base_url(), tokens);
                    for (int i = 0; i < runs; ++i) {
                        const double r = generate(server.base_url(), tokens);
                        if (r > 0) cell.rates.push_back(r);
                    }
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "threads %d poll %d busy %d: %s\n", t, p, b, e.what());
                }
                std::fprintf(stderr, "busy %d threads %d poll %3d: median %.1f tok/s\n", b, t, p, cell.mid());
            }
        }
        stop_busy(spinners);
    }

    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("\nmodel %s (%s), %u tokens a reply, %d replies a cell, %ld CPUs online, load %s",
                model.filename().c_str(), which.c_str(), tokens, runs, cores, "");
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f)) std::printf("%s", buf);
        std::fclose(f);
    }
    std::printf("generated tok/s, median (min-max), by busy processes beside the server\n");
    std::printf("%-16s", "threads  poll");
    for (int b : busy) std::printf(" | %8d busy           ", b);
    std::printf(" | worst / best\n");
    std::map<int, double> best;  // busy → best median over candidates
    for (const auto& [key, row] : table)
        for (const auto& [b, cell] : row) best[b] = std::max(best[b], cell.mid());
    for (const auto& [key, row] : table) {
        std::printf("%7d  %5d  ", key.first, key.second);
        double worst = 1e9;
        for (int b : busy) {
            const Cell& cell = row.at(b);
            if (cell.rates.empty()) {
                std::printf(" | %-25s", "failed");
                worst = 0;
                continue;
            }
            std::printf(" | %7.1f (%6.1f-%6.1f) ", cell.mid(), *std::min_element(cell.rates.begin(), cell.rates.end()),
                        *std::max_element(cell.rates.begin(), cell.rates.end()));
            worst = std::min(worst, best[b] > 0 ? cell.mid() / best[b] : 0);
        }
        std::printf(" | %5.2f\n", worst);
    }
    std::printf("the application's rule gives %u threads on this machine\n", quor_lib::runtime::server_threads());
    return 0;
}
