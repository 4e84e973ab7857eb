// Shared test fixtures: a temporary HOME, an application with a recording event sink, and a
// log observer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "shell/app.hpp"
#include "shell/log.hpp"

namespace quor_test {

namespace fs = std::filesystem;

// Points HOME at a fresh temporary directory (and clears the XDG variables and OLLAMA_MODELS)
// for its lifetime.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const fs::path& home() const { return home_; }
    fs::path data_root() const { return home_ / ".local" / "share" / "com.quor.app"; }
    fs::path log_folder() const { return home_ / ".local" / "state" / "com.quor.app"; }

private:
    fs::path home_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

struct Event {
    std::string name;
    quor_lib::json::Json payload;
};

class RecordingSink : public quor_lib::shell::EventSink {
public:
    bool emit(const std::string& event, const quor_lib::json::Json& payload) override;
    std::vector<Event> events() const;
    std::vector<Event> named(const std::string& name) const;
    void clear();

private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
};

// An application with a recording sink and no states registered.
struct TestApp {
    TestApp();
    std::shared_ptr<quor_lib::shell::App> app;
    std::shared_ptr<RecordingSink> sink;
    quor_lib::AppHandle handle;
};

struct LogLine {
    quor_lib::log::Level level;
    std::string target;
    std::string message;
};

// Records every log line written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogLine> lines() const;
    // Messages of one target.
    std::vector<std::string> messages(const std::string& target) const;

private:
    mutable std::mutex mu_;
    std::vector<LogLine> lines_;
};

// Polls `ready` every 10 ms until it is true or the limit passes; a wait on a condition that
// another thread or process brings about, never a fixed sleep.
bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& ready);

// The data root as a command resolves it (workspaces::data_root, which creates its "workspaces"
// folder), for the calls that take it; throws std::runtime_error when it cannot be resolved.
fs::path resolved_root();

// Opens every FIFO it was given for writing when it goes, so that a reader stuck on one (the
// fault under test) is released and the test ends instead of hanging.
struct FifoRelease {
    std::vector<fs::path> fifos;
    FifoRelease() = default;
    FifoRelease(const FifoRelease&) = delete;
    FifoRelease& operator=(const FifoRelease&) = delete;
    ~FifoRelease();
};

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, const std::string& text);
// Every file below dir whose name ends with "tmp~".
std::vector<fs::path> temp_leftovers(const fs::path& dir);

}  // namespace quor_test
