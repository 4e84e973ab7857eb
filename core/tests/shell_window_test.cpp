// The application in a real window: Xvfb with openbox, the real executable (or its probe
// variant that runs a script in the page), a temporary HOME, every wait bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/json.hpp"
#include "support/desktop.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quor_test::Child;
using quor_test::eventually;

// Drives the real executable from outside on the display that Desktop provides, and judges it by
// its windows, log, output files and exit status. launch() starts the application and probe()
// starts the variant that runs a script in the page; both take their environment from env(), so
// every process of one test shares a data root and a runtime directory. The name given to a start
// picks its output files, which out(), err() and probe_result() find again by the same name. Tests
// usually wait for the start-up log line or the window before sending input through desktop.run,
// because input sent earlier has nothing to reach.
class ShellWindow : public ::testing::Test {
protected:
    // A FAIL or GTEST_SKIP in here also keeps the test body from running, so the tests can use the
    // display without checking it again.
    void SetUp() override {
        if (!desktop.ok()) {
            // Missing tools skip; a display whose window manager never came up fails.
            if (desktop.display_started()) FAIL() << desktop.why();
            GTEST_SKIP() << desktop.why();
        }
        fs::create_directories(run_dir());
        // Replaces the mode instead of adding bits: this directory becomes XDG_RUNTIME_DIR, which
        // has to belong to its owner alone (0700) whatever the umask gave it.
        fs::permissions(run_dir(), fs::perms::owner_all, fs::perm_options::replace);
    }

    fs::path run_dir() const { return home.home() / "run"; }
    fs::path root() const { return home.data_root(); }
    fs::path log_file() const { return home.log_folder() / "quor.log"; }
    std::string log_text() const { return quor_test::read_text(log_file()); }

    // HOME and XDG_RUNTIME_DIR point into the temporary home, so data, log and hand-over socket
    // stay inside the test, and a second launch finds the first one through them. The memory
    // backend keeps GSettings off the disk, and NO_AT_BRIDGE stops GTK from looking for the
    // accessibility bus.
    std::map<std::string, std::string> env() const {
        return {{"HOME", home.home().string()}, {"XDG_RUNTIME_DIR", run_dir().string()},
                {"DISPLAY", desktop.display()}, {"PATH", "/usr/bin:/bin"},
                {"NO_AT_BRIDGE", "1"},          {"LANG", "C.UTF-8"},
                {"GSETTINGS_BACKEND", "memory"}};
    }

    // The arguments come in by value, so putting the binary in front leaves the caller's list
    // alone. Two starts in one test need different names, or they would share their output files.
    Child launch(const std::string& name, std::vector<std::string> args = {}, const fs::path& cwd = "/") {
        args.insert(args.begin(), QUOR_APP_BINARY);
        return Child::spawn(args, env(), out(name), err(name), cwd);
    }

