// Start-up pieces of the application: its built-in context, the setup hook with its
// background threads, the second-launch callback and the exit handler.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include "lib/context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/lifecycle.hpp"
#include "lib/setup.hpp"
#include "platform/process.hpp"
#include "ragstore/embed/embedder.hpp"
#include "ragstore/index/db.hpp"
#include "ragstore/index/documents.hpp"
#include "ragstore/pipeline/pipeline.hpp"
#include "runtime/llm.hpp"
#include "shell/assets.hpp"
#include "support/desktop.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pins the built-in values exactly, so a deliberate change of the version, window size or title
// has to be made here as well.
TEST(AppContext, CarriesTheBuiltInConfiguration) {
    auto built = quor_lib::build_app_context(quor_lib::shell::embedded_assets());
    ASSERT_TRUE(built.ok());
    const auto& ctx = built.value();
    EXPECT_EQ(ctx.config.product_name, "QuOr");
    EXPECT_EQ(ctx.config.identifier, "com.quor.app");
    EXPECT_EQ(ctx.package.name, "QuOr");
    EXPECT_EQ(ctx.package.version.to_string(), "0.1.5");
    EXPECT_EQ(ctx.config.csp, quor_lib::shell::content_security_policy());
    EXPECT_EQ(ctx.config.dev_url.port, 1420);
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const auto* w = ctx.window("main");
    // A fatal assertion, because the pointer is dereferenced in the checks that follow.
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, "quor");
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(std::make_pair(w->width, w->height), std::make_pair(1280, 800));
    EXPECT_EQ(std::make_pair(w->min_width, w->min_height), std::make_pair(900, 600));
    EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable && w->visible && w->drag_drop);
    EXPECT_TRUE(w->title_hidden && w->overlay_title_bar && w->decorations);
    EXPECT_FALSE(w->maximized || w->fullscreen || w->transparent || w->always_on_top || w->devtools);
    EXPECT_EQ(ctx.window("other"), nullptr);
    EXPECT_EQ(ctx.default_icon.width, 32u);
    EXPECT_EQ(ctx.default_icon.height, 32u);
    // 32 by 32 pixels at four bytes each make 4096.
    EXPECT_EQ(ctx.default_icon.rgba.size(), 4096u);
    EXPECT_FALSE(ctx.grant.allow.empty());
    // Compares addresses: the context has to refer to the embedded assets themselves, not to a
    // copy.
    EXPECT_EQ(ctx.assets, &quor_lib::shell::embedded_assets());
}

// Each version pairs an input with its expected text, and a null pointer marks one that must be
// refused. A version needs exactly three numeric parts, without leading zeros.
TEST(AppContext, VersionsAndAddressesParseStrictly) {
    const std::pair<const char*, const char*> versions[] = {
        {"0.1.5", "0.1.5"},  {"10.20.30", "10.20.30"}, {"1.2", nullptr}, {"1.2.3.4", nullptr},
        {"01.2.3", nullptr}, {"1.2.x", nullptr},       {"", nullptr},    {"1..3", nullptr},
    };
    for (auto [text, want] : versions) {
        auto v = quor_lib::parse_version(text);
        if (want) {
            ASSERT_TRUE(v.ok()) << text;
            EXPECT_EQ(v->to_string(), want);
        } else {
            EXPECT_FALSE(v.ok()) << text;
        }
    }
    auto u = quor_lib::parse_url("http://localhost:1420/");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->scheme, "http");
    EXPECT_EQ(u->host, "localhost");
    EXPECT_EQ(u->port, 1420);
    EXPECT_EQ(u->path, "/");
    // In turn: no "://" after a scheme, an empty host, a port above 65535, a colon with no port
    // after it, and an empty scheme.
    for (const char* bad : {"localhost:1420", "http://", "http://h:99999/", "http://h:/", "://h/"}) {
        EXPECT_FALSE(quor_lib::parse_url(bad).ok()) << bad;
    }
}

