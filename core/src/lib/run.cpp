#include "lib/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/lifecycle.hpp"
#include "lib/setup.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/log.hpp"
#include "shell/runtime.hpp"
#include "shell/single_instance.hpp"

namespace quor_lib {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<Result<shell::AppContext>> result;
};

void* build_context_thread(void* arg) {
    pthread_setname_np(pthread_self(), "app-context");
    auto* job = static_cast<ContextJob*>(arg);
    job->result = build_app_context(shell::embedded_assets());
    return nullptr;
}

// Builds the application context on its own thread with an 8 MiB stack and waits for it.
shell::AppContext build_context_on_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) shell::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    rc = pthread_join(tid, nullptr);
    if (rc != 0) shell::fatal(std::string("failed to join thread: ") + std::strerror(rc));
    if (!job.result || !job.result->ok()) {
        std::string why = job.result ? job.result->error().to_string() : std::string("no context");
        shell::fatal("the generated application context failed during creation: " + why);
    }
    return std::move(*job.result).value();
}

// The launch's own arguments (without the program name) and working directory, for a
// hand-over to a running instance.
std::vector<std::string> own_arguments() {
    auto self = platform::read_process(::getpid());
    std::vector<std::string> args = self ? self->args : std::vector<std::string>{};
    if (!args.empty()) args.erase(args.begin());
    return args;
}

std::string own_cwd() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    // Detached background threads still run; static destruction would race them.
    std::_Exit(status);
}

}  // namespace

void run() {
    // A write to a closed pipe fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    // The application and its facilities, in order: single-instance guard, dialogs (part of
    // the window shell), log.
    auto app = std::make_shared<shell::App>();
    shell::SecondInstanceFn second = [handle = AppHandle(app)](std::vector<std::string> args, std::string cwd) {
        on_second_instance(handle, args, cwd);
    };
    const log::LogConfig log_config = log::app_log_config();

    register_states(*app);

    // Set once the guard is acquired, before the event loop runs the hook.
    StartUp start_up;
    shell::Hooks hooks;
    hooks.setup = [&start_up](const std::shared_ptr<shell::App>& a) { return setup_app(a, start_up); };
    hooks.invoke = [](const AppHandle& h, CommandCall call, Responder respond) {
        return dispatch(h, std::move(call), std::move(respond));
    };
    hooks.on_run_event = [](const AppHandle& h, shell::RunEvent e) { on_run_event(h, e); };

    shell::AppContext context = build_context_on_thread();

    // Building the application: the guard first. It only looks at the data root's path (the
    // lock is taken on the directory), so a launch that hands over writes nothing there.
    std::optional<std::filesystem::path> root;
    if (auto base = platform::data_home()) root = *base / context.config.identifier;
    auto paths = shell::guard_paths(context.config.identifier, root, platform::runtime_dir());
    auto acquired = shell::InstanceGuard::acquire(paths, own_arguments(), own_cwd(), std::move(second));
    switch (acquired.outcome) {
        case shell::InstanceGuard::Outcome::HandedOver: end_process(0);
        case shell::InstanceGuard::Outcome::Refused:
            std::fprintf(stderr, "%s\n", acquired.message.c_str());
            end_process(1);
        case shell::InstanceGuard::Outcome::Primary: break;
    }
    log::init(log_config);
    if (!acquired.message.empty()) log::warn("quor_lib", "{}", acquired.message);
    start_up.holds_data_root = root.has_value() && acquired.guard->holds_data_root();

    auto loop = shell::make_event_loop();
    int status = loop->run(app, context, hooks);
    acquired.guard.reset();
    end_process(status);
}

}  // namespace quor_lib
