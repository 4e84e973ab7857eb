// Child processes the core ends or leaves behind: the engine's stop, the embedding server's
// stops, and detached children (the file manager) that are reaped in the background.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/dispatcher.hpp"
#include "lib/lifecycle.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "ragstore/embed/embedder.hpp"
#include "runtime/llm.hpp"
#include "support/dispatch_harness.hpp"
#include "support/test_support.hpp"

using namespace quor_test;
using namespace std::chrono_literals;
using quor_lib::json::Json;

namespace {

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Children of this process that have ended but were never waited for.
int zombie_children() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        char state = stat[close + 2];
        long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (state == 'Z' && ppid == ::getpid()) ++n;
    }
    return n;
}

// A held engine whose server is `child`.
quor_lib::runtime::LlmServer engine_on(const quor_lib::platform::Child& child) {
    quor_lib::runtime::LlmServer s;
    s.model_sha = "ab";
    s.model_name = "m";
    s.child = child;
    s.port = 4000;
    return s;
}

// A stop is "twenty polls 100 ms apart, then the kill": about two seconds. What a busy machine
// adds is not measured here, only a bound that a stop which waits on its server never meets.
constexpr auto kStopBound = 10s;

// Runs `step` on a thread of its own and waits for it at most `limit`. False when it has not
// ended by then; the process `pid` is then killed so that the step can end and the test goes on.
bool ends_within(std::chrono::milliseconds limit, pid_t pid, const std::function<void()>& step) {
    auto done = std::async(std::launch::async, step);
    if (done.wait_for(limit) == std::future_status::ready) return true;
    ::kill(pid, SIGKILL);
    done.wait();
    return false;
}

quor_lib::platform::Child start(const std::string& script) {
    auto child = quor_lib::platform::spawn({"sh", "-c", script});
    EXPECT_TRUE(child.ok());
    return *child;
}

}  // namespace
TEST(EngineStop, EndsAChildThatIgnoresTerminationWithAKill) {
    quor_lib::runtime::Llm llm;
    TempHome home;
    fs::path ready = home.home() / "ready";
    auto child = start("trap '' TERM; touch '" + ready.string() + "'; exec sleep 30");
    ASSERT_TRUE(eventually(30s, [&] { return fs::exists(ready); }));  // the trap is in place
    pid_t pid = child.pid;
    EXPECT_FALSE(llm.hold(quor_lib::runtime::LlmServer{quor_lib::runtime::Backend::Metal, "ab", "m", child, 4000, true})
                     .has_value());
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(ends_within(kStopBound, pid, [&] { quor_lib::runtime::stop(llm); }));
    // Twenty polls 100 ms apart, then the kill.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);
    EXPECT_FALSE(llm.held().has_value());
    EXPECT_TRUE(process_gone(pid));  // killed and reaped
    EXPECT_EQ(quor_lib::runtime::status(llm).detail, "no model loaded");
    quor_lib::runtime::stop(llm);  // nothing held: returns at once
}

TEST(EngineStop, EndsAnOrdinaryChildWithTermination) {
    quor_lib::runtime::Llm llm;
    auto child = start("exec sleep 30");
    pid_t pid = child.pid;
    (void)llm.hold(quor_lib::runtime::LlmServer{quor_lib::runtime::Backend::Metal, "ab", "m", child, 4000, true});
    quor_lib::runtime::stop(llm);
    EXPECT_TRUE(process_gone(pid));
}

