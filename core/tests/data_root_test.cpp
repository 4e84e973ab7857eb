#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <thread>

#include "support/test_support.hpp"
#include "platform/paths.hpp"
#include "workspaces/data_root.hpp"

namespace ws = quor_lib::workspaces;
using namespace quor_test;

TEST(DataRoot, CreatesWorkspacesAndReturnsTheRoot) {
    TempHome home;
    TestApp t;
    auto root = ws::data_root(t.handle);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(*root, home.data_root());
    EXPECT_TRUE(fs::is_directory(home.data_root() / "workspaces"));
    fs::remove_all(home.data_root() / "workspaces");
    ASSERT_TRUE(ws::data_root(t.handle).ok());
    EXPECT_TRUE(fs::is_directory(home.data_root() / "workspaces"));
}

TEST(DataRoot, XdgDataHomeWinsWhenAbsolute) {
    TempHome home;
    TestApp t;
    setenv("XDG_DATA_HOME", (home.home() / "xdg").c_str(), 1);
    EXPECT_EQ(*ws::data_root(t.handle), home.home() / "xdg" / "com.quor.app");
    setenv("XDG_DATA_HOME", "relative/dir", 1);
    EXPECT_EQ(*ws::data_root(t.handle), home.data_root());
}

TEST(DataRoot, EmptyHomeFallsBackToTheUserDatabase) {
    TempHome home;
    TestApp t;
    setenv("HOME", "", 1);
    passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // only check the path: creating directories in the real home is not this test's business
    setenv("XDG_DATA_HOME", (home.home() / "x").c_str(), 1);
    EXPECT_EQ(*ws::data_root(t.handle), home.home() / "x" / "com.quor.app");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(quor_lib::platform::data_home(), fs::path(pw->pw_dir) / ".local" / "share");
}

TEST(DataRoot, UncreatableDirectoryIsAnIoError) {
    TempHome home;
    TestApp t;
    write_text(home.home() / ".local", "a file where a directory should be");
    auto r = ws::data_root(t.handle);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().code(), "IO");
}

TEST(AtomicWrite, TemporarySiblingNames) {
    EXPECT_EQ(ws::temp_sibling("/d/state.json"), fs::path("/d/state.tmp~"));
    EXPECT_EQ(ws::temp_sibling("/d/workspace.json"), fs::path("/d/workspace.tmp~"));
    EXPECT_EQ(ws::temp_sibling("/d/LOCK"), fs::path("/d/LOCK.tmp~"));
    EXPECT_EQ(ws::temp_sibling("/d/a.b.json"), fs::path("/d/a.b.tmp~"));
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
    TempHome home;
    fs::path dir = home.home() / "d";
    fs::create_directories(dir);
    ASSERT_TRUE(ws::write_json_atomic(dir / "state.json", "{\n  \"a\": 1\n}").ok());
    ASSERT_TRUE(ws::write_json_atomic(dir / "state.json", "{}").ok());
    ASSERT_TRUE(ws::write_json_atomic(dir / "NOEXT", "x").ok());
    EXPECT_EQ(read_text(dir / "state.json"), "{}");
    EXPECT_EQ(read_text(dir / "NOEXT"), "x");
    EXPECT_TRUE(temp_leftovers(dir).empty());
}

TEST(AtomicWrite, FailedWriteLeavesTheOldFileWhole) {
    TempHome home;
    fs::path dir = home.home() / "d";
    fs::create_directories(dir);
    ASSERT_TRUE(ws::write_json_atomic(dir / "state.json", "old").ok());
    // a directory in the temporary's place makes the open fail
    fs::create_directories(dir / "state.tmp~");
    auto st = ws::write_json_atomic(dir / "state.json", "new");
    ASSERT_FALSE(st.ok());
    EXPECT_STREQ(st.error().code(), "IO");
    EXPECT_EQ(read_text(dir / "state.json"), "old");
    fs::remove(dir / "state.tmp~");
    // a rename that fails (target is a non-empty directory) removes the temporary
    fs::create_directories(dir / "busy.json" / "x");
    ASSERT_FALSE(ws::write_json_atomic(dir / "busy.json", "y").ok());
    EXPECT_FALSE(fs::exists(dir / "busy.tmp~"));
    // a missing directory is not created
    EXPECT_FALSE(ws::write_json_atomic(dir / "missing" / "a.json", "z").ok());
}

TEST(AtomicWrite, ConcurrentWritersOfOneFileNeverTearIt) {
    TempHome home;
    fs::path target = home.home() / "shared.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::string body(20000 + t * 1000, static_cast<char>('a' + t));
            for (int i = 0; i < 25; ++i) ASSERT_TRUE(ws::write_json_atomic(target, body).ok());
        });
    }
    for (auto& th : threads) th.join();
    std::string got = read_text(target);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got, std::string(got.size(), got[0]));
    EXPECT_EQ(got.size(), 20000u + static_cast<std::size_t>(got[0] - 'a') * 1000u);
    EXPECT_TRUE(temp_leftovers(home.home()).empty());
}
