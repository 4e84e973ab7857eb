// The servers that quor starts end with it, however it ends: the application (under Xvfb, its
// page driven by a probe script) and the headless driver are killed with SIGKILL at random
// instants while a reply streams from the kit's real llama-server and while a document embeds
// on the real embedding server; two seconds later nothing they started is alive. The driver
// stops its servers when its input ends; a start ends the servers an earlier run left behind,
// and only those.
//
// QUOR_KILL_ROUNDS sets the kills per case (3 by default).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "peered/process_peers.hpp"
#include "peers/library.hpp"
#include "peers/tiny_models.hpp"
#include "platform/process.hpp"
#include "ragstore/index/db.hpp"
#include "ragstore/index/documents.hpp"
#include "ragstore/pipeline/pipeline.hpp"
#include "runtime/leftovers.hpp"
#include "support/desktop.hpp"
#include "support/process_end.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quor_lib::json::Json;
using quor_test::eventually;
using quor_test::TempHome;
using quor_test::peers::ProcessPeers;

// A binary under test; QUOR_TEST_{NAME} replaces it (to measure another build).
std::string binary(const char* name, const char* built) {
    const char* over = std::getenv(name);
    return over != nullptr && *over != '\0' ? over : built;
}

int rounds() {
    const char* r = std::getenv("QUOR_KILL_ROUNDS");
    int n = r != nullptr ? std::atoi(r) : 0;
    return n > 0 ? n : 3;
}

// True while the process exists and is not a zombie.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Children of `parent`, from the parent field of /proc/<pid>/stat.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// The running servers of this data root.
std::vector<pid_t> servers_of(const fs::path& root) {
    std::vector<pid_t> out;
    for (const auto& p : quor_lib::platform::readable_processes()) {
        if (quor_lib::runtime::is_leftover_server(p, root) && alive(p.pid)) {
            out.push_back(p.pid);
        }
    }
    return out;
}

// Ends whatever of this data root still runs, so that a failing case leaves nothing behind.
void end_servers(const fs::path& root) {
    for (pid_t p : servers_of(root)) ::kill(p, SIGKILL);
}

// A process of the test with its input on a pipe and its output in files, in its own process
// group; killed with that group when it goes. Without `exe` it is the headless driver, with the
// environment of this process (HOME is the test's, the settings point at its peers).
class Driver {
public:
    Driver(const fs::path& home, const std::string& name, std::vector<std::string> argv = {},
           std::vector<std::string> env = {})
        : out_(home / (name + ".out")), err_(home / (name + ".err")) {
        if (argv.empty()) argv = {binary("QUOR_TEST_HEADLESS", QUOR_HEADLESS_PATH)};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), env.empty() ? environ : envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        in_ = in[1];
    }
    Driver(Driver&& o) noexcept : out_(o.out_), err_(o.err_), pid_(o.pid_), in_(o.in_) {
        o.pid_ = -1;
        o.in_ = -1;
    }
    Driver& operator=(Driver&&) = delete;
    ~Driver() {
        close_input();
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            reap();
        }
    }

    pid_t pid() const { return pid_; }
    void send(long id, const std::string& cmd, const Json& args) {
        Json line = {{"id", id}, {"cmd", cmd}, {"args", args}};
        std::string text = line.dump() + "\n";
        ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    std::vector<Json> lines() const {
        std::vector<Json> out;
        std::istringstream in(quor_test::read_text(out_));
        std::string line;
        while (std::getline(in, line)) {
            Json j = Json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(std::move(j));
        }
        return out;
    }
    // The answer to `id` within the limit, or a failure.
    Json answer(long id, std::chrono::milliseconds limit = 120s) {
        Json found;
        eventually(limit, [&] {
            for (const auto& l : lines()) {
                if (l.contains("id") && l["id"] == id) {
                    found = l;
                    return true;
                }
            }
            return false;
        });
        EXPECT_FALSE(found.is_null()) << "no answer to " << id << ": " << out() << "\nstandard error: " << err();
        return found;
    }
    bool saw_event(const std::string& name) const {
        for (const auto& l : lines()) {
            if (l.contains("event") && l["event"] == name) return true;
        }
        return false;
    }
    // Waits for the exit; the status as waitpid gives it, or none at the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        std::optional<int> status;
        eventually(limit, [&] {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
            status = st;
            pid_ = -1;
            return true;
        });
        return status;
    }
    void reap() {
        if (pid_ <= 0) return;
        int st;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    std::string err() const { return quor_test::read_text(err_); }
    std::string out() const { return quor_test::read_text(out_); }

private:
    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    int in_ = -1;
};

