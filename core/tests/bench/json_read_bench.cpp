// quor-json-bench: times the prompt library command on the data root of the environment (HOME,
// XDG_DATA_HOME) and prints the figures; asserts nothing.
//
//   quor-json-bench [runs]
//
// Each run calls list_user_prompts as the dispatcher does and writes the answer in the compact
// form the page receives. Prints the fastest and the median time of each step, and the peak
// resident memory before the first run and after the last.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "lib/dispatcher.hpp"
#include "platform/fs.hpp"
#include "shell/app.hpp"
#include "shell/log.hpp"
#include "workspaces/data_root.hpp"

namespace {

long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of the calling thread, in milliseconds: steadier than wall time on a busy machine.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void report(const char* what, std::vector<double> wall, std::vector<double> cpu) {
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%-22s wall fastest %7.1f ms, median %7.1f ms;  cpu fastest %7.1f ms, median %7.1f ms\n", what,
                wall.front(), wall[wall.size() / 2], cpu.front(), cpu[cpu.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    auto log_config = quor_lib::log::app_log_config();
    log_config.to_stdout = false;
    quor_lib::log::init(log_config);

    auto app = std::make_shared<quor_lib::shell::App>();
    quor_lib::register_states(*app);
    quor_lib::AppHandle handle(app);

    long rss_before = peak_rss_kib();
    std::vector<double> load_ms, reply_ms, load_cpu, reply_cpu;
    std::size_t count = 0, reply_bytes = 0;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        double c0 = cpu_ms();
        // A short command has answered when dispatch returns.
        bool ok = false;
        quor_lib::json::Json answer;
        quor_lib::dispatch(handle, {"list_user_prompts", quor_lib::json::Json::object(), false},
                           [&](bool o, quor_lib::json::Json v) {
                               ok = o;
                               answer = std::move(v);
                           });
        load_cpu.push_back(cpu_ms() - c0);
        load_ms.push_back(ms_since(t0));
        if (!ok) {
            std::fprintf(stderr, "list_user_prompts failed: %s\n", quor_lib::json::dump_compact(answer).c_str());
            return 1;
        }
        count = answer.size();
        t0 = std::chrono::steady_clock::now();
        c0 = cpu_ms();
        std::string reply = quor_lib::json::dump_compact(answer);
        reply_cpu.push_back(cpu_ms() - c0);
        reply_ms.push_back(ms_since(t0));
        reply_bytes = reply.size();
    }
    std::printf("prompts read           %zu (reply %zu bytes)\n", count, reply_bytes);
    report("list_user_prompts", load_ms, load_cpu);
    report("reply dump_compact", reply_ms, reply_cpu);

    // The reader's own message for the file (the command itself reads an unusable file as empty).
    auto root = quor_lib::workspaces::data_root();
    auto text = quor_lib::platform::read_file(root.ok() ? *root / "prompts.json" : "");
    if (text.ok()) {
        auto t0 = std::chrono::steady_clock::now();
        auto titles = quor_lib::json::decode_text(*text, [](const quor_lib::json::Value& v) {
            std::size_t n = 0;
            auto list = v.as_object("struct UserPromptFile").required("prompts");
            for (const auto& p : list.as_array())
                n += p.as_object("struct UserPrompt").required("title").as_string().size();
            return n;
        });
        double ms = ms_since(t0);
        std::printf("decode_text            %9.1f ms   %s\n", ms,
                    titles.ok() ? "ok" : titles.error().to_string().c_str());
    }
    std::printf("peak RSS               %ld KiB before, %ld KiB after\n", rss_before, peak_rss_kib());
    return 0;
}
