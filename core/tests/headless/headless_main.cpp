// quor-headless: the real dispatcher and shared states without a window. Reads one command per
// line on standard input, {"id": N, "cmd": NAME, "args": VALUE} (optionally "raw": true for a
// bytes payload), and writes one JSON line per answer, {"id": N, "ok": VALUE} or
// {"id": N, "err": VALUE}, and per event, {"event": NAME, "payload": VALUE}. At the end of its
// input it waits for every pending answer and exits 0. The data root comes from the
// environment (HOME, XDG_DATA_HOME).
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "common/json.hpp"
#include "lib/dispatcher.hpp"
#include "shell/app.hpp"
#include "shell/log.hpp"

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

Json answer_line(const Json& id, bool ok, Json value) {
    Json line = Json::object();
    line["id"] = id;
    line[ok ? "ok" : "err"] = std::move(value);
    return line;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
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

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto doc = quor_lib::json::parse(line);
        if (!doc.ok() || !doc->value.is_object() || !doc->value.contains("cmd") || !doc->value["cmd"].is_string()) {
            std::string why = doc.ok() ? "expected {\"id\", \"cmd\", \"args\"}" : doc.error().to_string();
            out->write(answer_line(nullptr, false, Json("bad request line: " + why)));
            continue;
        }
        const Json& req = doc->value;
        Json id = req.contains("id") ? req["id"] : Json(nullptr);
        quor_lib::CommandCall call;
        call.name = req["cmd"].get<std::string>();
        call.args = req.contains("args") ? req["args"] : Json::object();
        call.raw_payload = req.contains("raw") && req["raw"] == true;
        std::string name = call.name;

        pending->add();
        bool taken = quor_lib::dispatch(handle, std::move(call), [out, pending, id](bool ok, Json value) {
            out->write(answer_line(id, ok, std::move(value)));
            pending->finish();
        });
        if (!taken) {
            out->write(answer_line(id, false, Json("Command " + name + " not found")));
            pending->finish();
        }
    }
    pending->wait_all();
    std::fflush(stdout);
    return 0;
}