// What one round found two seconds after the kill.
struct Survivors {
    std::vector<pid_t> children;  // children seen just before the kill, still alive
    std::vector<pid_t> servers;   // servers of the data root still running
    std::size_t total() const { return children.size() + servers.size(); }
};

// Kills `pid` (SIGKILL) after a random delay below `spread`, waits two seconds, and reports
// what it had started that still runs. `reap` collects the killed process.
Survivors kill_and_count(pid_t pid, const fs::path& root, std::chrono::milliseconds spread,
                         const std::function<void()>& reap) {
    static std::mt19937 random{std::random_device{}()};
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % spread.count()));
    std::vector<pid_t> children = children_of(pid);
    EXPECT_FALSE(children.empty()) << "nothing was running to outlive it";
    ::kill(pid, SIGKILL);
    reap();
    std::this_thread::sleep_for(2s);
    Survivors s;
    for (pid_t c : children) {
        if (alive(c)) s.children.push_back(c);
    }
    s.servers = servers_of(root);
    end_servers(root);
    return s;
}

// "pid (exe args…)" of each survivor.
std::string describe(const Survivors& s) {
    auto one = [](pid_t pid) {
        std::string out = " " + std::to_string(pid);
        std::error_code ec;
        out += " (" + fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
        std::string cmdline = quor_test::read_text("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        return out + " | " + cmdline + ")";
    };
    std::string out = "children alive:";
    for (pid_t p : s.children) out += one(p);
    out += "; servers alive:";
    for (pid_t p : s.servers) out += one(p);
    return out;
}

// A document long enough to keep the embedding server busy for a while.
std::string long_document() {
    std::string text;
    for (int s = 0; s < 400; ++s) {
        text += "# Section " + std::to_string(s) + "\n\n";
        for (int p = 0; p < 6; ++p) {
            text += "Tomatoes want sun, basil wants warmth, and section " + std::to_string(s) + " paragraph " +
                    std::to_string(p) + " says so at some length to fill a chunk of its own.\n\n";
        }
    }
    return text;
}

struct Children : ::testing::Test {
    Children() : peers(quor_test::peers::index_peers()) {
        chat_sha = quor_test::peers::register_model(root(), quor_test::peers::tiny_chat_model()).sha256;
        quor_test::peers::register_model(root(), quor_test::peers::tiny_embed_model(),
                                         quor_test::peers::embedder_entry());
        document = home.home() / "garden.md";
        quor_test::write_text(document, long_document());
        short_document = home.home() / "basil.md";
        quor_test::write_text(short_document, "# Basil\n\nBasil is sown after the last frost.\n");
    }
    ~Children() override { end_servers(root()); }

    fs::path root() const { return home.data_root(); }

    ProcessPeers& peers;
    TempHome home;
    std::string chat_sha;
    fs::path document;        // keeps the embedding server busy for minutes
    fs::path short_document;  // indexed in a moment
};

// ---- the headless driver ----

