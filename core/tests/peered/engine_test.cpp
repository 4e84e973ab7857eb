// The inference runtime and engine against the kit's real llama-server (served as the runtime
// archive by the release stand-in) and its scripted Ollama: provisioning, starts, reuse, model
// switches, serialised starts, servers that end by themselves, failures, and the engine commands.
//
// The core reads its peer settings once per process. ctest runs every test in a process of its
// own; the tests of this file share one release host and one Ollama stand-in per process, set
// up before the first setting is read, so that running the whole program at once works too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat/engine_state.hpp"
#include "net/http.hpp"
#include "net/settings.hpp"
#include "peered/process_peers.hpp"
#include "peers/files.hpp"
#include "peers/library.hpp"
#include "peers/llama_server.hpp"
#include "peers/ollama_stand_in.hpp"
#include "peers/release_stand_in.hpp"
#include "peers/tiny_models.hpp"
#include "runtime/llm.hpp"
#include "runtime/provision.hpp"
#include "runtime/threads.hpp"
#include "support/dispatch_harness.hpp"
#include "support/process_end.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quor_lib;
using namespace std::chrono_literals;
using quor_lib::json::Json;
using quor_test::peers::LibraryEntry;
using quor_test::peers::OllamaStandIn;
using quor_test::peers::ReleaseStandIn;
using quor_test::peers::Reply;

using Peers = quor_test::peers::ProcessPeers;
Peers& peers() { return quor_test::peers::process_peers(); }

// Copies the payloads in the order the sink recorded them, so a list taken here is unaffected by a
// later `t.sink->clear()`.
std::vector<Json> server_events(const quor_test::TestApp& t) {
    std::vector<Json> out;
    for (const auto& e : t.sink->named("runtime://server")) out.push_back(e.payload);
    return out;
}

// Flattens each event to "phase: detail", so one comparison covers wording, order and count. A
// ready event has an empty detail and becomes "ready: " with a trailing space.
std::vector<std::string> details(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["phase"].get<std::string>() + ": " + e["detail"].get<std::string>());
    return out;
}

// Children of this process that run `exe` and have not ended (zombies excluded), and the
// number of zombie children left unreaped.
struct ChildCount {
    int running = 0;
    // Counted whatever program they ran, because a zombie no longer has a readable `exe` link to
    // compare.
    int zombies = 0;
};
// Looks at direct children only. `exe` is compared with the kernel's fully resolved link, so it
// must be spelled without symbolic links or the count stays 0.
ChildCount children_running(const fs::path& exe) {
    ChildCount c;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Entries of /proc that are processes have purely numeric names; the rest, such as
        // "meminfo", are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end between the listing and this read; it is then skipped and not treated
        // as an error.
        if (!std::getline(stat, line)) continue;
        // The second field of the stat line is the program name in parentheses, and it may itself
        // contain spaces or a ')'. Searching from the right finds its true end: in "12 (a) b) S 7
        // ..." the parse goes on at " S 7", giving state S and parent 7.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != ::getpid()) continue;
        if (state == 'Z') {
            ++c.zombies;
            continue;
        }
        // If the process ends just now, the link cannot be read; the error code keeps this from
        // throwing, and the empty path that comes back does not match `exe`.
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) == exe) ++c.running;
    }
    return c;
}

