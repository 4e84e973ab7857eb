/*
 * Brings a process to work on its data root and runs the background threads. setup_app resolves
 * the root, clears up after an earlier run if this process holds the lock, and only then starts
 * the threads through a replaceable starter. The default starter makes detached threads that are
 * never joined, so each body owns its app handle and the housekeeping one also a copy of the root.
 */
#include "lib/setup.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "hardware/hardware.hpp"
#include "lib/context.hpp"
#include "ragstore/embed/embedder.hpp"
#include "ragstore/index/index.hpp"
#include "ragstore/pipeline/pipeline.hpp"
#include "runtime/leftovers.hpp"
#include "shell/log.hpp"
#include "workspaces/data_root.hpp"
#include "workspaces/trash.hpp"

namespace quor_lib {

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    // Takes over the heap object from start_detached_thread, so it is freed when the body ends.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    // Linux refuses a thread name longer than 15 bytes instead of cutting it, so
    // "embed-housekeeping" becomes "embed-housekeep" here.
    std::string shown = start->name.substr(0, 15);
    pthread_setname_np(pthread_self(), shown.c_str());
    start->body();
    return nullptr;
}

}  // namespace

std::optional<std::string> start_detached_thread(const std::string& name, std::function<void()> body,
                                                 std::size_t stack_bytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_bytes != 0) pthread_attr_setstacksize(&attr, stack_bytes);
    auto* start = new ThreadStart{name, std::move(body)};
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread was created to take ownership, so the start record is freed here.
        delete start;
        return std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")";
    }
    return std::nullopt;
}

void sleep_full(std::chrono::nanoseconds d) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    // The nanoseconds may add up to more than a second, and the excess is carried. From 900000000
    // ns, a sleep of 1.3 s gives 1200000000: the seconds grow by 1 + 1 and 200000000 ns remain.
    auto ns = until.tv_nsec + d.count() % 1000000000;
    until.tv_sec += static_cast<time_t>(d.count() / 1000000000 + ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
    // The deadline is absolute, so a retry after a signal does not lengthen the sleep.
    // clock_nanosleep returns its error code directly and does not set errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

std::string startup_line(const std::optional<std::filesystem::path>& data_root) {
    std::string shown = data_root ? fmt::format("Some({})", text::debug_quote(data_root->string())) : "None";
    return fmt::format("quor {} online (data root: {})", kPackageVersion, shown);
}

void hw_telemetry_thread(AppHandle app) { hardware::telemetry_loop(std::move(app)); }

void housekeeping_thread(AppHandle app, const std::optional<std::filesystem::path>& root) {
    if (!root) return;
    workspaces::purge_trash(*root);
    ragstore::index::check_index(app, *root);
}

void embed_housekeeping_thread(AppHandle app) {
    for (;;) {
        sleep_full(std::chrono::seconds(60));
        ragstore::embed::stop_idle_embed_server(app);
    }
}

Status setup_app(const std::shared_ptr<shell::App>& app, const StartUp& how) {
    return setup_app(app, how, [](const std::string& name, std::function<void()> body) {
        return start_detached_thread(name, std::move(body));
    });
}

Status setup_app(const std::shared_ptr<shell::App>& app, const StartUp& how, const ThreadStarter& start) {
    auto resolved = workspaces::data_root();
    // An unresolved root is not an error here: the process starts without one, and the clean-up
    // and housekeeping are skipped.
    const std::optional<std::filesystem::path> root =
        resolved.ok() ? std::optional(std::move(resolved).value()) : std::nullopt;
    if (root && how.holds_data_root) {
        // The data root is ours now: a server an earlier run left behind serves nobody, and a
        // document it left in a working state is indexed by nobody. Both are settled before the
        // first command, so that its answers already show it.
        (void)runtime::end_leftover_servers(*root);
        ragstore::index::settle_interrupted_runs(AppHandle(app), *root);
    }
    struct Spec {
        const char* name;
        std::function<void(AppHandle)> body;
    };
    const Spec threads[] = {
        {"hw-telemetry", &hw_telemetry_thread},
        {"housekeeping", [root](AppHandle handle) { housekeeping_thread(std::move(handle), root); }},
        {"embed-housekeeping", &embed_housekeeping_thread},
    };
    for (const auto& t : threads) {
        if (!how.telemetry && std::strcmp(t.name, "hw-telemetry") == 0) continue;
        AppHandle handle(app);
        // The lambda is mutable because it moves its handle into the body, so it is meant to be
        // called once.
        auto failed = start(t.name, [body = t.body, handle]() mutable { body(std::move(handle)); });
        // A failed start neither stops the remaining threads from being tried nor changes the
        // status returned.
        if (failed && std::strcmp(t.name, "hw-telemetry") == 0) {
            log::error("quor_lib", "telemetry sampler unavailable: {}", *failed);
        }
    }
    log::info("quor_lib", "{}", startup_line(root));
    return {};
}

}  // namespace quor_lib