    // The probe variant: runs `body` as an async function in the loaded page. The body may
    // call tap(fn) to see every event the shell delivers, whenever the page's own client
    // installs its dispatcher.
    Child probe(const std::string& name, const std::string& body) {
        fs::path script = home.home() / (name + ".js");
        // The prelude stands before the body in the same function, which is how the body gets to
        // call tap. It turns `event` into an accessor: a later assignment by the page lands in
        // `inner` through the setter and cannot remove the tap, and the getter hands out a wrapper
        // that calls fn first and then the page's dispatcher, if there is one. Because the
        // property stays configurable, a second tap can wrap the first.
        quor_test::write_text(script, std::string(R"JS(
          const tap = (fn) => {
            const ipc = window.__QUOR_IPC__;
            let inner = ipc.event;
            Object.defineProperty(ipc, "event", {
              configurable: true,
              get() { return (name, payload) => { fn(name, payload); if (inner) inner.call(ipc, name, payload); }; },
              set(v) { inner = v; },
            });
          };
        )JS") + body);
        return Child::spawn({QUOR_PROBE_BINARY, script.string()}, env(), out(name), err(name));
    }

    // Polls the output file until the result line is there. Empty means that none came within the
    // limit; text that is not valid JSON still gives a value, a discarded one, because parsing
    // runs with exceptions off. Callers therefore check the content as well as has_value().
    std::optional<quor_lib::json::Json> probe_result(const std::string& name, std::chrono::milliseconds limit) {
        std::optional<quor_lib::json::Json> result;
        eventually(limit, [&] {
            std::string text = quor_test::read_text(out(name));
            auto at = text.find("PROBE-RESULT ");
            if (at == std::string::npos) return false;
            // The line counts only once its newline has arrived, since the file can be read while
            // the probe is still writing it.
            auto end = text.find('\n', at);
            if (end == std::string::npos) return false;
            // 13 is the length of "PROBE-RESULT ". For "PROBE-RESULT {}" with its newline at 15
            // and the marker at 0, the slice starts at 13 and is 15 - 0 - 13 = 2 characters long:
            // "{}".
            result = quor_lib::json::Json::parse(text.substr(at + 13, end - at - 13), nullptr, false);
            return true;
        });
        return result;
    }

    fs::path out(const std::string& name) const { return home.home() / (name + ".out"); }
    fs::path err(const std::string& name) const { return home.home() / (name + ".err"); }

    // Must match the application's log line to the letter, version included; a version change has
    // to be made here and in the app:version check further down.
    std::string started_line() const { return "quor 0.1.5 online (data root: Some(\"" + root().string() + "\"))"; }

    // Finds the line anywhere in the log, so it tells of the first start in a data root; a later
    // launch in the same test would be satisfied by the old line.
    bool wait_started() {
        return eventually(40s, [&] { return log_text().find(started_line()) != std::string::npos; });
    }

    // Settles only when exactly one window has the title; none or several keep it waiting. After
    // 30 seconds it returns an empty id, which callers must rule out before passing it to xdotool.
    std::string main_window() {
        std::string id;
        eventually(30s, [&] {
            auto ids = desktop.windows("quor");
            if (ids.size() == 1) id = ids[0];
            return !id.empty();
        });
        return id;
    }

    // Each test gets its own fixture object, hence a new home and a new display. The desktop is
    // declared last and so is torn down first, while the home directory still exists.
    quor_test::TempHome home;
    quor_test::Desktop desktop;
};

// The display must not reset when its last client leaves: while openbox starts, the fixture's
// probes are the only clients, and a reset then made openbox fail to open the display on a
// loaded machine. Here the window manager is killed, leaving no client: a property set on the
// root window before stays.
TEST(Desktop, DisplayKeepsItsStateWhenItsLastClientLeaves) {
    quor_test::Desktop desktop;
    if (!desktop.ok()) {
        if (desktop.display_started()) FAIL() << desktop.why();
        GTEST_SKIP() << desktop.why();
    }
    ASSERT_EQ(desktop.run({"xprop", "-root", "-f", "QUOR_MARK", "8s", "-set", "QUOR_MARK", "kept"}).first, 0);
    // Window managers following the EWMH convention publish the id of a window they own in this
    // root property, which gives the test a handle on openbox's own connection.
    std::string check = desktop.run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).second;
    auto at = check.find("window id # ");
    ASSERT_NE(at, std::string::npos) << check;
    // 12 is the length of "window id # ", and the id runs up to the next newline, space or comma:
    // "window id # 0x200003" gives "0x200003". Without such an end, substr stops at the end of the
    // text.
    std::string wm_window = check.substr(at + 12, check.find_first_of("\n ,", at + 12) - at - 12);
    // xkill makes the server drop the whole connection of the client that owns the window, so
    // naming the check window ends the window manager itself.
    auto [killed, out] = desktop.run({"xkill", "-id", wm_window});
    ASSERT_EQ(killed, 0) << out;
    auto mark = desktop.run({"xprop", "-root", "QUOR_MARK"});
    EXPECT_EQ(mark.first, 0) << mark.second;
    // The quoted value decides the test: a server that had reset would have lost the property, and
    // xprop would print no "kept".
    EXPECT_NE(mark.second.find("\"kept\""), std::string::npos) << mark.second;
}