// Starts a driver that streams a reply (waits for its first piece), or embeds a document
// (waits for the embedding server).
Driver start_driver(Children& c, const TempHome& home, const std::string& name, bool reply,
                    const fs::path& document = {}, bool* going = nullptr) {
    Driver d(home.home(), name);
    EXPECT_GT(d.pid(), 0);
    if (reply) {
        d.send(1, "create_workspace", {{"name", "W"}, {"purpose", "p"}, {"accentHue", 1}, {"glyph", "W"}});
        const std::string ws = d.answer(1)["ok"]["id"];
        d.send(2, "set_workspace_model", {{"id", ws}, {"sha256", c.chat_sha}});
        d.answer(2);
        d.send(3, "chat_send", {{"workspaceId", ws}, {"conversationId", nullptr}, {"message", "Tell a long story"}});
        bool streamed = eventually(150s, [&] { return d.saw_event("chat://delta"); });
        EXPECT_TRUE(streamed) << "no reply streamed";
        if (going != nullptr) *going = streamed;
    } else {
        d.send(1, "set_preferences", {{"prefs", {{"ragAutoIndex", false}}}});
        d.answer(1);
        d.send(2, "file_add", {{"path", (document.empty() ? c.document : document).string()}});
        const std::string sha = d.answer(2)["ok"];
        d.send(3, "index_file", {{"sha256", sha}});
        bool embedding = eventually(150s, [&] { return !children_of(d.pid()).empty(); });
        EXPECT_TRUE(embedding) << "no embedding server";
        if (going != nullptr) *going = embedding;
    }
    return d;
}

TEST_F(Children, KilledDriverLeavesNoServerWhileAReplyStreamsOrADocumentEmbeds) {
    for (bool reply : {true, false}) {
        for (int r = 0; r < rounds(); ++r) {
            SCOPED_TRACE(std::string(reply ? "reply" : "embedding") + " round " + std::to_string(r));
            bool going = false;
            Driver d = start_driver(*this, home, "driver", reply, {}, &going);
            ASSERT_TRUE(going) << d.err();
            Survivors s = kill_and_count(d.pid(), root(), reply ? 1500ms : 800ms, [&] { d.reap(); });
            EXPECT_EQ(s.total(), 0u) << describe(s);
        }
    }
}

TEST_F(Children, DriverStopsItsServersWhenItsInputEnds) {
    Driver d = start_driver(*this, home, "driver", false, short_document);  // the embedding server runs
    d.send(4, "create_workspace", {{"name", "W"}, {"purpose", "p"}, {"accentHue", 1}, {"glyph", "W"}});
    const std::string ws = d.answer(4)["ok"]["id"];
    d.send(5, "set_workspace_model", {{"id", ws}, {"sha256", chat_sha}});
    d.send(6, "start_engine", {{"workspaceId", ws}});
    EXPECT_TRUE(d.answer(6, 150s).contains("ok"));
    EXPECT_TRUE(d.answer(3, 150s).contains("ok"));  // the indexing run
    const std::vector<pid_t> servers = servers_of(root());
    EXPECT_EQ(servers.size(), 2u);

    d.close_input();
    auto status = d.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (pid_t p : servers) EXPECT_FALSE(alive(p)) << p;
    // The exit announced the stopped engine, as the application's does.
    const auto lines = d.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["event"], "runtime://server");
    EXPECT_EQ(lines.back()["payload"]["phase"], "stopped");
}