TEST(StartupLine, QuotesThePathLikeADebugOptional) {
    using quor_lib::startup_line;
    EXPECT_EQ(startup_line(fs::path("/home/a/.local/share/com.quor.app")),
              "quor 0.1.5 online (data root: Some(\"/home/a/.local/share/com.quor.app\"))");
    // The path holds one quote and one backslash. Each must come out with a backslash before it,
    // while a missing root is printed as None without quotes.
    EXPECT_EQ(startup_line(fs::path("/h/we\"ird\\dir")),
              "quor 0.1.5 online (data root: Some(\"/h/we\\\"ird\\\\dir\"))");
    EXPECT_EQ(startup_line(std::nullopt), "quor 0.1.5 online (data root: None)");
}

// Holds what the hook asked to start. A refused start leaves a name without a body, so the two
// vectors can differ in length.
struct Started {
    std::vector<std::string> names;
    std::vector<std::function<void()>> bodies;
};

// Makes a starter that records instead of running. It captures the record by reference, so that
// must outlive the starter, and copies the failing set, whose default argument is a temporary. No
// value means the thread started; a text is the reason it did not.
quor_lib::ThreadStarter recording(Started& s, const std::set<std::string>& failing = {}) {
    return [&s, failing](const std::string& name, std::function<void()> body) -> std::optional<std::string> {
        // Recorded before the failure check, so a test also sees attempts that were refused.
        s.names.push_back(name);
        if (failing.count(name)) return std::string("Resource temporarily unavailable (os error 11)");
        s.bodies.push_back(std::move(body));
        return std::nullopt;
    };
}

// The recorded bodies are never run, so the "workspaces" folder and the log line checked here come
// from the hook itself.
TEST(SetupHook, StartsThreeThreadsInOrderThenLogsTheDataRoot) {
    quor_test::TempHome home;
    quor_test::TestApp t;
    quor_test::LogCapture logs;
    Started s;
    // Shows that the data root is absent beforehand, so the directory check below proves that the
    // hook made it.
    ASSERT_FALSE(fs::exists(home.data_root()));
    EXPECT_TRUE(quor_lib::setup_app(t.app, {}, recording(s)).ok());
    EXPECT_EQ(s.names, (std::vector<std::string>{"hw-telemetry", "housekeeping", "embed-housekeeping"}));
    EXPECT_TRUE(fs::is_directory(home.data_root() / "workspaces"));
    EXPECT_EQ(logs.messages("quor_lib"),
              std::vector<std::string>{"quor 0.1.5 online (data root: Some(\"" + home.data_root().string() + "\"))"});
}

TEST(SetupHook, WithoutTelemetryStartsTheOtherTwo) {
    quor_test::TempHome home;
    quor_test::TestApp t;
    Started s;
    EXPECT_TRUE(quor_lib::setup_app(t.app, {.holds_data_root = false, .telemetry = false}, recording(s)).ok());
    EXPECT_EQ(s.names, (std::vector<std::string>{"housekeeping", "embed-housekeeping"}));
}

// A document an earlier run left "embedding" (the process was killed mid-run) is settled by the
// hook itself, before any command can run, but only by the process that holds the data root.
TEST(SetupHook, SettlesInterruptedIndexRunsBeforeItReturnsOnlyWhenHoldingTheDataRoot) {
    namespace rix = quor_lib::ragstore::index;
    // Sixty-four hexadecimal digits, the length of a SHA-256 text.
    const std::string sha(64, 'b');
    for (bool holds : {false, true}) {
        SCOPED_TRACE(holds ? "holding the data root" : "not holding it");
        quor_test::TempHome home;
        {
            // The connection lives only in this inner block, so it is gone before the hook runs.
            auto c = rix::connect_index(home.data_root());
            ASSERT_TRUE(c.ok()) << c.error().to_string();
            ASSERT_TRUE(rix::upsert_file(*c, sha, "notes.txt", "text/plain", 5, "2026-01-01T00:00:00+00:00").ok());
            // Sets the status directly in the table to imitate a run that was cut off, without
            // starting any embedding.
            ASSERT_TRUE(c->exec("UPDATE files SET index_status='embedding' WHERE sha256='" + sha + "'").ok());
        }
        quor_test::TestApp t;
        quor_lib::register_states(*t.app);
        Started s;  // recorded, never run: what is settled is the hook's own doing
        EXPECT_TRUE(quor_lib::setup_app(t.app, {.holds_data_root = holds, .telemetry = false}, recording(s)).ok());
        auto c = rix::connect_index(home.data_root());
        ASSERT_TRUE(c.ok());
        auto f = rix::get_file(*c, sha);
        ASSERT_TRUE(f.ok() && f->has_value());
        // Status, error note and page event must change together when the data root is held.
        // Otherwise the row has to stay exactly as written and no event is sent.
        EXPECT_EQ((*f)->index_status, holds ? "index_failed" : "embedding");
        EXPECT_EQ((*f)->error, holds ? std::optional<std::string>(rix::kInterruptedNote) : std::nullopt);
        EXPECT_EQ(t.sink->named("rag://files").size(), holds ? 1u : 0u);
    }
}