TEST_F(ShellWindow, FirstLaunchShowsThePageAndClosingTheWindowEndsCleanly) {
    // The data root must not exist yet, so that the workspaces directory found later can only have
    // been made by the application.
    ASSERT_FALSE(fs::exists(root()));
    Child app = launch("first");
    ASSERT_TRUE(wait_started()) << log_text() << quor_test::read_text(err("first"));
    EXPECT_TRUE(fs::is_directory(root() / "workspaces"));
    std::string w = main_window();
    ASSERT_FALSE(w.empty());

    // A screenshot of the window shows the page: text below the title strip (anti-aliased
    // glyphs bring many colours), not a blank surface.
    fs::path shot = fs::path(QUOR_ARTIFACT_DIR) / "first-launch.png";
    fs::create_directories(shot.parent_path());
    // The window is mapped before the page has painted, so the shot is repeated. The crop leaves
    // out the top 50 pixels, and with them the title strip; %k prints the number of distinct
    // colours in the rest.
    bool painted = eventually(30s, [&] {
        if (desktop.run({"import", "-window", w, shot.string()}).first != 0) return false;
        auto [st, colors] =
            desktop.run({"convert", shot.string(), "-crop", "1200x500+0+50", "+repage", "-format", "%k", "info:"});
        // Output that is not a number reads as 0 and falls below the 16 colours asked for, so it
        // counts as not painted yet.
        return st == 0 && std::atoi(colors.c_str()) >= 16;
    });
    EXPECT_TRUE(painted) << shot;

    // The window's own close button, over the page's top-left corner.
    desktop.run({"xdotool", "mousemove", "--window", w, "25", "25", "click", "1"});
    auto status = app.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << "still running after close";
    EXPECT_EQ(*status, 0) << quor_test::read_text(err("first"));
    // No engine and no embedding server ran, so the exit stopped nothing and logs nothing.
    std::string log = log_text();
    EXPECT_EQ(log.find("stopped"), std::string::npos) << log;
    // The hand-over socket is removed at exit; its private directory stays, empty.
    const fs::path socket_dir = run_dir() / ("com.quor.app-" + std::to_string(::getuid()));
    // Counts the entries of the runtime directory: the socket's directory has to be the only one
    // left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(run_dir()), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_directory(socket_dir));
    EXPECT_TRUE(fs::is_empty(socket_dir)) << "the hand-over socket is removed at exit";
}

TEST_F(ShellWindow, TrashOlderThanSevenDaysIsPurgedAtStart) {
    const long now = static_cast<long>(::time(nullptr));
    // A trash entry's name ends in a time in Unix seconds, and its age is set through that name.
    // 604800 is seven days, and the extra hour puts the entry clearly past the limit: with now at
    // 1800000000 the suffix is 1799391600.
    const std::string old_ws = "6f1c1d3e-0b7a-4d55-9a37-8f2c4b1e9d00-" + std::to_string(now - 604800 - 3600);
    const std::string old_file = "file-" + std::string(64, 'a') + "-" + std::to_string(now - 30 * 86400);
    // One day old, well inside the seven days: the entry that has to survive.
    const std::string recent = "0d9e8f7a-1111-4222-8333-944455556666-" + std::to_string(now - 86400);
    for (const auto& name : {old_ws, old_file, recent}) {
        quor_test::write_text(root() / ".trash" / name / "workspace.json", "{}");
    }
    Child app = launch("trash");
    ASSERT_TRUE(wait_started());
    // The start-up line does not promise that the purge is over, so the removal is waited for, and
    // the log lines after it in a wait of their own.
    EXPECT_TRUE(eventually(
        30s, [&] { return !fs::exists(root() / ".trash" / old_ws) && !fs::exists(root() / ".trash" / old_file); }));
    EXPECT_TRUE(eventually(10s, [&] {
        std::string log = log_text();
        return log.find("[ws][INFO] purged trashed workspace " + old_ws) != std::string::npos &&
               log.find("[ws][INFO] purged trashed workspace " + old_file) != std::string::npos;
    })) << log_text();
    // Looked at last, when both old entries are gone and logged, so a purge that took too much has
    // had its chance to show.
    EXPECT_TRUE(fs::exists(root() / ".trash" / recent / "workspace.json"));
}