// Every road that ends the engine ends its server within a few seconds, whatever the server
// does with SIGTERM (a server that is writing a reply ignores it): the user's stop, a start for
// another model that replaces it, and the application's exit.
TEST(EngineStop, StopReplaceAndExitEndTheServerWithinAFewSeconds) {
    using quor_lib::runtime::Llm;
    struct Server {
        const char* name;
        std::string script;  // touches the file "ready" once it is in place
        bool ignores_term;
    };
    const Server servers[] = {
        {"ends on SIGTERM", "touch \"$1\"; exec sleep 30", false},
        // An ignored signal stays ignored across exec.
        {"ignores SIGTERM", "trap '' TERM; touch \"$1\"; exec sleep 30", true},
        {"already gone", "touch \"$1\"; exit 0", false},
    };
    struct Road {
        const char* name;
        std::function<void(Harness&)> run;
    };
    const Road roads[] = {
        {"stop_engine", [](Harness& h) { EXPECT_TRUE(h.call("stop_engine").ok); }},
        {"a start for another model",
         [](Harness& h) {
             auto st =
                 quor_lib::runtime::ensure(h.t.handle, h.state<Llm>(), resolved_root(), std::string(64, 'c'), "Other");
             ASSERT_FALSE(st.ok());  // not in the library, after the held engine was stopped
             EXPECT_NE(st.error().to_string().find("not found in library"), std::string::npos);
         }},
        {"the application's exit",
         [](Harness& h) { quor_lib::on_run_event(h.t.handle, quor_lib::shell::RunEvent::Exit); }},
    };
    for (const auto& road : roads) {
        for (const auto& server : servers) {
            SCOPED_TRACE(std::string(road.name) + ", a server that " + server.name);
            TempHome home;
            Harness h;
            const fs::path ready = home.home() / "ready";
            auto child = quor_lib::platform::spawn({"sh", "-c", server.script, "sh", ready.string()});
            ASSERT_TRUE(child.ok());
            const pid_t pid = child->pid;
            ASSERT_TRUE(eventually(30s, [&] { return fs::exists(ready); }));
            (void)h.state<Llm>().hold(engine_on(*child));

            const auto began = std::chrono::steady_clock::now();
            EXPECT_TRUE(ends_within(kStopBound, pid, [&] { road.run(h); }));
            // SIGTERM, twenty polls 100 ms apart, then SIGKILL.
            if (server.ignores_term) {
                EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);
            }
            EXPECT_TRUE(process_gone(pid));  // ended and reaped
            EXPECT_FALSE(h.state<Llm>().held().has_value());
            EXPECT_EQ(quor_lib::runtime::status(h.state<Llm>()).phase, "stopped");
        }
    }
    EXPECT_EQ(zombie_children(), 0);
}

// A held server that ends by itself is reaped, dropped and announced the moment it ends, with
// how it ended, whoever reads the engine meanwhile; one that is stopped is not announced.
TEST(EngineWatch, AServerThatEndsByItselfIsDroppedAndAnnouncedAtOnce) {
    using quor_lib::runtime::Llm;
    using quor_lib::runtime::LlmServer;
    Llm llm;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ended;
    llm.announce_ends_with([&](const LlmServer& gone) {
        // Called once the engine is gone: nothing is held any more.
        EXPECT_FALSE(llm.held().has_value());
        std::lock_guard<std::mutex> g(mu);
        ended.push_back(quor_lib::runtime::ended_event(gone).detail);
        cv.notify_all();
    });
    struct Case {
        const char* script;
        int signal;  // sent from outside; 0: the server ends by itself
        std::string detail;
    };
    const Case cases[] = {
        {"exec sleep 30", SIGKILL, "llama-server exited (signal: 9 (SIGKILL))"},
        {"sleep 0.3; exit 3", 0, "llama-server exited (exit status: 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        {
            std::lock_guard<std::mutex> g(mu);
            ended.clear();
        }
        auto child = start(c.script);
        EXPECT_FALSE(llm.hold(engine_on(child)).has_value());
        ASSERT_TRUE(llm.held().has_value());
        if (c.signal != 0) {
            ASSERT_EQ(::kill(child.pid, c.signal), 0);
        }
        // Readers see nothing held once the server has ended, and take nothing from the watch.
        EXPECT_TRUE(eventually(5s, [&] { return quor_lib::runtime::status(llm).phase == "stopped"; }));
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return !ended.empty(); }));
        EXPECT_EQ(ended, std::vector<std::string>{c.detail});
        g.unlock();
        EXPECT_TRUE(process_gone(child.pid));
    }

    // Stopped or taken out: ended by its owner, never announced. A server held next that ends by
    // itself is announced, and alone: the announcement that comes is its own.
    for (bool by_stop : {true, false}) {
        SCOPED_TRACE(by_stop ? "stopped" : "taken out");
        auto child = start("exec sleep 30");
        (void)llm.hold(engine_on(child));
        {
            std::lock_guard<std::mutex> g(mu);
            ended.clear();
        }
        if (by_stop) {
            quor_lib::runtime::stop(llm);
        } else {
            auto taken = llm.take();
            ASSERT_TRUE(taken && taken->child);
            quor_lib::platform::send_signal(*taken->child, SIGKILL);
            quor_lib::platform::wait(*taken->child);
        }
        EXPECT_TRUE(process_gone(child.pid));
        (void)llm.hold(engine_on(start("exit 7")));
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, 30s, [&] { return !ended.empty(); }));
        EXPECT_EQ(ended, std::vector<std::string>{"llama-server exited (exit status: 7)"});
    }
    EXPECT_EQ(zombie_children(), 0);
}

