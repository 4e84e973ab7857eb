// The single-instance guard: the data root's lock decides, the socket carries the hand-over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "shell/single_instance.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using quor_lib::shell::guard_paths;
using quor_lib::shell::InstanceGuard;
using namespace std::chrono_literals;

// Collects the launches handed over to a primary guard. The callback may run on another thread
// than the test's, so mu guards launches and cv wakes the waiting test.
struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::vector<std::string>, std::string>> launches;

    // The callback keeps a bare pointer to this object, so a Received has to outlive the guard
    // that holds it. The tests get this by declaring it before the acquired guard: locals are
    // destroyed in reverse order.
    quor_lib::shell::SecondInstanceFn fn() {
        return [this](std::vector<std::string> args, std::string cwd) {
            std::lock_guard<std::mutex> g(mu);
            launches.emplace_back(std::move(args), std::move(cwd));
            cv.notify_all();
        };
    }
    // Counts all launches since the start, not new ones: a test that waited for 1 waits for 2
    // next. The predicate is checked first, so a launch that came earlier is not missed. False
    // means 10 seconds passed without enough launches.
    bool wait_for(std::size_t n) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, 10s, [&] { return launches.size() >= n; });
    }
};

// Gives each test its own temporary home. SetUp creates only the runtime directory, so a test that
// locks the data root by hand creates that directory first.
class InstanceGuardTest : public ::testing::Test {
protected:
    // Has to stay the first member: root and run are built from it, and members are initialised in
    // the order of their declaration.
    quor_test::TempHome home;
    fs::path root = home.home() / "data" / "com.quor.app";
    fs::path run = home.home() / "run";
    void SetUp() override { fs::create_directories(run); }
    quor_lib::shell::GuardPaths paths() { return guard_paths("com.quor.app", root, run); }
};

TEST_F(InstanceGuardTest, SecondLaunchHandsItsArgumentsToTheFirst) {
    Received got;
    auto first = InstanceGuard::acquire(paths(), {}, "/", got.fn());
    ASSERT_EQ(first.outcome, InstanceGuard::Outcome::Primary);
    // Primary alone does not prove that the socket is open, as a guard can hold the lock without
    // listening, so this is checked before the hand-over.
    ASSERT_TRUE(first.guard->listening());

    // An inner space, non-ASCII letters and an empty last argument must each arrive as they are;
    // joining and splitting the arguments on spaces would lose this.
    const std::vector<std::string> args = {"--flag", "ünïcødé", "with space", ""};
    auto second = InstanceGuard::acquire(paths(), args, "/some/other dir", nullptr, 3s);
    EXPECT_EQ(second.outcome, InstanceGuard::Outcome::HandedOver);
    EXPECT_EQ(second.guard, nullptr);
    // Waiting first makes sure that an element is there before launches[0] is read.
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.launches[0].first, args);
    EXPECT_EQ(got.launches[0].second, "/some/other dir");

    // every later launch is handed over too
    EXPECT_EQ(InstanceGuard::acquire(paths(), {}, "/", nullptr, 3s).outcome, InstanceGuard::Outcome::HandedOver);
    ASSERT_TRUE(got.wait_for(2));
}