TEST_F(ShellWindow, SecondLaunchHandsOverExitsZeroAndRestoresTheMinimizedWindow) {
    Child first = launch("first");
    ASSERT_TRUE(wait_started());
    std::string w = main_window();
    ASSERT_FALSE(w.empty());
    desktop.run({"xdotool", "windowminimize", w});
    // The window has to be seen iconified first; otherwise the "Normal" expected later could be
    // the state it never left.
    ASSERT_TRUE(eventually(10s, [&] { return desktop.wm_state(w) == "Iconic"; }));
    // The page's start-up calls log too (the first loads of the catalog and the templates):
    // let them land first.
    ASSERT_TRUE(eventually(10s, [&] {
        const std::string log = log_text();
        return log.find("[catalog][INFO] loaded") != std::string::npos &&
               log.find("workspace templates") != std::string::npos;
    })) << log_text();
    // The baseline for the second launch: the log must have exactly this size afterwards, which is
    // why the start-up entries had to land before it.
    std::size_t log_size = log_text().size();

    // Extra arguments and another working directory change nothing.
    fs::create_directories(home.home() / "elsewhere");
    Child second = launch("second", {"--some-flag", "a file.txt"}, home.home() / "elsewhere");
    auto status = second.wait_exit(15s);
    ASSERT_TRUE(status.has_value()) << "the second launch did not end";
    EXPECT_EQ(*status, 0) << quor_test::read_text(err("second"));
    EXPECT_TRUE(eventually(10s, [&] { return desktop.wm_state(w) == "Normal"; })) << desktop.wm_state(w);
    // Compares ids as well as the count: the one window left must be the original, not a
    // replacement.
    EXPECT_EQ(desktop.windows("quor"), std::vector<std::string>{w}) << "no second window";
    EXPECT_EQ(log_text().size(), log_size) << "the second launch logs nothing: " << log_text().substr(log_size);
    EXPECT_EQ(quor_test::read_text(out("second")), "");

    first.stop();
    // Comparing with an engaged optional covers both failures at once, a process still running
    // after the wait and a status other than 0.
    EXPECT_EQ(first.wait_exit(1s), std::optional<int>(0)) << "SIGTERM ends the app through its exit sequence";
}