// A zombie keeps its /proc entry until its parent waits for it, so a vanished entry shows that the
// child was collected and not merely that it ended.
bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Kills a child with SIGKILL and waits until it can be reaped: a zombie whose every thread has
// ended (until then a non-blocking wait still sees it running).
void kill_and_wait_dead(pid_t pid) {
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // line.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(quor_test::process_ended(pid));
    // The main thread can already show as a zombie while other threads of the process are still
    // exiting. Each of those has an entry in this folder, next to the main thread's own.
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    auto until = std::chrono::steady_clock::now() + 5s;
    // Yields 0 when the folder cannot be opened, which is the case once someone has already reaped
    // the process.
    auto threads = [&] {
        std::error_code ec;
        auto it = fs::directory_iterator(tasks, ec);
        return ec ? 0 : std::distance(it, fs::directory_iterator{});
    };
    while (threads() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // Counts again, because the loop also ends when its five seconds run out. One entry is the
    // zombie itself and none means it was reaped meanwhile; both are fine.
    ASSERT_LE(threads(), 1);
}

// Returns 0 when no response was obtained, a value no HTTP status has, so callers can compare with
// 200 directly.
int health_status(uint16_t port) {
    net::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    req.timeout_ms = 5000;
    auto r = net::fetch(req);
    return r ? r->head.status : 0;
}

class Engine : public ::testing::Test {
protected:
    // Empties the model list and both request logs, because the peers may carry traces of an
    // earlier test in the same process. The exact request counts checked below depend on it.
    Engine() : p(peers()) {
        p.ollama.set_models({});
        p.release.clear_requests();
        p.ollama.clear_requests();
    }
    // The destructor body runs before the members are destroyed, so the server is ended while
    // `home`, which holds its executable and model, and `t`, which receives its events, still
    // exist.
    ~Engine() override { runtime::stop(llm); }

    // A workspace created through the commands whose model is the one of `sha256`; its id.
    static std::string workspace_with_model(quor_test::Harness& h, const std::string& sha256) {
        Json ws = h.call("create_workspace", {{"name", "W"}, {"purpose", "p"}, {"accentHue", 1}, {"glyph", "W"}}).value;
        const std::string id = ws["id"];
        EXPECT_TRUE(h.call("set_workspace_model", {{"id", id}, {"sha256", sha256}}).ok);
        return id;
    }
    // With the default seed the kit's shared model file is registered. Another seed writes a file
    // of its own, for example tiny-43.gguf for seed 43, so that the model has different content
    // and hence a different digest. Tests that need two distinct models must pass distinct seeds.
    quor_test::peers::RegisteredModel add_model(const LibraryEntry& entry, uint64_t seed = 42) {
        fs::path file = quor_test::peers::tiny_chat_model();
        if (seed != 42) {
            file = home.home() / ("tiny-" + std::to_string(seed) + ".gguf");
            quor_test::peers::write_chat_model(file, {.seed = seed});
        }
        return quor_test::peers::register_model(home.data_root(), file, entry);
    }

    // Takes the server out of `llm`, reads the pid and puts the server back, so `llm` is empty for
    // a moment: do not call this while another thread uses the same `llm`. Gives -1 when nothing
    // is held or the held engine has no child process. The pid has to be read before the move.
    pid_t held_pid() {
        EXPECT_TRUE(llm.held().has_value());
        auto s = llm.take();
        pid_t pid = s && s->child ? s->child->pid : -1;
        if (s) llm.hold(std::move(*s));
        return pid;
    }

    runtime::RuntimeLayout layout() const { return runtime::runtime_layout(home.data_root()); }

    Peers& p;
    quor_test::TempHome home;
    quor_test::TestApp t;
    runtime::Llm llm;
};

// The source decides the route in `ensure`: the tests pass "ollama" for a model imported from
// there, while the default marks a hub model, which goes to llama-server.
LibraryEntry entry(const std::string& name, const std::string& source = "huggingface") {
    LibraryEntry e;
    e.display_name = name;
    e.source = source;
    return e;
}

// Three calls of `ensure` on one `llm` take three different paths: a full provisioning and start,
// a reuse that only reports "ready", and a switch that replaces the process but keeps the runtime.
TEST_F(Engine, FirstStartProvisionsReusesAndSwitchesModels) {
    // Ollama answers and even lists a name like the hub model's: llama-server serves it anyway.
    p.ollama.set_models({"Tiny Chat:latest"});
    auto a = add_model(entry("Tiny Chat"));
    auto st = runtime::ensure(t.handle, llm, quor_test::resolved_root(), a.sha256, "Tiny Chat");
    ASSERT_TRUE(st.ok()) << st.error().to_string();

    auto events = server_events(t);
    EXPECT_EQ(details(events), (std::vector<std::string>{
                                   "starting: preparing llama.cpp runtime…",
                                   "starting: downloading llama.cpp runtime…",
                                   "starting: verifying runtime checksum…",
                                   "starting: extracting runtime…",
                                   "starting: starting llama-server (loading model)…",
                                   "ready: ",
                               }));
    const Json& ready = events.back();
    EXPECT_EQ(ready["modelSha"], a.sha256);
    EXPECT_EQ(ready["modelName"], "Tiny Chat");
    // The label is what these tests see for every llama-server start and does not mean that a GPU
    // is in use: `gpuActive` is false right beside it.
    EXPECT_EQ(ready["backend"], "metal");
    EXPECT_EQ(ready["gpuActive"], false);
    EXPECT_TRUE(ready["vramAtLoadBytes"].is_null());
    // Stops the test before the conversion below, which would throw on a null port.
    ASSERT_TRUE(ready["port"].is_number());
    const auto port = ready["port"].get<uint16_t>();
    // The port must answer as soon as `ensure` has returned, since whoever hears "ready" may use
    // it at once.
    EXPECT_EQ(health_status(port), 200);

    struct stat sb {};
    ASSERT_EQ(::stat(layout().executable.c_str(), &sb), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray special bit
    // would fail the check as well.
    EXPECT_EQ(sb.st_mode & 07777, 0755u);
    // After a successful extraction the archive is deleted; only the unpacked tree stays.
    EXPECT_FALSE(fs::exists(layout().archive));

    auto info = runtime::api_info(llm);
    EXPECT_TRUE(info.running);
    EXPECT_EQ(info.base_url, "http://127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(chat::engine_gpu_active(llm));
    EXPECT_FALSE(chat::engine_is_ollama(llm));

    // The same model again: one "ready", nothing fetched or started.
    const pid_t first = held_pid();
    // Computing on fewer threads than the machine has cores, so that other work never stalls it.
    EXPECT_EQ(quor_test::peers::option_value(quor_test::peers::process_arguments(first), "--threads"),
              runtime::server_threads_arg());
    EXPECT_EQ(quor_test::peers::option_value(quor_test::peers::process_arguments(first), "--poll"),
              runtime::kServerPoll);
    // Taken as a baseline over all paths of the release host. The later steps compare with it, so
    // any further request, not just another archive download, would be noticed.
    const auto fetched = p.release.requests().size();
    // Cleared before each step, so that the next list holds the events of that step alone.
    t.sink->clear();
    ASSERT_TRUE(runtime::ensure(t.handle, llm, quor_test::resolved_root(), a.sha256, "Tiny Chat").ok());
    EXPECT_EQ(details(server_events(t)), std::vector<std::string>{"ready: "});
    // An equal pid shows that the very same process is still held; an equal model alone would also
    // fit a restart.
    EXPECT_EQ(held_pid(), first);
    EXPECT_EQ(p.release.requests().size(), fetched);

    // Another model: the first server is stopped and reaped; the runtime is found in place.
    auto b = add_model(entry("Tiny Two"), 43);
    t.sink->clear();
    st = runtime::ensure(t.handle, llm, quor_test::resolved_root(), b.sha256, "Tiny Two");
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    // Checked without waiting, so the old server has to be ended and reaped before `ensure`
    // returns.
    EXPECT_TRUE(reaped(first));
    EXPECT_EQ(details(server_events(t)), (std::vector<std::string>{
                                             "starting: preparing llama.cpp runtime…",
                                             "starting: starting llama-server (loading model)…",
                                             "ready: ",
                                         }));
    EXPECT_EQ(runtime::status(llm).model_sha, b.sha256);
    EXPECT_EQ(p.release.requests().size(), fetched);
    // For a hub model Ollama is not even asked, although it lists a matching name.
    EXPECT_TRUE(p.ollama.requests().empty());

    const pid_t second = held_pid();
    runtime::stop(llm);
    EXPECT_TRUE(reaped(second));
    auto stopped = runtime::status(llm);
    EXPECT_EQ(stopped.phase, "stopped");
    EXPECT_EQ(stopped.detail, "no model loaded");
}

// Two threads start different models on the same `llm`. Whichever start comes second must find the
// runtime in place and replace the first one's server, leaving neither a second process nor a
// zombie.
TEST_F(Engine, OverlappingStartsLeaveOneServerRunning) {
    auto a = add_model(entry("Tiny Chat"));
    auto b = add_model(entry("Tiny Two"), 43);
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed; the main thread reads them after both joins.
    std::vector<std::string> errors(2);
    std::thread ta([&] {
        auto st = runtime::ensure(t.handle, llm, quor_test::resolved_root(), a.sha256, "Tiny Chat");
        if (!st.ok()) errors[0] = st.error().to_string();
    });
    std::thread tb([&] {
        auto st = runtime::ensure(t.handle, llm, quor_test::resolved_root(), b.sha256, "Tiny Two");
        if (!st.ok()) errors[1] = st.error().to_string();
    });
    ta.join();
    tb.join();
    EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));

    auto count = children_running(layout().executable);
    EXPECT_EQ(count.running, 1);
    EXPECT_EQ(count.zombies, 0);
    auto held = llm.held();
    ASSERT_TRUE(held.has_value());
    // The order of the two starts is not fixed, so either model may be the one left.
    EXPECT_TRUE(held->model_sha == a.sha256 || held->model_sha == b.sha256);
    EXPECT_EQ(health_status(*held->port), 200);
    // The archive was fetched once: one request at the release path.
    EXPECT_EQ(p.release.requests(ReleaseStandIn::release_path()).size(), 1u);
}

TEST_F(Engine, ConcurrentProvisioningsFetchTheArchiveOnce) {
    std::vector<Result<fs::path>> got;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            // Called outside the lock, which guards only the result list. Holding it here would
            // run the provisionings one after the other and the test would no longer show anything
            // about overlap.
            auto r = runtime::provision_runtime(quor_test::resolved_root(), {});
            std::lock_guard<std::mutex> g(mu);
            got.push_back(std::move(r));
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& r : got) {
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(*r, layout().executable);
    }
    EXPECT_EQ(p.release.requests(ReleaseStandIn::release_path()).size(), 1u);
    EXPECT_FALSE(fs::exists(layout().archive));
}