// A driver killed while it embeds leaves its document in a working state. The next driver on
// the data root starts as the application does: its first answer already lists the document
// settled (offered for indexing again), and nothing of the killed run still runs.
TEST_F(Children, ADriverStartedAfterAKillMidEmbeddingShowsTheDocumentSettledAtOnce) {
    namespace rix = quor_lib::ragstore::index;
    bool going = false;
    Driver killed = start_driver(*this, home, "killed", false, {}, &going);
    ASSERT_TRUE(going) << killed.err();
    const std::string sha = killed.answer(2)["ok"];
    ::kill(killed.pid(), SIGKILL);
    killed.reap();
    {
        auto c = rix::connect_index(root());
        ASSERT_TRUE(c.ok());
        auto f = rix::get_file(*c, sha);
        ASSERT_TRUE(f.ok() && f->has_value());
        EXPECT_TRUE((*f)->index_status == "embedding" || (*f)->index_status == "extracted") << (*f)->index_status;
    }

    Driver next(home.home(), "next");
    next.send(1, "file_list", Json::object());
    const Json listed = next.answer(1, 30s)["ok"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["sha256"], sha);
    EXPECT_EQ(listed[0]["indexStatus"], "index_failed");
    EXPECT_EQ(listed[0]["error"], rix::kInterruptedNote);
    EXPECT_TRUE(eventually(5s, [&] { return servers_of(root()).empty(); }));
    next.close_input();
    auto status = next.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// ---- the application ----

class AppChildren : public Children {
protected:
    void SetUp() override {
        if (!desktop.ok()) GTEST_SKIP() << desktop.why();
        fs::create_directories(home.home() / "run");
        fs::permissions(home.home() / "run", fs::perms::owner_all, fs::perm_options::replace);
    }

    std::vector<std::string> env() const {
        std::vector<std::string> e = {"HOME=" + home.home().string(),
                                      "XDG_RUNTIME_DIR=" + (home.home() / "run").string(),
                                      "DISPLAY=" + desktop.display(),
                                      "PATH=/usr/bin:/bin",
                                      "NO_AT_BRIDGE=1",
                                      "LANG=C.UTF-8",
                                      "GSETTINGS_BACKEND=memory"};
        for (const char* k : {"QUOR_RELEASE_BASE", "QUOR_RUNTIME_SHA256", "QUOR_OLLAMA_BASE", "QUOR_HUB_BASE",
                              "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(k)) e.push_back(std::string(k) + "=" + v);
        }
        return e;
    }

    // The application with a page script that sets things going and then prints its result.
    Driver launch(const std::string& name, const std::string& body) {
        fs::path script = home.home() / (name + ".js");
        quor_test::write_text(script, body);
        return Driver(home.home(), name, {binary("QUOR_TEST_APP", QUOR_PROBE_BINARY), script.string()}, env());
    }

    quor_test::Desktop desktop;
};

TEST_F(AppChildren, KilledApplicationLeavesNoServerWhileAReplyStreamsOrADocumentEmbeds) {
    // Streams a reply and returns at its first piece.
    const std::string reply = R"JS(
      const ipc = window.__QUOR_IPC__;
      let inner = ipc.event, first;
      const streamed = new Promise((resolve) => { first = resolve; });
      Object.defineProperty(ipc, "event", {
        configurable: true,
        get() { return (n, p) => { if (n === "chat://delta") first(); if (inner) inner.call(ipc, n, p); }; },
        set(v) { inner = v; },
      });
      const ws = (await ipc.invoke("create_workspace", {name: "W", purpose: "p", accentHue: 1, glyph: "W"})).id;
      await ipc.invoke("set_workspace_model", {id: ws, sha256: ")JS" +
                              chat_sha + R"JS("});
      ipc.invoke("chat_send", {workspaceId: ws, conversationId: null, message: "Tell a long story"}).catch(() => {});
      await streamed;
      return "streaming";
    )JS";
    // Starts indexing the document and returns at once.
    const std::string embed = R"JS(
      const ipc = window.__QUOR_IPC__;
      await ipc.invoke("set_preferences", {prefs: {ragAutoIndex: false}});
      const sha = await ipc.invoke("file_add", {path: ")JS" +
                              document.string() + R"JS("});
      ipc.invoke("index_file", {sha256: sha}).catch(() => {});
      return "indexing";
    )JS";
    for (bool streaming : {true, false}) {
        for (int r = 0; r < rounds(); ++r) {
            SCOPED_TRACE(std::string(streaming ? "reply" : "embedding") + " round " + std::to_string(r));
            const std::string name = (streaming ? "reply-" : "embed-") + std::to_string(r);
            Driver app = launch(name, streaming ? reply : embed);
            ASSERT_TRUE(eventually(180s, [&] { return app.out().find("PROBE-RESULT") != std::string::npos; }))
                << app.err();
            if (!streaming) {
                ASSERT_TRUE(eventually(150s, [&] { return !servers_of(root()).empty(); })) << "no embedding server";
            }
            Survivors s = kill_and_count(app.pid(), root(), streaming ? 1500ms : 800ms, [&] { app.reap(); });
            EXPECT_EQ(s.total(), 0u) << describe(s);
        }
    }
}

