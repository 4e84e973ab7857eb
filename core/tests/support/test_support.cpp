/*
 * Gives tests a private HOME, recorders for events and log lines, and file and polling helpers.
 * TempHome changes the environment of the whole process and puts it back at the end, so code under
 * test must resolve its folders while one is alive. The recorders guard their lists with a mutex
 * and hand out copies, so a test can read them while other threads still add.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "workspaces/data_root.hpp"

namespace quor_test {

namespace {
// The constructor saves these and the destructor restores them; a further variable changed there
// must be listed here too.
const char* kVars[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "OLLAMA_MODELS"};
}

TempHome::TempHome() {
    for (const char* v : kVars) {
        const char* cur = std::getenv(v);
        // The marker keeps a variable that was not set apart from one set to nothing, so the
        // destructor knows whether to unset it.
        saved_.emplace_back(v, cur ? std::string(cur) : std::string("\x01unset"));
    }
    std::string tmpl = (fs::temp_directory_path() / "quor-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    home_ = fs::path(made);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_STATE_HOME");
    unsetenv("OLLAMA_MODELS");
}

TempHome::~TempHome() {
    for (auto& [name, value] : saved_) {
        if (value == "\x01unset")
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    std::error_code ec;
    // A test may have taken rights away from its home; without them remove_all could not list or
    // empty it. The error code keeps the destructor from throwing.
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(home_, ec);
}

bool RecordingSink::emit(const std::string& event, const quor_lib::json::Json& payload) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back({event, payload});
    return true;
}

std::vector<Event> RecordingSink::events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
}

std::vector<Event> RecordingSink::named(const std::string& name) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

void RecordingSink::clear() {
    std::lock_guard<std::mutex> g(mu_);
    events_.clear();
}

// `handle` is built from `app`, which works because `app` is declared before it.
TestApp::TestApp()
    : app(std::make_shared<quor_lib::shell::App>()), sink(std::make_shared<RecordingSink>()), handle(app) {
    app->set_event_sink(sink);
}

LogCapture::LogCapture() {
    // The observer holds `this`, so the destructor has to remove it before the list and mutex go.
    // The views are copied into strings because the lines are kept after the call.
    quor_lib::log::set_observer([this](quor_lib::log::Level level, std::string_view target, std::string_view msg) {
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back({level, std::string(target), std::string(msg)});
    });
}

LogCapture::~LogCapture() { quor_lib::log::set_observer(nullptr); }

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

std::vector<std::string> LogCapture::messages(const std::string& target) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        if (l.target == target) out.push_back(l.message);
    }
    return out;
}

fs::path resolved_root() {
    auto root = quor_lib::workspaces::data_root();
    if (!root.ok()) throw std::runtime_error("no data root: " + root.error().to_string());
    return std::move(root).value();
}

FifoRelease::~FifoRelease() {
    for (const auto& f : fifos) {
        // Without O_NONBLOCK this open would itself hang on a FIFO that has no reader; with it the
        // open fails at once and the FIFO is skipped. A waiting reader is let through, then sees
        // end of file on the close.
        int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<fs::path> temp_leftovers(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // An error, such as a missing directory, ends the walk and leaves what was found so far.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        // The length test comes first because size() - 4 would wrap for a shorter name and compare
        // would throw. For "x.tmp~" the comparison starts at 2.
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, "tmp~") == 0) out.push_back(it->path());
    }
    return out;
}

// The condition is tried before the deadline is tested, so it runs at least once even with a limit
// of zero. A slow `ready` can overrun the limit, as it is not interrupted.
bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace quor_test