TEST_F(ShellWindow, LaunchRefusedWhenTheDataRootIsHeldByAnInstanceThatDoesNotAnswer) {
    fs::create_directories(root());
    // The lock belongs to the open file description, so a descriptor inherited by the launched
    // program would share it. O_CLOEXEC keeps the test the only holder.
    int fd = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Plays the running instance: the data root is locked, but nothing listens on a hand-over
    // socket. LOCK_NB turns an unexpected holder into a failed assertion instead of a hang.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    Child app = launch("refused");
    // The exit is awaited while the lock is held; closing the descriptor first would free the data
    // root for the launch under test.
    auto status = app.wait_exit(30s);
    ::close(fd);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    std::string err_text = quor_test::read_text(err("refused"));
    EXPECT_NE(err_text.find("already running"), std::string::npos) << err_text;
    EXPECT_TRUE(desktop.windows("quor").empty());
    EXPECT_FALSE(fs::exists(log_file())) << "a refused launch writes nothing";
    // The test created this directory itself, so it must still be as empty as before the launch.
    EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(ShellWindow, PageCallsPassTheGrantAndReachTheCore) {
    // `call` turns each answer into {ok: ...} or {err: ...}, so a refused command becomes data to
    // compare and does not end the script. `until` tries up to 200 times with 25 ms between tries,
    // about five seconds. The frame's address is the last key to be set, and the key listener is
    // in place before the result is returned.
    const char* body = R"JS(
      const ipc = window.__QUOR_IPC__;
      const call = async (cmd, args) => {
        try { return { ok: await ipc.invoke(cmd, args) }; } catch (e) { return { err: e }; }
      };
      const until = async (pred) => {
        for (let i = 0; i < 200; i++) { if (await pred()) return true; await new Promise(r => setTimeout(r, 25)); }
        return false;
      };
      const out = {};
      out.origin = location.href;
      for (const cmd of ["window:set_title", "window:set_size", "dialog:message", "dialog:ask", "dialog:confirm",
                         "log:log", "window:create", "window:hide"]) {
        out[cmd] = await call(cmd, {});
      }
      out.unknown = await call("no_such_command", {});
      out.own = await call("list_workspaces", {});
      out.badArgs = await call("create_workspace", { name: 5 });
      out.title = await call("window:title");
      out.version = await call("app:version");
      out.size = await call("window:inner_size");
      out.scale = await call("window:scale_factor");
      out.theme = await call("window:theme");
      const got = [];
      tap((name, payload) => { if (name === "test://ping") got.push(payload); });
      out.emit = await call("event:emit", { event: "test://ping", payload: { n: 1, s: "\u00e9\u2028" } });
      await until(() => got.length > 0);
      out.received = got;
      out.maxBefore = await call("window:is_maximized");
      await call("window:internal_toggle_maximize");
      out.maxAfter = await until(async () => (await call("window:is_maximized")).ok === true);
      // Subframes of any other origin never load, and the page itself stays put.
      const frame = document.createElement("iframe");
      frame.src = "http://127.0.0.1:9/";
      document.body.appendChild(frame);
      await new Promise(r => setTimeout(r, 300));
      try { out.frame = frame.contentWindow ? frame.contentWindow.location.href : "none"; }
      catch (e) { out.frame = "cross-origin: " + e; }
      // Closing waits for the test to have read this result: a key press asks for it.
      window.addEventListener("keydown", (e) => { if (e.key === "q") ipc.invoke("window:close"); });
      return out;
    )JS";
    Child app = probe("probe", body);
    auto r = probe_result("probe", 60s);
    ASSERT_TRUE(r.has_value()) << quor_test::read_text(out("probe")) << quor_test::read_text(err("probe"));
    auto j = *r;  // a copy: missing keys read as null instead of undefined behaviour
    // "frame" is the last key the script sets, so its presence shows that the script ran through
    // to the end.
    ASSERT_TRUE(j.is_object() && j.contains("frame")) << j.dump();
    EXPECT_EQ(j["origin"], "quor://localhost/index.html");
    for (const char* cmd : {"window:set_title", "window:set_size", "dialog:message", "dialog:ask", "dialog:confirm",
                            "log:log", "window:create", "window:hide"}) {
        // The calls carry empty arguments, yet the answer is the refusal and not a complaint about
        // arguments.
        EXPECT_EQ(j[cmd], (quor_lib::json::Json{{"err", std::string("Command ") + cmd + " not allowed by ACL"}}))
            << cmd;
    }
    // An unknown name gets a different message from a refused one, so the two cases stay
    // distinguishable for the page.
    EXPECT_EQ(j["unknown"], (quor_lib::json::Json{{"err", "Command no_such_command not found"}}));
    // The application's own commands go to the dispatcher, unchecked by the grant.
    EXPECT_TRUE(j["own"]["ok"]["workspaces"].is_array()) << j["own"].dump();
    EXPECT_TRUE(j["badArgs"]["err"].is_string()) << j["badArgs"].dump();
    EXPECT_NE(j["badArgs"]["err"].get<std::string>().find("invalid args `name` for command `create_workspace`"),
              std::string::npos)
        << j["badArgs"].dump();
    EXPECT_EQ(j["title"]["ok"], "quor");
    EXPECT_EQ(j["version"]["ok"], "0.1.5");
    int scale = j["scale"]["ok"].get<int>();
    // The inner size is in physical pixels: the 1280x800 window is reported as 2560x1600 at scale
    // 2.
    EXPECT_EQ(j["size"]["ok"], (quor_lib::json::Json{{"width", 1280 * scale}, {"height", 800 * scale}}));
    // The page is dark, and so are the lists its native controls open (a drop-down's menu).
    EXPECT_EQ(j["theme"]["ok"], "dark");
    EXPECT_EQ(j["emit"]["ok"], nullptr);
    // key order is not kept across the page's structured clone; compare as plain JSON
    EXPECT_EQ(nlohmann::json::parse(j["received"].dump()), nlohmann::json::parse(R"([{"n":1,"s":"\u00e9\u2028"}])"));
    EXPECT_EQ(j["maxBefore"]["ok"], false);
    EXPECT_EQ(j["maxAfter"], true);
    // The page can read the frame's address only while the frame is still blank. Had another
    // origin loaded, the read would have thrown and left a text starting with "cross-origin: ".
    EXPECT_TRUE(j["frame"] == "about:blank" || j["frame"] == "none") << j["frame"];
    // Sent only now that the result has been read and checked, so closing the window cannot race
    // with the probe's output.
    desktop.run({"xdotool", "key", "q"});
    auto status = app.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

TEST_F(ShellWindow, ThePageCannotNavigateAwayFromTheEmbeddedFrontEnd) {
    // The page closes the window itself only if it is still the embedded page after trying
    // to leave; a page that left would never close it.
    Child app = probe("navigate", R"JS(
      setTimeout(() => { location.href = "http://127.0.0.1:9/"; }, 0);
      await new Promise(r => setTimeout(r, 800));
      if (location.href === "quor://localhost/index.html") await window.__QUOR_IPC__.invoke("window:close");
      return location.href;
    )JS");
    // The probe's return value is not examined: the exit is the evidence, and no status within the
    // limit means that the close was never asked for.
    auto status = app.wait_exit(40s);
    ASSERT_TRUE(status.has_value()) << "the page did not stay: " << quor_test::read_text(out("navigate"));
    EXPECT_EQ(*status, 0);
}

TEST_F(ShellWindow, FilesDroppedOnTheWindowReachThePageWithTheirPaths) {
    // Resolves with the first drop payload. The 40 second fallback answers "no drop", so the
    // script ends even without a drop, and that text then fails the comparison at the end.
    Child app = probe("drop", R"JS(
      return await new Promise((resolve) => {
        tap((name, payload) => { if (name === "window://drop") resolve(payload); });
        setTimeout(() => resolve("no drop"), 40000);
      });
    )JS");
    // Three cases in one drag: a path with an escaped space and a two-byte UTF-8 letter, a plain
    // path, and an address that is no file. Only the first two may come out, decoded and in this
    // order.
    Child source = Child::spawn(
        {QUOR_DRAG_SOURCE_BINARY, "file:///tmp/a%20b%C3%A9.txt", "file:///etc/hosts", "https://example.com/not-a-file"},
        env(), out("source"), err("source"));
    std::string w = main_window();
    std::string s;
    ASSERT_TRUE(eventually(30s, [&] {
        auto ids = desktop.windows("drag-source");
        if (!ids.empty()) s = ids[0];
        return !s.empty();
    }));
    ASSERT_FALSE(w.empty());
    // Puts the windows side by side: the application, 1280x800 at the origin, covers the drop
    // point (600, 400), and the source starts at x = 1380, beyond its right edge.
    desktop.run({"xdotool", "windowmove", w, "0", "0"});
    desktop.run({"xdotool", "windowmove", s, "1380", "740"});
    auto origin = [&](const std::string& id) {
        auto geo = desktop.run({"xdotool", "getwindowgeometry", id}).second;
        int x = 0, y = 0;
        auto at = geo.find("Position: ");
        // 10 is the length of "Position: ", so "Position: 1380,740" reads as (1380, 740). Without
        // that text the result stays (0, 0).
        if (at != std::string::npos) std::sscanf(geo.c_str() + at + 10, "%d,%d", &x, &y);
        return std::make_pair(x, y);
    };
    // The page listens only once it has loaded: drag again until it has heard of a drop.
    std::optional<quor_lib::json::Json> r;
    for (int attempt = 0; attempt < 6 && !r; ++attempt) {
        // Asked again for each attempt, because the window manager may place the window somewhere
        // other than requested.
        auto [sx, sy] = origin(s);
        std::string x0 = std::to_string(sx + 100), y0 = std::to_string(sy + 100);
        // Presses in the middle of the 200x200 source and moves in steps: GTK starts a drag only
        // after the pointer has travelled some pixels with the button down. The second move over
        // the page, from (600, 400) to (610, 410), gives the target motion to answer before the
        // release, and the sleeps let both programs handle their events.
        desktop.run({"xdotool",
                     "mousemove",
                     x0,
                     y0,
                     "mousedown",
                     "1",
                     "mousemove",
                     std::to_string(sx + 90),
                     std::to_string(sy + 95),
                     "sleep",
                     "0.1",
                     "mousemove",
                     std::to_string(sx + 20),
                     std::to_string(sy + 20),
                     "sleep",
                     "0.1",
                     "mousemove",
                     "600",
                     "400",
                     "sleep",
                     "0.3",
                     "mousemove",
                     "610",
                     "410",
                     "sleep",
                     "0.3",
                     "mouseup",
                     "1"});
        // No result within three seconds leaves r empty, and the loop drags again.
        r = probe_result("drop", 3s);
    }
    ASSERT_TRUE(r.has_value()) << quor_test::read_text(err("drop"));
    EXPECT_EQ(*r, quor_lib::json::Json::parse(R"({"paths":["/tmp/a b\u00e9.txt","/etc/hosts"]})"));
}

TEST_F(ShellWindow, OpenAndSaveDialogsAnswerThePathsChosenOrNull) {
    fs::path docs = home.home() / "docs";
    quor_test::write_text(docs / "report one.pdf", "%PDF-1.4");
    quor_test::write_text(docs / "notes.txt", "notes");
    std::string body = R"JS(
      const ipc = window.__QUOR_IPC__;
      const call = async (cmd, args) => {
        try { return { ok: await ipc.invoke(cmd, args) }; } catch (e) { return { err: e }; }
      };
      const out = {};
      out.save = await call("dialog:save", { title: "Export conversation", defaultPath: DOCS + "/export.md" });
      out.open = await call("dialog:open", { title: "Add documents", multiple: true,
                                             filters: [{ name: "Documents", extensions: ["pdf", "txt"] }] });
      out.cancelled = await call("dialog:open", { title: "Pick one" });
      window.addEventListener("keydown", (e) => { if (e.key === "q") ipc.invoke("window:close"); });
      return out;
    )JS";
    // Puts the folder in as a quoted JavaScript string in place of the bare word, so the script
    // reads "<folder>" + "/export.md". Nothing is escaped, so the path must hold no quote or
    // backslash.
    body.replace(body.find("DOCS"), 4, "\"" + docs.string() + "\"");
    Child app = probe("dialogs", body);
    // Waits for a dialog by its title and activates it, because the keys that follow go to the
    // focused window. The script awaits each answer before asking for the next dialog, so the
    // dialogs must be handled in the script's order.
    auto dialog = [&](const std::string& title) {
        std::string id;
        eventually(30s, [&] {
            auto ids = desktop.windows(title);
            if (!ids.empty()) id = ids[0];
            return !id.empty();
        });
        if (!id.empty()) desktop.run({"xdotool", "windowactivate", "--sync", id});
        return id;
    };
    ASSERT_FALSE(dialog("Export conversation").empty());
    desktop.run({"xdotool", "key", "--delay", "100", "Return"});  // the proposed name, in the proposed folder
    ASSERT_FALSE(dialog("Add documents").empty());
    // Ctrl+L opens the location entry of the GTK file chooser, so the full path can be typed
    // whatever folder is shown.
    desktop.run({"xdotool", "key", "--delay", "100", "ctrl+l"});
    desktop.run({"xdotool", "type", "--delay", "20", (docs / "report one.pdf").string()});
    // The location entry may first take Return for its completion; press until the dialog goes.
    for (int i = 0; i < 4 && !desktop.windows("Add documents").empty(); ++i) {
        desktop.run({"xdotool", "key", "Return"});
        // Gives the dialog time to close before another Return is considered; a surplus key press
        // could land in the next dialog, which opens as soon as this one has answered.
        eventually(3s, [&] { return desktop.windows("Add documents").empty(); });
    }
    ASSERT_FALSE(dialog("Pick one").empty());
    desktop.run({"xdotool", "key", "--delay", "100", "Escape"});

    auto r = probe_result("dialogs", 60s);
    ASSERT_TRUE(r.has_value()) << quor_test::read_text(err("dialogs"));
    auto j = *r;
    EXPECT_EQ(j["save"], (quor_lib::json::Json{{"ok", (docs / "export.md").string()}})) << j.dump();
    // With `multiple` set the answer is a list even for a single file, whereas the save dialog
    // answers a plain string.
    EXPECT_EQ(j["open"], (quor_lib::json::Json{{"ok", {(docs / "report one.pdf").string()}}})) << j.dump();
    EXPECT_EQ(j["cancelled"], (quor_lib::json::Json{{"ok", nullptr}})) << j.dump();
    desktop.run({"xdotool", "key", "q"});
    EXPECT_EQ(app.wait_exit(30s), std::optional<int>(0));
}