// ---- the start-up sweep ----

TEST(LeftoverServers, OnlyServersOfThisDataRootAreRecognised) {
    TempHome home;
    const fs::path root = home.data_root();
    // The runtimes folder is a link to a folder out of the root (a user keeping it on another
    // disk); the kernel shows a server's executable by the resolved path.
    const fs::path disk = home.home() / "disk";
    fs::create_directories(disk / "runtimes");
    fs::create_directories(disk / "runtimes2");
    fs::create_directories(root);
    fs::create_directory_symlink(disk / "runtimes", root / "runtimes");
    // The data root named through a link as well.
    const fs::path linked_root = home.home() / "share-link" / root.filename();
    fs::create_directory_symlink(root.parent_path(), home.home() / "share-link");

    const std::string given = (root / "runtimes/b9902-x64/llama-b9902/llama-server").string();
    const std::string exe = (disk / "runtimes/b9902-x64/llama-b9902/llama-server").string();
    const std::string quantize = (disk / "runtimes/b9902-x64/llama-b9902/llama-quantize").string();
    const std::string given_quantize = (root / "runtimes/b9902-x64/llama-b9902/llama-quantize").string();
    const std::string model = (root / "models/abc/tiny.gguf").string();
    const std::string other_root = "/home/v/.local/share/com.quor.app";
    struct Case {
        const char* what;
        std::string exe;
        std::vector<std::string> args;
        bool ours;
        std::string name = "llama-server";  // the kernel's name for the process
        bool other_user = false;
        bool args_cut = false;
        bool root_by_link = false;
    };
    const Case cases[] = {
        {"engine", exe, {exe, "--model", model, "--port", "5000"}, true},
        {"embedding server", exe, {exe, "--model", model, "--embedding"}, true},
        {"executable named by the runtimes folder as given", given, {given, "--model", model}, true},
        {"runtime replaced under it", exe + " (deleted)", {exe, "--model", model}, true},
        {"data root named through a link", exe, {exe, "--model", model}, true, "llama-server", false, false, true},
        {"another runtime tool", quantize, {quantize, model, "/tmp/out.gguf", "Q4_K_M"}, false, "llama-quantize"},
        {"another tool under the server's kernel name", quantize, {quantize, "--model", model}, false},
        {"the server started under another name", exe, {"llama-quantize", "--model", model}, false, "llama-quantize"},
        {"another user's server", exe, {exe, "--model", model}, false, "llama-server", true},
        {"another runtime tool, runtimes folder as given",
         given_quantize,
         {given_quantize, model},
         false,
         "llama-quantize"},
        {"another user's server, runtimes folder as given",
         given,
         {given, "--model", model},
         false,
         "llama-server",
         true},
        {"started under another name, runtimes folder as given", given, {"q", "--model", model}, false, "q"},
        {"command line too long to read whole", given, {given, "--model", model}, false, "llama-server", false, true},
        {"model outside the root", exe, {exe, "--model", "/srv/models/tiny.gguf"}, false},
        {"root only in its own name", exe, {exe, "--port", "5000"}, false},
        {"another build of the server", "/usr/local/bin/llama-server", {"llama-server", "--model", model}, false},
        {"a sibling folder sharing the prefix", root.string() + "x/runtimes/llama-server", {"x", model}, false},
        {"a runtimes folder sharing the prefix", (disk / "runtimes2/b/llama-server").string(), {"x", model}, false},
        {"a runtimes folder as given sharing the prefix",
         (root / "runtimes2/b/llama-server").string(),
         {"x", model},
         false},
        {"a server beside the runtimes folder", (disk / "llama-server").string(), {"x", model}, false},
        {"out of runtimes through ..", root.string() + "/runtimes/../bin/llama-server", {"x", model}, false},
        {"out of the resolved runtimes through ..",
         (disk / "runtimes/../bin/llama-server").string(),
         {"x", model},
         false},
        {"model escaping the root through ..", exe, {exe, "--model", root.string() + "/../other/m.gguf"}, false},
        {"the root itself as the argument", exe, {exe, "--model", root.string() + "/"}, false},
        {"another data root", other_root + "/runtimes/b/llama-server", {"x", other_root + "/models/m.gguf"}, false},
        {"relative paths", "runtimes/llama-server", {"x", "models/m.gguf"}, false},
    };
    for (const auto& c : cases) {
        quor_lib::platform::ProcessEntry p;
        p.pid = 4242;
        p.exe = c.exe;
        p.args = c.args;
        p.args_cut = c.args_cut;
        p.name = c.name;
        p.uid = c.other_user ? ::getuid() + 1 : ::getuid();
        EXPECT_EQ(quor_lib::runtime::is_leftover_server(p, c.root_by_link ? linked_root : root), c.ours) << c.what;
    }
}

