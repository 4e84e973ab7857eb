// Child processes the core ends or leaves behind: the engine's stop, the embedding server's
// stops, and detached children (the file manager) that are reaped in the background.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "ragstore/embed/embedder.hpp"
#include "runtime/llm.hpp"
#include "support/dispatch_harness.hpp"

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
    quor_lib::runtime::stop(llm);
    // Twenty polls 100 ms apart, then the kill.
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4s);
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