// Reads the window's place on the screen from xdotool's text output, and gives (0, 0) when the
// output has no position.
std::pair<int, int> position_of(const quor_test::Desktop& desktop, const std::string& id) {
    auto geo = desktop.run({"xdotool", "getwindowgeometry", id}).second;
    int x = 0, y = 0;
    auto at = geo.find("Position: ");
    if (at != std::string::npos) std::sscanf(geo.c_str() + at + 10, "%d,%d", &x, &y);
    return {x, y};
}

TEST_F(ShellWindow, TheTitleStripMovesTheWindowAndADoubleClickMaximizesIt) {
    Child app = launch("drag");
    ASSERT_TRUE(wait_started());
    std::string w = main_window();
    ASSERT_FALSE(w.empty());
    desktop.run({"xdotool", "windowmove", w, "100", "100"});
    std::pair<int, int> start;
    // The assignment inside the condition keeps the last position read, so once the wait succeeds
    // `start` is the (100, 100) that later moves are measured against.
    ASSERT_TRUE(eventually(10s, [&] { return (start = position_of(desktop, w)) == std::make_pair(100, 100); }));
    // Turns an offset within the window into screen coordinates at the moment of the call; the
    // values do not follow the window when it moves.
    auto at = [&](int dx, int dy) {
        auto [x, y] = position_of(desktop, w);
        return std::vector<std::string>{std::to_string(x + dx), std::to_string(y + dy)};
    };
    // The page marks its title strip (the top 38 pixels) as the drag region; press in its
    // middle, away from the window buttons, and pull.
    auto press = at(640, 20);
    // Both points are taken with the window at (100, 100): press at (740, 120), release at (940,
    // 220), a pull of 200 by 100. A repeated attempt can reuse them, since it happens only if the
    // window has not moved.
    auto pulled = at(840, 120);
    bool moved = false;
    for (int attempt = 0; attempt < 5 && !moved; ++attempt) {  // the page may still be loading
        desktop.run({"xdotool",
                     "mousemove",
                     press[0],
                     press[1],
                     "mousedown",
                     "1",
                     "sleep",
                     "0.3",
                     "mousemove",
                     std::to_string(std::stoi(press[0]) + 20),
                     std::to_string(std::stoi(press[1]) + 10),
                     "sleep",
                     "0.1",
                     "mousemove",
                     pulled[0],
                     pulled[1],
                     "sleep",
                     "0.3",
                     "mouseup",
                     "1"});
        moved = eventually(3s, [&] { return position_of(desktop, w) != start; });
    }
    ASSERT_TRUE(moved);
    auto end = position_of(desktop, w);
    // Half of the pull is enough, because the first part of the pointer's way may pass before the
    // window begins to follow.
    EXPECT_GT(end.first, start.first + 100);
    EXPECT_GT(end.second, start.second + 50);

    // Worked out anew, since the window has left the place that `press` was computed for.
    auto strip = at(640, 20);
    desktop.run({"xdotool", "mousemove", strip[0], strip[1], "click", "--repeat", "2", "--delay", "80", "1"});
    EXPECT_TRUE(eventually(10s, [&] {
        return desktop.run({"xprop", "-id", w, "_NET_WM_STATE"}).second.find("MAXIMIZED_HORZ") != std::string::npos;
    }));
    // The maximized window starts at the top of the screen, so its strip is reached with fixed
    // screen coordinates.
    desktop.run({"xdotool", "mousemove", "800", "20", "click", "--repeat", "2", "--delay", "80", "1"});
    EXPECT_TRUE(eventually(10s, [&] {
        // Searches for the shorter word so that neither the horizontal nor the vertical state may
        // remain.
        return desktop.run({"xprop", "-id", w, "_NET_WM_STATE"}).second.find("MAXIMIZED") == std::string::npos;
    }));
}