TEST(ProcessEntries, CarryTheKernelsNameTheRealUserAndACappedCommandLine) {
    TempHome home;
    const fs::path program = home.home() / "llama-server";
    fs::copy_file("/usr/bin/sleep", program);
    // A command line far longer than the cap: many arguments of one long text.
    const std::string piece(1000, '7');
    std::vector<std::string> argv = {program.string()};
    for (int i = 0; i < 200; ++i) argv.push_back("0." + piece);
    argv.push_back("30");
    quor_lib::platform::SpawnOptions o;
    o.null_stdio = true;
    o.end_with_process = true;
    auto started = quor_lib::platform::spawn(argv, o);
    ASSERT_TRUE(started.ok());
    quor_lib::platform::Child child = *started;
    std::optional<quor_lib::platform::ProcessEntry> seen;
    EXPECT_TRUE(eventually(5s, [&] {
        seen = quor_lib::platform::read_process(child.pid);
        return seen && seen->exe == program.string();
    }));
    if (seen) {
        EXPECT_EQ(seen->name, "llama-server");
        EXPECT_EQ(seen->uid, ::getuid());
        EXPECT_TRUE(seen->args_cut);
        std::size_t bytes = 0;
        for (const auto& a : seen->args) bytes += a.size() + 1;
        EXPECT_LE(bytes, quor_lib::platform::kMaxCommandLine + 1);
        ASSERT_FALSE(seen->args.empty());
        EXPECT_EQ(seen->args[0], program.string());
    }
    quor_lib::platform::send_signal(child, SIGKILL);
    // Ended but not yet reaped, then reaped: not described at all, though its pid was read a
    // moment ago.
    EXPECT_TRUE(quor_test::process_ended(child.pid, 3s));
    EXPECT_FALSE(quor_lib::platform::read_process(child.pid).has_value());
    quor_lib::platform::wait(child);
    EXPECT_FALSE(quor_lib::platform::read_process(child.pid).has_value());
}

// Stand-ins for servers and tools of a runtime: tail copied under the runtimes folder as
// `name`, following a model file. Every one is killed and reaped when the set goes.
class Decoys {
public:
    Decoys() = default;
    Decoys(const Decoys&) = delete;
    Decoys& operator=(const Decoys&) = delete;
    ~Decoys() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    static fs::path plant(const fs::path& runtimes, const std::string& name = "llama-server") {
        fs::path exe = runtimes / "b9902-x64" / "llama-b9902" / name;
        fs::create_directories(exe.parent_path());
        fs::copy_file("/usr/bin/tail", exe, fs::copy_options::overwrite_existing);
        return exe;
    }