TEST_F(Engine, PresentExecutableIsReturnedWithoutNetworkOrProgress) {
    fs::create_directories(layout().executable.parent_path());
    // Content that could not run shows that the file's presence alone decides: it is neither
    // started nor checked against a digest.
    quor_test::write_text(layout().executable, "not even executable");
    std::vector<std::string> progress;
    auto r =
        runtime::provision_runtime(quor_test::resolved_root(), [&](const std::string& s) { progress.push_back(s); });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, layout().executable);
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(p.release.requests().empty());
}

// Covers three ways for a server to end: killed from outside, ended on a signal it handles, and
// stopped through the runtime. Only the first two may produce an event.
TEST_F(Engine, HeldServerThatEndsIsAnnouncedAtOnceAndStartedAgainOnUse) {
    auto a = add_model(entry("Tiny Chat"));
    ASSERT_TRUE(runtime::ensure(t.handle, llm, quor_test::resolved_root(), a.sha256, "Tiny Chat").ok());
    const pid_t first = held_pid();
    t.sink->clear();
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    // Without any further command: the engine is dropped, its server reaped, and the page told
    // that it stopped and why.
    ASSERT_TRUE(quor_test::eventually(10s, [&] { return !server_events(t).empty(); }));
    Json stopped = Json::object();
    stopped["phase"] = "stopped";
    // These keys must be present with null values; the comparison below is over the whole payload,
    // so a left-out key would fail it too.
    for (const char* key : {"modelSha", "modelName", "port", "backend"}) stopped[key] = nullptr;
    stopped["gpuActive"] = false;
    stopped["vramAtLoadBytes"] = nullptr;
    stopped["detail"] = "llama-server exited (signal: 9 (SIGKILL))";
    EXPECT_EQ(server_events(t), std::vector<Json>{stopped});
    // This and the checks below do not wait any more, so the reaping and the dropping of the
    // engine have to come before the event is sent.
    EXPECT_TRUE(reaped(first));
    EXPECT_FALSE(llm.held().has_value());
    EXPECT_EQ(runtime::status(llm).phase, "stopped");
    EXPECT_FALSE(runtime::api_info(llm).running);
    EXPECT_EQ(children_running(layout().executable).zombies, 0);

    // The next use starts it again.
    t.sink->clear();
    auto st = runtime::ensure(t.handle, llm, quor_test::resolved_root(), a.sha256, "Tiny Chat");
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    auto events = server_events(t);
    EXPECT_EQ(details(events), (std::vector<std::string>{
                                   "starting: preparing llama.cpp runtime…",
                                   "starting: starting llama-server (loading model)…",
                                   "ready: ",
                               }));
    const pid_t second = held_pid();
    EXPECT_NE(second, first);
    EXPECT_EQ(health_status(events.back()["port"].get<uint16_t>()), 200);

    // A server that ends by itself (here: on a SIGTERM from outside, which it obeys) is
    // announced the same way, with its exit status.
    t.sink->clear();
    ASSERT_EQ(::kill(second, SIGTERM), 0);
    // Allows more time than after the SIGKILL, because the server now runs its own shutdown first.
    ASSERT_TRUE(quor_test::eventually(30s, [&] { return !server_events(t).empty(); }));
    events = server_events(t);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["phase"], "stopped");
    // `rfind` with position 0 tests for a prefix. The status in the parentheses is left open, as
    // it depends on how the server leaves.
    EXPECT_EQ(events[0]["detail"].get<std::string>().rfind("llama-server exited (", 0), 0u) << events[0].dump();
    EXPECT_TRUE(reaped(second));
    EXPECT_EQ(runtime::status(llm).phase, "stopped");

    // A stop by the user is announced by its caller only ("no model loaded"), never as an end:
    // the next start's events are the first to come after it.
    ASSERT_TRUE(runtime::ensure(t.handle, llm, quor_test::resolved_root(), a.sha256, "Tiny Chat").ok());
    // Cleared before the stop, so an event sent by the stop or by the watching of the old child
    // would appear in the list below and fail it.
    t.sink->clear();
    runtime::stop(llm);
    ASSERT_TRUE(runtime::ensure(t.handle, llm, quor_test::resolved_root(), a.sha256, "Tiny Chat").ok());
    EXPECT_EQ(details(server_events(t)), (std::vector<std::string>{
                                             "starting: preparing llama.cpp runtime…",
                                             "starting: starting llama-server (loading model)…",
                                             "ready: ",
                                         }));
}