TEST_F(InstanceGuardTest, LockHolderThatDoesNotAnswerRefusesTheLaunch) {
    // Another process owns the data root but its socket is gone: starting anyway would put two
    // writers on one data root.
    fs::create_directories(root);
    // A flock belongs to the open file description, not to the process. This separate open
    // therefore conflicts with the one acquire makes, and the test can play the other process by
    // itself.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // Nobody will answer or let go of the lock, so the launch uses up its whole waiting time; 300
    // ms keeps the test short.
    auto r = InstanceGuard::acquire(paths(), {}, "/", nullptr, 300ms);
    EXPECT_EQ(r.outcome, InstanceGuard::Outcome::Refused);
    EXPECT_EQ(r.guard, nullptr);
    EXPECT_NE(r.message.find("already running"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find(root.string()), std::string::npos) << r.message;
    ::close(fd);
}

TEST_F(InstanceGuardTest, OwnerThatEndsWhileALaunchWaitsLeavesItTheDataRoot) {
    fs::create_directories(root);
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // Closing the only descriptor of the lock releases it, about 300 ms into the launch's wait of
    // up to 10 seconds.
    std::thread owner([fd] {
        std::this_thread::sleep_for(300ms);
        ::close(fd);  // the owner ends
    });
    // No socket is ever opened here, so the launch can succeed only by trying the lock again while
    // it waits. One attempt at the start would end in a refusal.
    auto r = InstanceGuard::acquire(paths(), {}, "/", nullptr, 10s);
    owner.join();
    EXPECT_EQ(r.outcome, InstanceGuard::Outcome::Primary);
}

TEST_F(InstanceGuardTest, StaleSocketOfADeadInstanceIsReplaced) {
    // A socket file whose listener is gone, as a crashed instance leaves it.
    auto p = paths();
    // The check also creates a missing directory with mode 0700, which bind below needs to exist.
    ASSERT_EQ(quor_lib::shell::check_private_dir(p.socket.parent_path()), std::nullopt);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the final zero of the cleared address.
    std::strncpy(addr.sun_path, p.socket.c_str(), sizeof addr.sun_path - 1);
    // bind creates the socket file, and closing the descriptor does not remove it. With nobody
    // listening, a connect to it fails, and a new bind on the same path fails too until the file
    // is removed.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    ASSERT_TRUE(fs::exists(p.socket));

    Received got;
    auto first = InstanceGuard::acquire(p, {}, "/", got.fn(), 1s);
    ASSERT_EQ(first.outcome, InstanceGuard::Outcome::Primary);
    EXPECT_TRUE(first.guard->listening());
    // Being handed over shows that the new socket took the old one's place and is reachable at the
    // same path.
    EXPECT_EQ(InstanceGuard::acquire(p, {"x"}, "/", nullptr, 3s).outcome, InstanceGuard::Outcome::HandedOver);
    ASSERT_TRUE(got.wait_for(1));
}

TEST_F(InstanceGuardTest, GarbageOnTheSocketIsIgnoredAndTheGuardGoesOn) {
    Received got;
    auto first = InstanceGuard::acquire(paths(), {}, "/", got.fn());
    ASSERT_EQ(first.outcome, InstanceGuard::Outcome::Primary);
    // In turn: text that is no JSON, args that is a string, args that holds a number, and a
    // connection that sends nothing at all.
    for (const char* junk : {"not json\n", "{\"args\":\"x\",\"cwd\":\"/\"}\n", "{\"args\":[1],\"cwd\":\"/\"}\n", ""}) {
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, paths().socket.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        (void)!::write(s, junk, std::strlen(junk));
        ::shutdown(s, SHUT_WR);
        char buf[8];
        // A read of 0 is the end of the stream: the guard closed the connection without an answer.
        // The write side was shut down before, so the guard is not left waiting for more input.
        EXPECT_EQ(::read(s, buf, sizeof buf), 0) << junk;  // closed without "ok"
        ::close(s);
    }
    EXPECT_EQ(InstanceGuard::acquire(paths(), {"real"}, "/", nullptr, 3s).outcome, InstanceGuard::Outcome::HandedOver);
    ASSERT_TRUE(got.wait_for(1));
    // Exactly one launch shows that no junk reached the callback; a delivered one would also have
    // taken the place of "real" at index 0.
    EXPECT_EQ(got.launches.size(), 1u);
    EXPECT_EQ(got.launches[0].first, std::vector<std::string>{"real"});
}

TEST_F(InstanceGuardTest, EndingTheGuardRemovesItsSocketAndReleasesTheDataRoot) {
    auto p = paths();
    {
        // The guard lives only as long as this block; leaving it runs the clean-up that the checks
        // below look at.
        auto first = InstanceGuard::acquire(p, {}, "/", nullptr);
        ASSERT_EQ(first.outcome, InstanceGuard::Outcome::Primary);
        EXPECT_TRUE(fs::exists(p.socket));
    }
    EXPECT_FALSE(fs::exists(p.socket));
    // If the first guard still held its lock, this launch would find it taken even within the same
    // process, and would not become primary.
    auto again = InstanceGuard::acquire(p, {}, "/", nullptr, 1s);
    EXPECT_EQ(again.outcome, InstanceGuard::Outcome::Primary);
}

TEST_F(InstanceGuardTest, WithoutADataRootTheSocketAloneGuards) {
    // Without a data root there is no directory to lock, so the answer on the socket is all that
    // tells a second launch about the first.
    auto p = guard_paths("com.quor.app", std::nullopt, run);
    EXPECT_FALSE(p.lock_dir.has_value());
    Received got;
    auto first = InstanceGuard::acquire(p, {}, "/", got.fn(), 1s);
    ASSERT_EQ(first.outcome, InstanceGuard::Outcome::Primary);
    EXPECT_EQ(InstanceGuard::acquire(p, {}, "/", nullptr, 1s).outcome, InstanceGuard::Outcome::HandedOver);
    ASSERT_TRUE(got.wait_for(1));
}

TEST_F(InstanceGuardTest, LaunchesOfAnotherDataRootDoNotMeet) {
    // Only the data root differs from paths(), so the socket's name has to depend on it.
    auto other = guard_paths("com.quor.app", home.home() / "elsewhere" / "com.quor.app", run);
    EXPECT_NE(other.socket, paths().socket);
    // Two launches find each other only because each works out the same path from the same input.
    EXPECT_EQ(paths().socket, guard_paths("com.quor.app", root, run).socket);
    EXPECT_EQ(paths().socket.filename().string().rfind("com.quor.app-", 0), 0u);

    auto a = InstanceGuard::acquire(paths(), {}, "/", nullptr, 1s);
    // With a shared socket this launch would have been handed over to the first guard instead of
    // becoming primary.
    auto b = InstanceGuard::acquire(other, {}, "/", nullptr, 1s);
    EXPECT_EQ(a.outcome, InstanceGuard::Outcome::Primary);
    EXPECT_EQ(b.outcome, InstanceGuard::Outcome::Primary);
}

TEST_F(InstanceGuardTest, TheSocketLivesInAPrivateDirectoryOfTheUser) {
    auto p = paths();
    // The user id in the directory's name keeps users who share a runtime directory apart.
    EXPECT_EQ(p.socket.parent_path(), run / ("com.quor.app-" + std::to_string(::getuid())));
    auto first = InstanceGuard::acquire(p, {}, "/", nullptr);
    ASSERT_EQ(first.outcome, InstanceGuard::Outcome::Primary);
    EXPECT_TRUE(first.guard->listening());
    EXPECT_EQ(first.message, "");
    struct stat st {};
    // lstat does not follow links, so a link in the directory's place would show up as a link.
    ASSERT_EQ(::lstat(p.socket.parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask also takes in the setuid, setgid and sticky bits, so the mode must be 0700 exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(InstanceGuardTest, ADirectoryOthersCouldUseIsRefused) {
    const fs::path dir = run / "sockets";
    // make puts dir into the state under test; refusal is a part of the expected message, not all
    // of it.
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* refusal;  // nullptr: accepted
    };
    const Case cases[] = {
        {"missing (created)", [] {}, nullptr},
        {"own, 0700",
         [&] {
             fs::create_directory(dir);
             // The mode is set in a separate step because the umask limits what create_directory
             // gives, while permissions sets the bits exactly.
             fs::permissions(dir, fs::perms::owner_all);
         },
         nullptr},
        {"own, 0755",
         [&] {
             fs::create_directory(dir);
             fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
         },
         "is open to other users (mode 755)"},
        {"another user's",
         [&] {
             fs::create_directory(dir);
             fs::permissions(dir, fs::perms::owner_all);
             // Changing the owner takes the privilege to do so, so this case needs a run that has
             // it, such as one as root.
             ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         },
         "belongs to another user (uid 65534)"},
        {"a link to a private directory",
         [&] {
             // The target alone would be accepted, so the refusal comes from dir being a link.
             fs::create_directory(run / "real");
             fs::permissions(run / "real", fs::perms::owner_all);
             fs::create_directory_symlink(run / "real", dir);
         },
         "is not a directory"},
        {"a file", [&] { quor_test::write_text(dir, "x"); }, "is not a directory"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        // remove_all removes a link but not its target, so the target of the link case has to be
        // cleared by itself.
        fs::remove_all(run / "real");
        c.make();
        auto refused = quor_lib::shell::check_private_dir(dir);
        if (c.refusal == nullptr) {
            EXPECT_EQ(refused, std::nullopt) << c.what;
            struct stat st {};
            ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
            // An accepted directory must end up with exactly 0700, also when the check itself
            // created it.
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
        } else {
            ASSERT_TRUE(refused.has_value()) << c.what;
            EXPECT_NE(refused->find(c.refusal), std::string::npos) << c.what << ": " << *refused;
        }
    }
}

TEST_F(InstanceGuardTest, NoSocketIsOpenedOrReachedInARefusedDirectory) {
    auto p = paths();
    fs::create_directories(p.socket.parent_path());
    fs::permissions(p.socket.parent_path(), fs::perms::all);  // 0777: anyone could plant a socket
    auto first = InstanceGuard::acquire(p, {}, "/", nullptr, 1s);
    ASSERT_EQ(first.outcome, InstanceGuard::Outcome::Primary);  // the lock is what matters
    EXPECT_FALSE(first.guard->listening());
    EXPECT_FALSE(fs::exists(p.socket));
    // A primary guard can carry a message too: here it gives the reason why it does not listen,
    // while a listening guard leaves it empty.
    EXPECT_NE(first.message.find("is open to other users"), std::string::npos) << first.message;
    // A later launch finds the lock held and cannot hand over: it is refused, not started.
    auto second = InstanceGuard::acquire(p, {"x"}, "/", nullptr, 300ms);
    EXPECT_EQ(second.outcome, InstanceGuard::Outcome::Refused);
    EXPECT_NE(second.message.find("hand-over socket cannot be used"), std::string::npos) << second.message;
}

TEST_F(InstanceGuardTest, AFailureToListenIsReported) {
    // A runtime directory so deep that the socket's path does not fit a socket address.
    fs::path deep = run;
    // Each round adds a slash and 12 letters, 8 × 13 = 104 characters. The slash and
    // "com.quor.app-" add 14 more, which makes 118 even without run, above the 108 bytes Linux has
    // for a socket path.
    for (int i = 0; i < 8; ++i) deep /= std::string(12, 'd');
    fs::create_directories(deep);
    auto p = guard_paths("com.quor.app", root, deep);
    auto first = InstanceGuard::acquire(p, {}, "/", nullptr, 1s);
    ASSERT_EQ(first.outcome, InstanceGuard::Outcome::Primary);
    EXPECT_FALSE(first.guard->listening());
    EXPECT_NE(first.message.find("not opened (the path does not fit a socket address)"), std::string::npos)
        << first.message;
}

TEST(InstanceGuardMessage, RoundTripsAndRefusesMalformedLines) {
    using quor_lib::shell::decode_handover;
    using quor_lib::shell::encode_handover;
    std::vector<std::string> args;
    std::string cwd;
    std::string line = encode_handover({"a\nb", "\"q\""}, "/tmp/x");
    ASSERT_EQ(line.back(), '\n');
    // The newline ends the message, so the one inside "a\nb" has to be escaped; the first newline
    // found must be the last character.
    EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the arguments hold
    // The decoder takes the line without its closing newline, so that is cut off here.
    ASSERT_TRUE(decode_handover(line.substr(0, line.size() - 1), args, cwd));
    EXPECT_EQ(args, (std::vector<std::string>{"a\nb", "\"q\""}));
    EXPECT_EQ(cwd, "/tmp/x");
    // The lines break one rule each: empty text, no object, cwd missing, args missing, args no
    // array, cwd no string, and an argument that is no string.
    for (const char* bad : {"", "[]", "{\"args\":[]}", "{\"cwd\":\"/\"}", "{\"args\":{},\"cwd\":\"/\"}",
                            "{\"args\":[],\"cwd\":1}", "{\"args\":[null],\"cwd\":\"/\"}"}) {
        EXPECT_FALSE(decode_handover(bad, args, cwd)) << bad;
    }
}

}  // namespace