// Fails each thread alone and then all three. The hook must succeed every time, and only a missing
// telemetry thread may leave an error in the log.
TEST(SetupHook, ThreadsThatCannotStartAreReportedOnlyForTelemetry) {
    struct Case {
        std::set<std::string> failing;
        bool telemetry_logged;
    };
    const Case cases[] = {
        {{"hw-telemetry"}, true},
        {{"housekeeping"}, false},
        {{"embed-housekeeping"}, false},
        {{"hw-telemetry", "housekeeping", "embed-housekeeping"}, true},
    };
    for (const auto& c : cases) {
        quor_test::TempHome home;
        quor_test::TestApp t;
        quor_test::LogCapture logs;
        Started s;
        EXPECT_TRUE(quor_lib::setup_app(t.app, {}, recording(s, c.failing)).ok());
        EXPECT_EQ(s.names.size(), 3u);  // the hook goes on after a failure
        std::vector<std::string> errors;
        for (const auto& l : logs.lines()) {
            // Gathers errors from every target, so a report about a housekeeping thread would be
            // noticed under whatever name it was logged.
            if (l.level == quor_lib::log::Level::Error) errors.push_back(l.target + ": " + l.message);
        }
        if (c.telemetry_logged) {
            EXPECT_EQ(errors,
                      std::vector<std::string>{
                          "quor_lib: telemetry sampler unavailable: Resource temporarily unavailable (os error 11)"});
        } else {
            EXPECT_TRUE(errors.empty());
        }
        // One message is the startup line; the telemetry error, when there is one, adds the
        // second.
        ASSERT_EQ(logs.messages("quor_lib").size(), c.telemetry_logged ? 2u : 1u);
        // The startup line must come last, after the attempts to start threads, even when all of
        // them failed.
        EXPECT_NE(logs.messages("quor_lib").back().find("online (data root: Some("), std::string::npos);
    }
}

TEST(SetupHook, DataRootThatCannotBeMadeShowsNoneAndTheHookSucceeds) {
    quor_test::TempHome home;
    // A regular file in the middle of the path makes directory creation fail for any user, root
    // included, which permission bits would not do.
    quor_test::write_text(home.home() / "blocker", "a file where a directory should be");
    setenv("XDG_DATA_HOME", (home.home() / "blocker" / "share").c_str(), 1);
    quor_test::TestApp t;
    quor_test::LogCapture logs;
    Started s;
    EXPECT_TRUE(quor_lib::setup_app(t.app, {}, recording(s)).ok());
    EXPECT_EQ(logs.messages("quor_lib"), std::vector<std::string>{"quor 0.1.5 online (data root: None)"});
}

// Reads the names of this process's threads from the kernel's task list. The set merges equal
// names, so a count is 0 or 1.
std::set<std::string> thread_names() {
    std::set<std::string> names;
    DIR* d = ::opendir("/proc/self/task");
    // If the directory could not be opened, the loop body never runs and the set comes back empty.
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        // A thread can end between the directory read and this open. The name then stays empty,
        // which no caller looks for.
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(in, n);
        names.insert(n);
    }
    if (d) ::closedir(d);
    return names;
}