TEST_F(ShellWindow, WindowCannotBeMadeSmallerThanItsMinimum) {
    Child app = launch("app");
    ASSERT_TRUE(wait_started());
    std::string w = main_window();
    ASSERT_FALSE(w.empty());
    auto size_of = [&] {
        auto geo = desktop.run({"xdotool", "getwindowgeometry", w}).second;
        auto at = geo.find("Geometry: ");
        int width = 0, height = 0;
        if (at != std::string::npos) std::sscanf(geo.c_str() + at + 10, "%dx%d", &width, &height);
        return std::make_pair(width, height);
    };
    auto initial = size_of();
    EXPECT_GE(initial.first, 1280);
    EXPECT_GE(initial.second, 800);
    desktop.run({"xdotool", "windowsize", w, "400", "300"});
    std::pair<int, int> small;
    // The result of this wait is not needed: if the size never changes, `small` still equals
    // `initial` and the last comparison below fails.
    eventually(5s, [&] {
        small = size_of();
        return small != initial;
    });
    EXPECT_GE(small.first, 900);
    EXPECT_GE(small.second, 600);
    // Shows that the request had an effect. Without it, a window that ignored resizing altogether
    // would also pass the two minimum checks.
    EXPECT_LT(small.first, initial.first);
    desktop.run({"xdotool", "windowsize", w, "1500", "950"});
    EXPECT_TRUE(eventually(5s, [&] { return size_of().first > initial.first; })) << "no upper limit";
}

}  // namespace