TEST_F(Engine, FailedStartsHoldNothingAndSayWhy) {
    auto a = add_model(entry("Tiny Chat"));
    // A model file that is not a model makes llama-server exit with status 1 while starting.
    // (The installed file is a link to the kit's shared model: replace it, never write through.)
    fs::remove(a.path);
    // The library entry keeps its old digest although the bytes no longer match it. The start
    // still gets as far as launching llama-server, which then rejects the file.
    quor_test::write_text(a.path, "GGUF but nothing more");
    // Has the length of a digest but belongs to no registered model.
    const std::string unknown(64, 'b');
    struct Case {
        std::string sha;
        std::string error;
        std::string last_event;
    };
    const Case cases[] = {
        {a.sha256, "runtime error: llama-server exited during startup (exit status: 1)",
         "starting: starting llama-server (loading model)…"},
        {unknown, "runtime error: model " + unknown + " not found in library — download it first", ""},
    };
    for (const auto& c : cases) {
        t.sink->clear();
        auto st = runtime::ensure(t.handle, llm, quor_test::resolved_root(), c.sha, "Tiny Chat");
        ASSERT_FALSE(st.ok()) << c.sha;
        EXPECT_EQ(st.error().to_string(), c.error);
        auto events = details(server_events(t));
        // The unknown model fails at the lookup, before any event goes out. For the broken file
        // the last event is still a "starting" one: the failure is reported through the returned
        // error and not by a further event.
        EXPECT_EQ(events.empty() ? "" : events.back(), c.last_event);
        EXPECT_EQ(runtime::status(llm).phase, "stopped");
        EXPECT_EQ(children_running(layout().executable).running, 0);
        EXPECT_EQ(children_running(layout().executable).zombies, 0);
    }
}