TEST(SetupHook, RealThreadsRunUnderTheirNames) {
    quor_test::TempHome home;
    quor_test::TestApp t;
    quor_lib::register_states(*t.app);
    // No starter is passed, so this test runs real threads where the others record them.
    EXPECT_TRUE(quor_lib::setup_app(t.app, {}).ok());
    // The idle-stop loop lives on under its name (cut to the 15 bytes the kernel keeps);
    // "housekeeping" ends after its two calls.
    EXPECT_TRUE(quor_test::eventually(10s, [] { return thread_names().count("embed-housekeep") == 1; }));
    // The lookup matches whole names, so the surviving "embed-housekeep" thread does not count
    // here.
    EXPECT_TRUE(quor_test::eventually(10s, [] { return thread_names().count("housekeeping") == 0; }));

    // The sampler lives on too, and emits a sample about once a second through the application.
    EXPECT_TRUE(quor_test::eventually(10s, [] { return thread_names().count("hw-telemetry") == 1; }));
    // Two samples are needed for the interval check below, and the assertion is fatal because both
    // are indexed.
    ASSERT_TRUE(quor_test::eventually(10s, [&] { return t.sink->named("telemetry://sample").size() >= 2; }));
    // Works on one snapshot, since the sampler goes on adding events in the background.
    const auto samples = t.sink->named("telemetry://sample");
    for (const auto& sample : samples) {
        const auto& p = sample.payload;
        EXPECT_GT(p["tsMs"].get<std::uint64_t>(), 0u);
        EXPECT_GT(p["memTotalBytes"].get<std::uint64_t>(), 0u);
        ASSERT_EQ(p["gpus"].size(), 1u);
        EXPECT_EQ(p["gpus"][0]["index"], 0);
    }
    // Asks for 900 ms, not a full second, to leave room for jitter in the timestamps.
    EXPECT_GE(samples[1].payload["tsMs"].get<std::uint64_t>() - samples[0].payload["tsMs"].get<std::uint64_t>(), 900u);
}

TEST(SleepFull, LastsAtLeastTheWholeDurationDespiteSignals) {
    struct sigaction sa {};
    // An empty handler is enough to interrupt a sleep; without one, SIGUSR1 would end the whole
    // process.
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART: the sleep is interrupted
    // pthread_kill aims at this thread. A signal sent to the process could be delivered to the
    // poking thread instead.
    pthread_t self = pthread_self();
    std::thread poker([self] {
        // The signals arrive at roughly 20, 40, 60, 80 and 100 ms, all within the 300 ms sleep. A
        // sleep that gave up at the first one would last about 20 ms and fail the check.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(20ms);
            pthread_kill(self, SIGUSR1);
        }
    });
    // The steady clock is not moved by changes to the system time.
    auto start = std::chrono::steady_clock::now();
    quor_lib::sleep_full(300ms);
    auto slept = std::chrono::steady_clock::now() - start;
    // Destroying a joinable std::thread would terminate the process, so it is joined here. Only a
    // lower bound is checked after it, since a busy machine may stretch the sleep.
    poker.join();
    EXPECT_GE(slept, 300ms);
}

// Records the order of the calls made on it. The result of set_focus can be chosen, to show
// whether a refusal stops what comes after.
class FakeWindow : public quor_lib::shell::Window {
public:
    explicit FakeWindow(bool focus_ok = true) : focus_ok_(focus_ok) {}
    bool set_focus() override {
        calls.push_back("set_focus");
        return focus_ok_;
    }
    bool unminimize() override {
        calls.push_back("unminimize");
        return true;
    }
    std::vector<std::string> calls;

private:
    bool focus_ok_;
};

TEST(SecondInstance, FocusesThenUnminimizesMainWhateverTheArguments) {
    // A refused focus must not keep the window from being unminimized, so both outcomes expect the
    // same two calls in the same order.
    for (bool focus_ok : {true, false}) {
        quor_test::TestApp t;
        // The test keeps its own shared pointer so that it can read the recorded calls after
        // handing the window to the application.
        auto w = std::make_shared<FakeWindow>(focus_ok);
        t.app->add_window("main", w);
        quor_lib::on_second_instance(t.handle, {"--x", "y"}, "/elsewhere");
        EXPECT_EQ(w->calls, (std::vector<std::string>{"set_focus", "unminimize"}));
        EXPECT_TRUE(t.sink->events().empty());  // the page is not told
    }
}

// The only window has another label, so a callback that settled for whichever window exists would
// leave a call recorded here.
TEST(SecondInstance, WithoutMainNothingHappens) {
    quor_test::TestApp t;
    auto other = std::make_shared<FakeWindow>();
    t.app->add_window("other", other);
    quor_test::LogCapture logs;
    quor_lib::on_second_instance(t.handle, {}, "/");
    EXPECT_TRUE(other->calls.empty());
    EXPECT_TRUE(logs.lines().empty());
}