    // Starts `program` on the model file (written first); -1 when it could not start.
    pid_t start(const fs::path& program, const fs::path& model) {
        quor_test::write_text(model, "gguf");
        quor_lib::platform::SpawnOptions o;
        o.null_stdio = true;
        o.end_with_process = true;
        auto c = quor_lib::platform::spawn({program.string(), "-f", model.string()}, o);
        if (!c.ok()) return -1;
        pids_.push_back(c->pid);
        return c->pid;
    }

    // Starts `program` on the model file as the user and group `id`, with no other group; the
    // reason when it could not.
    std::optional<std::string> start_as(uid_t id, const fs::path& program, const fs::path& model, pid_t& pid) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
        std::string p = program.string();
        std::string m = model.string();
        std::string f = "-f";
        char* argv[] = {p.data(), f.data(), m.data(), nullptr};
        pid = ::fork();
        if (pid < 0) {
            ::close(report[0]);
            ::close(report[1]);
            return std::string("fork: ") + std::strerror(errno);
        }
        if (pid == 0) {
            ::close(report[0]);
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
            }
            int fail = 0;
            const char* step = "";
            if (::setgroups(0, nullptr) != 0) {
                step = "g";
            } else if (::setresgid(id, id, id) != 0) {
                step = "G";
            } else if (::setresuid(id, id, id) != 0) {
                step = "U";
            } else {
                // Set after the change of user, which clears it.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::execv(argv[0], argv);
                step = "x";
            }
            fail = errno;
            ssize_t ignored = ::write(report[1], step, 1);
            ignored = ::write(report[1], &fail, sizeof fail);
            (void)ignored;
            ::_exit(127);
        }
        pids_.push_back(pid);
        ::close(report[1]);
        char step = 0;
        int fail = 0;
        ssize_t n = ::read(report[0], &step, 1);
        if (n == 1) n = ::read(report[0], &fail, sizeof fail);
        ::close(report[0]);
        if (step == 0) return std::nullopt;
        const char* what = step == 'x' ? "exec" : step == 'U' ? "setresuid" : step == 'G' ? "setresgid" : "setgroups";
        return std::string(what) + ": " + std::strerror(fail);
    }

private:
    std::vector<pid_t> pids_;
};

// True once /proc shows `program` running as `pid` (the exec has happened).
bool runs(pid_t pid, const fs::path& program) {
    auto p = quor_lib::platform::read_process(pid);
    std::error_code ec;
    return p && p->exe == fs::canonical(program, ec).string() && p->name == program.filename().string();
}

TEST(LeftoverServers, StartEndsOnlyTheServersLeftByAnEarlierRun) {
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "the runtimes folder a link out of the data root" : "the runtimes folder plain");
        TempHome other;
        TempHome home;  // the later one: HOME points here
        const fs::path root = home.data_root();
        if (linked) {
            fs::create_directories(home.home() / "disk" / "runtimes");
            fs::create_directories(root);
            fs::create_directory_symlink(home.home() / "disk" / "runtimes", root / "runtimes");
        }
        const fs::path exe = Decoys::plant(root / "runtimes");
        const fs::path quantize = Decoys::plant(root / "runtimes", "llama-quantize");
        const fs::path other_exe = Decoys::plant(other.data_root() / "runtimes");
        fs::create_directories(root / "models");
        fs::create_directories(other.data_root() / "models");
        struct Decoy {
            const char* what;
            fs::path program;
            fs::path model;
            bool ends;
            pid_t pid = -1;
        };
        Decoy decoys[] = {
            {"our server", exe, root / "models" / "tiny.gguf", true},
            {"our server on a model outside the data root", exe, home.home() / "tiny.gguf", false},
            {"another runtime tool of ours on our model", quantize, root / "models" / "q.gguf", false},
            {"a server of another data root", other_exe, other.data_root() / "models" / "tiny.gguf", false},
        };
        Decoys running;
        for (auto& d : decoys) {
            d.pid = running.start(d.program, d.model);
            ASSERT_GT(d.pid, 0) << d.what;
        }
        for (const auto& d : decoys) {
            ASSERT_TRUE(eventually(5s, [&] { return runs(d.pid, d.program); })) << d.what;
        }

        Driver driver(home.home(), "sweep");
        driver.close_input();
        ASSERT_TRUE(driver.wait_exit(30s).has_value());
        for (const auto& d : decoys) {
            if (d.ends) {
                EXPECT_TRUE(quor_test::process_ended(d.pid, 3s)) << d.what;
            } else {
                EXPECT_TRUE(alive(d.pid)) << d.what;
            }
        }
        EXPECT_NE(quor_test::read_text(home.log_folder() / "quor.log").find("left running by an earlier run"),
                  std::string::npos);
    }
}