// Each case breaks provisioning at one step, from download through checksum and extraction to the
// trial run, and checks how far the progress got and what stayed on disk. The last part shows that
// a half-filled server folder is no obstacle to a later success.
TEST_F(Engine, ProvisioningFailuresNameTheirCauseAndKeepOrDropTheArchive) {
    const fs::path work = home.home() / "work";
    fs::create_directories(work / "tree" / "llama-b9902");
    quor_test::write_text(work / "tree" / "llama-b9902" / "README.md", "no server here");
    // Packed before the tree is changed below, so this archive holds the README only.
    const std::string no_server = quor_test::peers::pack_tree(work / "tree");
    // A server that needs a shared library this system does not have.
    fs::remove(work / "tree" / "llama-b9902" / "README.md");
    fs::copy_file(QUOR_TEST_NEEDS_GONE, work / "tree" / "llama-b9902" / "llama-server");
    const std::string cannot_run = quor_test::peers::pack_tree(work / "tree");
    const std::string real_sha = p.archive.sha256;
    Reply huge = Reply::text("0123456789", 200, "application/octet-stream");
    // The cast makes the shift a 64-bit one; in an int it would overflow. The result, 10737418240,
    // is above the limit of 2147483648, while the body has just 10 bytes, so the refusal has to
    // rest on the declared length.
    huge.content_length = std::uint64_t(10) << 30;  // declared 10 GiB
    Reply cut = Reply::text("0123456789", 200, "application/octet-stream");
    cut.content_length = 1000;  // the connection ends after 10 bytes
    const std::string not_gzip = "this is not a gzip stream";
    const std::string zeros(64, '0');
    const std::string url = p.release.release_url();
    // `layout()` returns a temporary; binding a reference to its member keeps the whole temporary
    // alive until the end of the test.
    const auto& exe = layout().executable;

    struct Case {
        const char* name;
        std::optional<Reply> reply;  // queued at the release path; none: the real archive
        // The digest handed to the provisioning. Where a case is to fail after the checksum step,
        // it is computed from the queued body, so that this step passes.
        std::string sha;
        // Compared as a prefix only, because several messages end in text from tar, the loader or
        // the transfer.
        std::string error;
        std::vector<std::string> progress;
        bool archive_kept;
    };
    // The steps in their fixed order; a case that fails early expects only the leading ones.
    const std::vector<std::string> all{"downloading llama.cpp runtime…", "verifying runtime checksum…",
                                       "extracting runtime…"};
    const std::vector<Case> cases{
        {"wrong digest",
         std::nullopt,
         zeros,
         "runtime error: llama.cpp archive checksum mismatch: expected " + zeros + ", got " + real_sha,
         {all[0], all[1]},
         false},
        {"corrupt archive", Reply::text(not_gzip, 200, "application/octet-stream"),
         quor_test::peers::sha256_hex(not_gzip), "runtime error: tar extract failed: ", all, false},
        {"not found",
         Reply::text("Not Found", 404),
         real_sha,
         "runtime error: download " + url + ": 404 Not Found",
         {all[0]},
         false},
        {"no executable inside", Reply::text(no_server, 200, "application/octet-stream"),
         quor_test::peers::sha256_hex(no_server),
         "runtime error: llama-server missing after extraction: " + exe.string(), all, true},
        {"cannot run here", Reply::text(cannot_run, 200, "application/octet-stream"),
         quor_test::peers::sha256_hex(cannot_run),
         "runtime error: llama-server cannot run on this system (exit status: 127): ", all, false},
        {"declared too large",
         huge,
         real_sha,
         "runtime error: download " + url + ": the archive is larger than 2147483648 bytes",
         {all[0]},
         false},
        {"cut short", cut, real_sha, "runtime error: download " + url + ": ", {all[0]}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts without a runtime folder, since the case without an executable leaves
        // its archive behind.
        fs::remove_all(layout().dir);
        // A queued reply is used up by one request, so the next case, or the final run below, does
        // not see it again.
        if (c.reply) p.release.queue(ReleaseStandIn::release_path(), *c.reply);
        std::vector<std::string> progress;
        auto r =
            runtime::provision_runtime_at(layout(), {url, c.sha}, [&](const std::string& s) { progress.push_back(s); });
        ASSERT_FALSE(r.ok());
        const std::string text = r.error().to_string();
        EXPECT_EQ(text.substr(0, c.error.size()), c.error);
        EXPECT_EQ(progress, c.progress);
        EXPECT_EQ(fs::exists(layout().archive), c.archive_kept);
        // Matters for every cause of failure: since a present executable is returned unchecked,
        // one left behind here would be taken for a finished runtime by the next call.
        EXPECT_FALSE(fs::exists(exe));
        EXPECT_FALSE(fs::exists(layout().dir / ".unpacking"));
        if (std::string(c.name) == "corrupt archive") EXPECT_NE(text.find("not in gzip format"), std::string::npos);
        if (std::string(c.name) == "cannot run here") {
            // The loader's own first line, naming the library it could not find.
            EXPECT_NE(text.find("error while loading shared libraries: libquor_gone_lib.so"), std::string::npos)
                << text;
            // The rejected server takes its whole folder with it, not just the executable.
            EXPECT_FALSE(fs::exists(exe.parent_path()));
        }
    }

    // A server folder left without its executable gives way to the whole unpacked one.
    fs::remove_all(layout().dir);
    quor_test::write_text(exe.parent_path() / "partial", "cut short");
    auto r = runtime::provision_runtime_at(layout(), {url, real_sha}, {});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(fs::exists(exe));
    // The old folder was replaced and not merged with the new one, or this file would have
    // survived.
    EXPECT_FALSE(fs::exists(exe.parent_path() / "partial"));
    EXPECT_FALSE(fs::exists(layout().archive));
    EXPECT_FALSE(fs::exists(layout().dir / ".unpacking"));
}

TEST_F(Engine, OllamaServesOnlyTheImportedModelsItLists) {
    auto imported = add_model(entry("tiny:latest", "ollama"));
    p.ollama.set_models({"tiny:latest"});
    auto st = runtime::ensure(t.handle, llm, quor_test::resolved_root(), imported.sha256, "tiny");
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    auto events = server_events(t);
    ASSERT_EQ(details(events), std::vector<std::string>{"ready: "});
    EXPECT_EQ(events[0]["backend"], "ollama");
    // The name comes from the library entry, the one Ollama lists, and not from the "tiny" passed
    // to `ensure`.
    EXPECT_EQ(events[0]["modelName"], "tiny:latest");
    EXPECT_EQ(events[0]["port"], p.ollama.port());
    EXPECT_EQ(events[0]["gpuActive"], true);
    EXPECT_TRUE(p.release.requests().empty());
    auto info = runtime::api_info(llm);
    EXPECT_TRUE(info.running);
    EXPECT_EQ(info.base_url, p.ollama.base_url());
    EXPECT_TRUE(chat::engine_is_ollama(llm));
    EXPECT_TRUE(chat::engine_gpu_active(llm));
    runtime::stop(llm);  // returns at once: nothing to end

    // An imported model that Ollama no longer lists is served by llama-server from its file.
    auto gone = add_model(entry("gone:7b", "ollama"), 44);
    t.sink->clear();
    st = runtime::ensure(t.handle, llm, quor_test::resolved_root(), gone.sha256, "gone:7b");
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(server_events(t).back()["backend"], "metal");
    EXPECT_EQ(children_running(layout().executable).running, 1);
}

TEST_F(Engine, ProbeAndListingOfOllama) {
    p.ollama.set_models({"llama3:latest", "qwen:7b"});
    EXPECT_EQ(runtime::probe_ollama(), p.ollama.base_url());
    EXPECT_TRUE(runtime::ollama_lists("llama3"));
    EXPECT_TRUE(runtime::ollama_lists("qwen:7b"));
    // A name without a tag stands for its ":latest" tag. So "llama3" finds "llama3:latest", but
    // "qwen" means "qwen:latest", which "qwen:7b" does not satisfy.
    EXPECT_FALSE(runtime::ollama_lists("qwen"));
    // Unlike a queued reply, this one stays until it is reset. An error status makes the probe
    // report no Ollama at all, even though something answers on the port.
    p.ollama.set(quor_test::peers::kOllamaTagsPath, Reply::text("oops", 500));
    EXPECT_EQ(runtime::probe_ollama(), std::nullopt);
    EXPECT_FALSE(runtime::ollama_lists("llama3"));
    p.ollama.reset(quor_test::peers::kOllamaTagsPath);
}

TEST_F(Engine, CommandsStartDescribeAndStopTheEngine) {
    quor_test::Harness h;
    const std::string id = workspace_with_model(h, add_model(entry("Tiny Chat")).sha256);

    auto started = h.call("start_engine", {{"workspaceId", id}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    Json info = h.call("get_api_info").value;
    const auto port = h.t.sink->named("runtime://server").back().payload["port"].get<uint16_t>();
    // Compares the whole object, so an extra field would fail as well; the order of the keys does
    // not matter.
    EXPECT_EQ(info, Json::parse(R"({"expose": false, "running": true, "baseUrl": "http://127.0.0.1:)" +
                                std::to_string(port) + R"(", "apiKey": "", "modelName": "Tiny Chat"})"));
    // The commands use the engine state inside the harness, not the fixture's `llm`, so `held_pid`
    // is of no use here and the take and hold are done by hand. The engine must be put back before
    // the next command, or that command would find nothing running.
    auto& engine = h.state<runtime::Llm>();
    auto held = engine.take();
    ASSERT_TRUE(held && held->child);
    const pid_t pid = held->child->pid;
    engine.hold(std::move(*held));

    ASSERT_TRUE(h.call("stop_engine").ok);
    EXPECT_TRUE(reaped(pid));
    // The command announces the stop itself, whereas a direct `runtime::stop` sends no event.
    EXPECT_EQ(h.t.sink->named("runtime://server").back().payload["phase"], "stopped");
    EXPECT_EQ(h.call("get_api_info").value["running"], false);
}

TEST_F(Engine, ThePageHearsOfTheEnginesEndWithoutAnotherCommand) {
    quor_test::Harness h;
    const std::string id = workspace_with_model(h, add_model(entry("Tiny Chat")).sha256);
    auto started = h.call("start_engine", {{"workspaceId", id}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    auto& engine = h.state<runtime::Llm>();
    auto held = engine.take();
    ASSERT_TRUE(held && held->child);
    const pid_t pid = held->child->pid;
    engine.hold(std::move(*held));
    // Drops the events of the start, so that the wait below can only be satisfied by the server's
    // end.
    h.t.sink->clear();
    kill_and_wait_dead(pid);
    ASSERT_TRUE(quor_test::eventually(10s, [&] { return !h.t.sink->named("runtime://server").empty(); }));
    auto events = h.t.sink->named("runtime://server");
    // The end is announced exactly once, even though both the exit and its reaping take place in
    // the background.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["phase"], "stopped");
    EXPECT_EQ(events[0].payload["detail"], "llama-server exited (signal: 9 (SIGKILL))");
    EXPECT_EQ(h.call("get_api_info").value["running"], false);
    EXPECT_TRUE(reaped(pid));

    // Start works again at once.
    started = h.call("start_engine", {{"workspaceId", id}});
    // The workspace and its model are unchanged, so the same command suffices; nothing has to be
    // stopped or cleared first.
    ASSERT_TRUE(started.ok) << started.value.dump();
    EXPECT_EQ(h.t.sink->named("runtime://server").back().payload["phase"], "ready");
    EXPECT_EQ(h.call("get_api_info").value["running"], true);
}

}  // namespace