TEST(RunEvent, ExitStopsTheEngineAndTellsThePageOnce) {
    quor_test::TempHome home;
    quor_test::TestApp t;
    quor_lib::register_states(*t.app);
    using quor_lib::shell::RunEvent;
    // The other run events must pass without telling the page anything, which leaves the single
    // event below to Exit alone.
    for (RunEvent e : {RunEvent::Ready, RunEvent::WindowEvent, RunEvent::ExitRequested}) {
        quor_lib::on_run_event(t.handle, e);
    }
    EXPECT_TRUE(t.sink->events().empty());

    quor_test::LogCapture logs;
    quor_lib::on_run_event(t.handle, RunEvent::Exit);
    auto events = t.sink->events();
    // Fatal, because the first event is indexed next. Its payload is compared as dumped text,
    // which fixes the order of the keys as well as their values.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "runtime://server");
    EXPECT_EQ(
        events[0].payload.dump(),
        R"({"phase":"stopped","modelSha":null,"modelName":null,"port":null,"backend":null,"gpuActive":false,"vramAtLoadBytes":null,"detail":"no model loaded"})");
    // Nothing ran, so nothing was stopped and nothing is logged.
    EXPECT_TRUE(logs.lines().empty());
}

// The shell ignores SIGTERM, and an ignored signal stays ignored in the sleeps it starts, so the
// exit handler has to go beyond that signal. Both servers are placed in the application's states
// by hand, without a model being loaded.
TEST(RunEvent, ExitEndsARunningEngineThatIgnoresSigtermAndTheEmbeddingServer) {
    quor_test::TempHome home;
    quor_test::TestApp t;
    quor_lib::register_states(*t.app);
    // Real children: an engine that shrugs off SIGTERM, and an embedding server.
    auto engine = quor_lib::platform::spawn({"sh", "-c", "trap '' TERM; while :; do sleep 1; done"});
    auto embed = quor_lib::platform::spawn({"sleep", "600"});
    ASSERT_TRUE(engine.ok() && embed.ok());
    // The pids are copied now because the process handles are moved into the server records below.
    const pid_t engine_pid = engine->pid, embed_pid = embed->pid;
    (void)t.handle.state<quor_lib::runtime::Llm>().hold(quor_lib::runtime::LlmServer{
        quor_lib::runtime::Backend::Metal, std::string(64, 'a'), "Tiny", std::move(engine.value()), 8080, true});
    (void)t.handle.state<quor_lib::ragstore::embed::Embedder>().hold(
        quor_lib::ragstore::embed::EmbedServer{std::move(embed.value()), -1, 8081, std::chrono::steady_clock::now()});
    // Capture starts after the set-up, so the single record expected later belongs to the exit
    // alone.
    quor_test::LogCapture logs;
    quor_lib::on_run_event(t.handle, quor_lib::shell::RunEvent::Exit);

    // Both were reaped by the exit sequence: their pids no longer name our children.
    EXPECT_EQ(::waitpid(engine_pid, nullptr, WNOHANG), -1);
    // waitpid answers 0 for a child still running and its pid for one that ended unreaped, so -1
    // shows that it was already collected.
    EXPECT_EQ(::waitpid(embed_pid, nullptr, WNOHANG), -1);
    // Signal 0 delivers nothing and only tests that the pid exists. A zombie would still pass that
    // test, so a failure means the process is gone entirely.
    EXPECT_NE(::kill(engine_pid, 0), 0);
    EXPECT_NE(::kill(embed_pid, 0), 0);
    auto events = t.sink->named("runtime://server");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["phase"], "stopped");
    EXPECT_EQ(events[0].payload["detail"], "no model loaded");
    // The one record of the exit: the embedding server's own, under "rag".
    ASSERT_EQ(logs.lines().size(), 1u);
    // The engine's end is told to the page through the event but leaves no log line.
    EXPECT_EQ(logs.messages("rag"), std::vector<std::string>{"embedding server stopped"});
    // Both states must have let go of their servers, so nothing keeps pointing at a dead process.
    EXPECT_FALSE(t.handle.state<quor_lib::runtime::Llm>().held().has_value());
    EXPECT_FALSE(t.handle.state<quor_lib::ragstore::embed::Embedder>().port().has_value());
}

}  // namespace