// The announcement of a server's own end takes a handle on the application while it runs (to
// emit "stopped"), on the watch's thread, holding the start lock. When the application ends
// meanwhile (the exit sequence runs, and every other handle goes), that handle is the last one:
// the application and its engine state are destroyed on the watch's thread, inside the
// announcement. That ends; it does not wait for the start lock its own thread holds.
TEST(EngineWatch, TheApplicationCanEndInsideAnEndAnnouncement) {
    using quor_lib::runtime::Llm;
    using quor_lib::runtime::LlmServer;
    auto t = std::make_unique<TestApp>();
    quor_lib::register_states(*t->app);
    Llm& llm = t->handle.state<Llm>();
    std::weak_ptr<quor_lib::shell::App> app_alive = t->app;

    struct Shared {
        std::promise<void> entered, released, state_gone;
    };
    auto shared = std::make_shared<Shared>();
    auto entered = shared->entered.get_future();
    auto state_gone = shared->state_gone.get_future();
    // Set when the callback is destroyed: with the engine state that holds it.
    struct OnGone {
        std::shared_ptr<Shared> s;
        ~OnGone() { s->state_gone.set_value(); }
    };
    std::shared_ptr<OnGone> on_gone(new OnGone{shared});
    auto released = shared->released.get_future().share();
    llm.announce_ends_with(
        [weak = quor_lib::WeakAppHandle(t->handle), shared, released, on_gone](const LlmServer& gone) {
            auto app = weak.lock();
            ASSERT_TRUE(app.has_value());
            shared->entered.set_value();
            // The application ends meanwhile; this handle becomes its last one.
            EXPECT_EQ(released.wait_for(30s), std::future_status::ready);
            quor_lib::runtime::emit_server_event(*app, quor_lib::runtime::ended_event(gone));
        });
    on_gone.reset();

    auto child = start("exec sleep 30");
    (void)llm.hold(engine_on(child));
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    ASSERT_EQ(entered.wait_for(30s), std::future_status::ready);

    // The exit sequence, then every other handle goes.
    quor_lib::on_run_event(t->handle, quor_lib::shell::RunEvent::Exit);
    t.reset();
    EXPECT_FALSE(app_alive.expired());  // the announcement holds it
    shared->released.set_value();
    EXPECT_EQ(state_gone.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(app_alive.expired());
    EXPECT_TRUE(process_gone(child.pid));
}

TEST(EmbedServer, StopsKillAndReapTheServer) {
    Harness h;
    LogCapture logs;
    auto& emb = h.state<quor_lib::ragstore::embed::Embedder>();
    quor_lib::ragstore::embed::stop_embed_server(h.t.handle);  // none held: nothing, no log
    EXPECT_TRUE(logs.messages("rag").empty());

    struct Case {
        std::chrono::seconds idle;
        bool stops;
    };
    const Case cases[] = {{0s, false}, {299s, false}, {-60s, false}, {300s, true}, {301s, true}};
    for (const auto& c : cases) {
        auto child = start("exec sleep 30");
        (void)emb.hold(
            quor_lib::ragstore::embed::EmbedServer{child, -1, 4321, std::chrono::steady_clock::now() - c.idle});
        quor_lib::ragstore::embed::stop_idle_embed_server(h.t.handle);
        EXPECT_EQ(!emb.port().has_value(), c.stops) << c.idle.count();
        if (emb.port()) quor_lib::ragstore::embed::stop_embed_server(h.t.handle);
        EXPECT_TRUE(process_gone(child.pid));
    }
    auto msgs = logs.messages("rag");
    std::vector<std::string> want;
    for (int i = 0; i < 2; ++i) {
        want.push_back("embedding server idle > 300s — stopping");
        want.push_back("embedding server stopped");
    }
    for (int i = 0; i < 3; ++i) want.push_back("embedding server stopped");
    std::sort(want.begin(), want.end());
    std::sort(msgs.begin(), msgs.end());
    EXPECT_EQ(msgs, want);
}

TEST(Processes, ChildGetsOnlyTheStandardDescriptorsItsFolderAndItsEnvironment) {
    TempHome home;
    // A descriptor opened without close-on-exec, as a database or socket might be.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    const fs::path out = home.home() / "seen";
    quor_lib::platform::SpawnOptions opts;
    opts.null_stdio = true;
    opts.new_session = true;
    opts.working_dir = home.home().string();
    opts.env = {"QUOR_PROBE=one", "HOME=/elsewhere"};
    const std::string fd = "/proc/$$/fd/" + std::to_string(leaky);
    auto child =
        quor_lib::platform::spawn({"/bin/sh", "-c",
                                   "{ [ -e " + fd +
                                       " ] && echo leaked || echo closed; pwd; echo \"$QUOR_PROBE $HOME\"; "
                                       "[ \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" ] && echo leader; } > '" +
                                       out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'"},
                                  opts);
    ::close(leaky);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    quor_lib::platform::wait(*child);
    EXPECT_EQ(read_text(out), "closed\n" + home.home().string() + "\none /elsewhere\nleader\n");

    quor_lib::platform::SpawnOptions nowhere;
    nowhere.working_dir = (home.home() / "missing").string();
    auto failed = quor_lib::platform::spawn({"/bin/true"}, nowhere);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is_not_found()) << failed.error().to_string();
    EXPECT_EQ(zombie_children(), 0);
}