TEST(LeftoverServers, StartLeavesAnotherUsersServerAlone) {
    if (::getuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
    constexpr uid_t kNobody = 65534;
    TempHome home;
    const fs::path root = home.data_root();
    const fs::path exe = Decoys::plant(root / "runtimes");
    const fs::path model = root / "models" / "tiny.gguf";
    fs::create_directories(model.parent_path());
    quor_test::write_text(model, "gguf");
    // The other user must reach the program and read the model file.
    for (fs::path at = home.home(); at != exe; at /= *exe.lexically_relative(at).begin()) {
        fs::permissions(at, fs::perms::others_exec, fs::perm_options::add);
    }
    for (fs::path at = home.home() / ".local"; at != model; at /= *model.lexically_relative(at).begin()) {
        fs::permissions(at, fs::perms::others_exec, fs::perm_options::add);
    }
    fs::permissions(model, fs::perms::others_read, fs::perm_options::add);

    Decoys running;
    pid_t theirs = -1;
    if (auto why = running.start_as(kNobody, exe, model, theirs)) {
        GTEST_SKIP() << "cannot start a process as user " << kNobody << ": " << *why;
    }
    const pid_t ours = running.start(exe, root / "models" / "ours.gguf");
    ASSERT_GT(ours, 0);
    ASSERT_TRUE(eventually(5s, [&] { return runs(theirs, exe) && runs(ours, exe); }));
    // Only its user sets it apart from a server of ours.
    auto seen = quor_lib::platform::read_process(theirs);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->uid, kNobody);
    EXPECT_FALSE(quor_lib::runtime::is_leftover_server(*seen, root));
    seen->uid = ::getuid();
    EXPECT_TRUE(quor_lib::runtime::is_leftover_server(*seen, root));

    Driver driver(home.home(), "sweep");
    driver.close_input();
    ASSERT_TRUE(driver.wait_exit(30s).has_value());
    EXPECT_TRUE(quor_test::process_ended(ours, 3s));
    EXPECT_TRUE(alive(theirs));
}

TEST(SpawnedChildren, OutliveTheThreadThatAskedForThem) {
    // A thread that ends right after the start: the child must not go with it.
    quor_lib::platform::Child child;
    std::thread([&] {
        quor_lib::platform::SpawnOptions o;
        o.null_stdio = true;
        o.end_with_process = true;
        o.new_session = true;
        auto c = quor_lib::platform::spawn({"sleep", "30"}, o);
        ASSERT_TRUE(c.ok());
        child = *c;
    }).join();
    ASSERT_GT(child.pid, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(quor_lib::platform::try_wait(child)) << "ended with the thread that started it";
    quor_lib::platform::send_signal(child, SIGKILL);
    quor_lib::platform::wait(child);
    EXPECT_TRUE(WIFSIGNALED(*child.status));
}

}  // namespace
