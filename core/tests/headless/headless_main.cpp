// quor-headless: the real dispatcher and shared states without a window. Reads one command per
// line on standard input, {"id": N, "cmd": NAME, "args": VALUE} (optionally "raw": true for a
// bytes payload), and writes one JSON line per answer, {"id": N, "ok": VALUE} or
// {"id": N, "err": VALUE}, and per event, {"event": NAME, "payload": VALUE}. Lines are decoded,
// and refused, exactly as the window decodes page messages (shell/ipc). At the end of its
// input it waits for every pending answer, stops the engine and the embedding server as the
// application does at exit (announcing the stopped engine), and exits 0. The data root comes from the
// environment (HOME, XDG_DATA_HOME); like the application, the driver holds its lock for its
// whole run, and exits at once with status 1 when another process holds it. Before it reads its
// first line it starts as the application does, through the same setup hook (leftover servers
// ended, interrupted index runs settled, the housekeeping threads started, the start-up line
// logged); the telemetry thread runs only with the argument "--telemetry", its samples coming
// out as events.
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"
#include "lib/dispatcher.hpp"
#include "lib/lifecycle.hpp"
#include "lib/setup.hpp"
#include "platform/paths.hpp"
#include "shell/app.hpp"
#include "shell/identity.hpp"
#include "shell/ipc.hpp"
#include "shell/log.hpp"
#include "shell/single_instance.hpp"

namespace {

using quor_lib::json::Json;

class LineWriter {
public:
    void write(const Json& line) {
        std::string text = quor_lib::json::dump_compact(line);
        std::lock_guard<std::mutex> g(mu_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    // Ends the process with `status` once no line is half written; nothing is written after.
    [[noreturn]] void exit(int status) {
        mu_.lock();
        std::fflush(stdout);
        // Background threads still run: leave without tearing anything down under them.
        std::_Exit(status);
    }

private:
    std::mutex mu_;
};

class StdoutSink : public quor_lib::shell::EventSink {
public:
    explicit StdoutSink(std::shared_ptr<LineWriter> out) : out_(std::move(out)) {}
    bool emit(const std::string& event, const Json& payload) override {
        Json line = Json::object();
        line["event"] = event;
        line["payload"] = payload;
        out_->write(line);
        return true;
    }

private:
    std::shared_ptr<LineWriter> out_;
};

class Pending {
public:
    void add() {
        std::lock_guard<std::mutex> g(mu_);
        ++count_;
    }
    void finish() {
        std::lock_guard<std::mutex> g(mu_);
        --count_;
        cv_.notify_all();
    }
    void wait_all() {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return count_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    long count_ = 0;
};

// Reads one line without its newline; false at the end of the input. A line longer than the
// message limit is kept only up to one byte past it (enough to be refused as too long); the
// rest of it is read and dropped.
bool read_line(std::FILE* in, std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = getc_unlocked(in)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line.size() <= quor_lib::shell::kMaxMessageBytes) line.push_back(static_cast<char>(c));
    }
    return any;
}

Json answer_line(const Json& id, bool ok, Json value) {
    Json line = Json::object();
    line["id"] = id;
    line[ok ? "ok" : "err"] = std::move(value);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    bool telemetry = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--telemetry") {
            telemetry = true;
        } else {
            std::fprintf(stderr, "quor-headless: unknown argument %s (known: --telemetry)\n", argv[i]);
            return 2;
        }
    }
    // The data root belongs to one process at a time: the application or one driver.
    std::unique_ptr<quor_lib::shell::DataRootLock> lock;
    std::filesystem::path root;
    if (auto base = quor_lib::platform::data_home()) {
        root = *base / quor_lib::shell::kBundleId;
        auto attempt = quor_lib::shell::DataRootLock::try_acquire(root);
        if (attempt.outcome == quor_lib::shell::DataRootLock::Outcome::Busy) {
            std::fprintf(stderr,
                         "quor-headless: the data root %s is in use by another quor process (the application or "
                         "another driver); not starting\n",
                         quor_lib::text::debug_quote(root.string()).c_str());
            return 1;
        }
        lock = std::move(attempt.lock);
    }

    // Standard output carries the protocol, so the log goes to its file only.
    auto log_config = quor_lib::log::app_log_config();
    log_config.to_stdout = false;
    quor_lib::log::init(log_config);

    auto out = std::make_shared<LineWriter>();
    auto app = std::make_shared<quor_lib::shell::App>();
    app->set_event_sink(std::make_shared<StdoutSink>(out));
    quor_lib::register_states(*app);
    quor_lib::AppHandle handle(app);
    auto pending = std::make_shared<Pending>();
    // The application's own start, as its window would run it once ready.
    (void)quor_lib::setup_app(app, {.holds_data_root = lock != nullptr, .telemetry = telemetry});

    std::string line;
    while (read_line(stdin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        quor_lib::shell::Request request = quor_lib::shell::decode_request(line);
        if (!request.call) {
            out->write(answer_line(request.id, false, Json(request.refusal)));
            continue;
        }
        const Json id = request.id;
        const std::string name = request.call->name;
        pending->add();
        quor_lib::shell::Responder respond = [out, pending, id](bool ok, Json value) {
            out->write(answer_line(id, ok, std::move(value)));
            pending->finish();
        };
        if (!quor_lib::dispatch(handle, std::move(*request.call), respond)) {
            quor_lib::shell::answer_not_found(respond, name);
        }
    }
    pending->wait_all();
    // Then the application's own exit: the engine and the embedding server are stopped.
    quor_lib::on_run_event(handle, quor_lib::shell::RunEvent::Exit);
    out->exit(0);
}