TEST(Processes, DetachedChildrenAreReaped) {
    auto pid = quor_lib::platform::spawn_detached({"true"});
    ASSERT_TRUE(pid.ok());
    EXPECT_TRUE(eventually(30s, [&] { return process_gone(*pid); }));
    EXPECT_EQ(zombie_children(), 0);
    auto missing = quor_lib::platform::spawn_detached({"/nonexistent/program"});
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(zombie_children(), 0);
}

// An opener still running at the end of the wait is neither a failure nor a plain success: it
// is told apart (the callers log it), and reaped once it ends.
TEST(DataRootCommands, AnOpenerStillRunningAfterTheWaitIsToldApart) {
    TempHome home;
    fs::path bin = home.home() / "bin";
    fs::create_directories(bin);
    write_text(bin / "xdg-open", "#!/bin/sh\nsleep 1\nexit 0\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    auto running = quor_lib::platform::open_folder(home.home(), 100ms);
    auto done = quor_lib::platform::open_folder(home.home(), 30s);
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(running.ok());
    EXPECT_EQ(*running, quor_lib::platform::FolderOpened::StillRunning);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(*done, quor_lib::platform::FolderOpened::Done);
    EXPECT_TRUE(eventually(30s, [] { return zombie_children() == 0; }));
}

// Listed by name, the processes are those the kernel names so (its name cut to 15 bytes, as
// the kernel keeps it), and only they.
TEST(Processes, ListedByNameAreThoseTheKernelNamesSo) {
    TempHome home;
    const std::filesystem::path named = home.home() / "quor-named-test";  // 15 bytes, the kernel's whole name
    std::filesystem::create_symlink("/bin/sleep", named);
    auto child = quor_lib::platform::spawn({named.string(), "60"});
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    auto pids_named = [](std::string_view name) {
        std::vector<pid_t> pids;
        for (const auto& p : quor_lib::platform::readable_processes(name)) {
            EXPECT_EQ(p.name, "quor-named-test");
            pids.push_back(p.pid);
        }
        return pids;
    };
    EXPECT_TRUE(eventually(10s, [&] { return pids_named("quor-named-test") == std::vector<pid_t>{child->pid}; }));
    EXPECT_EQ(pids_named("quor-named-test-and-more"), std::vector<pid_t>{child->pid});
    EXPECT_TRUE(pids_named("quor-named-tes").empty());
    ::kill(child->pid, SIGKILL);
    quor_lib::platform::wait(*child);
}

TEST(DataRootCommands, RevealOpensTheFolderAndLeavesNoZombie) {
    TempHome home;
    Harness h;
    fs::path bin = home.home() / "bin";
    fs::create_directories(bin);
    write_text(bin / "xdg-open",
               "#!/bin/sh\nprintf '%s' \"$1\" > \"$HOME/opened.tmp\" && mv \"$HOME/opened.tmp\" \"$HOME/opened\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

    EXPECT_EQ(h.call("get_data_root").value, Json(home.data_root().string()));
    EXPECT_EQ(h.call("reveal_data_root").value, Json(nullptr));
    EXPECT_TRUE(eventually(30s, [&] { return fs::exists(home.home() / "opened"); }));
    EXPECT_EQ(read_text(home.home() / "opened"), home.data_root().string());
    EXPECT_TRUE(eventually(30s, [] { return zombie_children() == 0; }));

    // Without a program to start, the page hears so, with the folder's path.
    setenv("PATH", (home.home() / "empty").c_str(), 1);
    auto missing = h.call("reveal_data_root");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, Json({{"code", "IO"},
                                   {"message", "filesystem error: could not open " + home.data_root().string() +
                                                   " in the file manager: No such file or directory (os error 2)"}}));
    setenv("PATH", old_path.c_str(), 1);
}
