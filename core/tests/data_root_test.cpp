/*
 * Runs the data root lookup and the atomic JSON writer against real directories below a temporary
 * home. The lookup is steered through HOME and XDG_DATA_HOME, so a TempHome has to exist before
 * either variable is touched. The writer tests look at the returned status, at the bytes in the
 * target and at the temporaries left beside it. Failures come from injected faults as well as from
 * directory layouts that make the real call fail.
 */
#include "workspaces/data_root.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <tuple>

#include "platform/durable.hpp"
#include "platform/fault.hpp"
#include "platform/paths.hpp"
#include "support/test_support.hpp"

namespace ws = quor_lib::workspaces;
namespace fault = quor_lib::platform::fault;
using quor_lib::Status;
using namespace quor_test;

TEST(DataRoot, CreatesWorkspacesAndReturnsTheRoot) {
    TempHome home;
    auto root = ws::data_root();
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(*root, home.data_root());
    EXPECT_TRUE(fs::is_directory(home.data_root() / "workspaces"));
    // The second lookup has to create the directory again; a root that was made once and then
    // merely remembered would pass the checks above and fail here.
    fs::remove_all(home.data_root() / "workspaces");
    ASSERT_TRUE(ws::data_root().ok());
    EXPECT_TRUE(fs::is_directory(home.data_root() / "workspaces"));
}

TEST(DataRoot, XdgDataHomeWinsWhenAbsolute) {
    TempHome home;
    setenv("XDG_DATA_HOME", (home.home() / "xdg").c_str(), 1);
    EXPECT_EQ(*ws::data_root(), home.home() / "xdg" / "com.quor.app");
    // A relative value is ignored, not resolved against the working directory, so the answer is
    // the one below the home again.
    setenv("XDG_DATA_HOME", "relative/dir", 1);
    EXPECT_EQ(*ws::data_root(), home.data_root());
}

TEST(DataRoot, EmptyHomeFallsBackToTheUserDatabase) {
    TempHome home;
    // HOME is set but empty here, which has to count as no home at all rather than as a path that
    // starts at nothing.
    setenv("HOME", "", 1);
    passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // only check the path: creating directories in the real home is not this test's business
    setenv("XDG_DATA_HOME", (home.home() / "x").c_str(), 1);
    EXPECT_EQ(*ws::data_root(), home.home() / "x" / "com.quor.app");
    unsetenv("XDG_DATA_HOME");
    // A pw_dir of "/home/u" gives "/home/u/.local/share": the application's own directory is not
    // yet part of this path.
    EXPECT_EQ(quor_lib::platform::data_home(), fs::path(pw->pw_dir) / ".local" / "share");
}

TEST(DataRoot, UncreatableDirectoryIsAnIoError) {
    TempHome home;
    // A regular file in the way stops directory creation for every user, root included, which
    // permission bits would not do.
    write_text(home.home() / ".local", "a file where a directory should be");
    auto r = ws::data_root();
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().code(), "IO");
}

TEST(AtomicWrite, TemporarySiblingNames) {
    // Each row is target, tag and expected name. Only the last extension gives way, so a.b.json
    // becomes a.b.tmp~, and a name without one just gains the suffix. A tag that is not empty goes
    // between the stem and the suffix.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/d/state.json", "", "/d/state.tmp~"},
        {"/d/workspace.json", "", "/d/workspace.tmp~"},
        {"/d/LOCK", "", "/d/LOCK.tmp~"},
        {"/d/a.b.json", "", "/d/a.b.tmp~"},
        {"/d/state.json", "71-3", "/d/state.71-3.tmp~"},
        {"/d/LOCK", "71-3", "/d/LOCK.71-3.tmp~"},
    };
    for (const auto& [target, tag, want] : cases) {
        EXPECT_EQ(quor_lib::platform::temp_sibling(target, tag), fs::path(want)) << target << " " << tag;
    }
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
    TempHome home;
    fs::path dir = home.home() / "d";
    fs::create_directories(dir);
    ASSERT_TRUE(ws::write_json_atomic(dir / "state.json", "{\n  \"a\": 1\n}").ok());
    // The second text is shorter than the first (2 bytes after 12), so a write over the old file
    // that did not cut it would leave a visible tail.
    ASSERT_TRUE(ws::write_json_atomic(dir / "state.json", "{}").ok());
    // The text is not valid JSON: the writer stores the bytes it is given and does not parse them.
    ASSERT_TRUE(ws::write_json_atomic(dir / "NOEXT", "x").ok());
    EXPECT_EQ(read_text(dir / "state.json"), "{}");
    EXPECT_EQ(read_text(dir / "NOEXT"), "x");
    EXPECT_TRUE(temp_leftovers(dir).empty());
}

TEST(AtomicWrite, AFailingCallLeavesTheOldFileWholeAndNoTemporary) {
    struct Case {
        fault::Fault fault;
        const char* error;  // nullptr: the write still succeeds
    };
    // The rows follow the steps of a write: open, write, sync, rename. A device that accepts
    // nothing sets no errno, so that text carries no "os error" number.
    const Case cases[] = {
        {fault::failing(fault::Call::Open, EACCES), "Permission denied (os error 13)"},
        {fault::failing(fault::Call::Write, ENOSPC), "No space left on device (os error 28)"},
        {fault::short_write(0), "failed to write whole buffer"},
        {fault::failing(fault::Call::Sync, EIO), "Input/output error (os error 5)"},
        {fault::failing(fault::Call::Rename, EXDEV), "Invalid cross-device link (os error 18)"},
        // A device that takes part of a write: the rest follows in further writes.
        {fault::short_write(3), nullptr},
    };
    const std::string fresh(200000, 'n');  // several writes' worth
    for (const auto& c : cases) {
        // A home for each case keeps one case's leftovers out of the next one's count.
        TempHome home;
        const fs::path dir = home.home() / "d";
        fs::create_directories(dir);
        // Written before the fault is armed, so there is an old file whose survival can be
        // checked.
        ASSERT_TRUE(ws::write_json_atomic(dir / "state.json", "old").ok());
        Status st;
        {
            // The table is const, so the path filter goes on a copy. The text occurs in
            // "/state.json" and in the names of its temporaries alike.
            auto f = c.fault;
            f.path_part = "/state.";
            // Armed for this block only; the reads and the directory listing below must run
            // without the fault.
            fault::Scoped armed(f);
            st = ws::write_json_atomic(dir / "state.json", fresh);
        }
        if (c.error == nullptr) {
            EXPECT_TRUE(st.ok()) << st.error().to_string();
            EXPECT_EQ(read_text(dir / "state.json"), fresh);
        } else {
            ASSERT_FALSE(st.ok()) << c.error;
            EXPECT_STREQ(st.error().code(), "IO");
            EXPECT_EQ(st.error().payload_text(), c.error);
            // The error names the temporary file the failing call was about.
            const std::string path = st.error().io()->path;
            // rfind with position 0 matches only at the start, so this is a prefix test. The tag
            // in the middle of the name is left open.
            EXPECT_EQ(path.rfind((dir / "state.").string(), 0), 0u) << path;
            EXPECT_TRUE(path.ends_with(".tmp~")) << path;
            EXPECT_EQ(read_text(dir / "state.json"), "old") << c.error;
        }
        EXPECT_TRUE(temp_leftovers(dir).empty()) << (c.error ? c.error : "partial");
    }
}

TEST(AtomicWrite, RealFailuresOfRenameAndDirectory) {
    TempHome home;
    fs::path dir = home.home() / "d";
    fs::create_directories(dir);
    // a rename that fails (target is a non-empty directory) removes the temporary
    fs::create_directories(dir / "busy.json" / "x");
    ASSERT_FALSE(ws::write_json_atomic(dir / "busy.json", "y").ok());
    EXPECT_TRUE(temp_leftovers(dir).empty());
    // a missing directory is not created
    auto st = ws::write_json_atomic(dir / "missing" / "a.json", "z");
    ASSERT_FALSE(st.ok());
    // A missing parent can be told apart from the other IO failures.
    EXPECT_TRUE(st.error().is_not_found());
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(AtomicWrite, APlantedTemporaryIsNeverWrittenThrough) {
    TempHome home;
    const fs::path dir = home.home() / "d";
    fs::create_directories(dir);
    write_text(home.home() / "victim", "precious");
    // Links at the old fixed name, and a directory there, are simply not used.
    fs::create_symlink(home.home() / "victim", dir / "state.tmp~");
    fs::create_directories(dir / "other.tmp~");
    ASSERT_TRUE(ws::write_json_atomic(dir / "state.json", "{}").ok());
    ASSERT_TRUE(ws::write_json_atomic(dir / "other.json", "{}").ok());
    EXPECT_EQ(read_text(home.home() / "victim"), "precious");
    EXPECT_TRUE(fs::is_symlink(dir / "state.tmp~"));
    // Renaming the planted link into place would have turned the target into a link to the victim
    // file.
    EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
    EXPECT_EQ(read_text(dir / "state.json"), "{}");
    EXPECT_EQ(read_text(dir / "other.json"), "{}");
}

TEST(AtomicWrite, ConcurrentWritersOfOneFileNeverTearIt) {
    TempHome home;
    fs::path target = home.home() / "shared.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The index is captured by value because the loop changes it while the threads already
        // run.
        threads.emplace_back([&, t] {
            // Letter and length belong together: writer 3 stores 23000 times 'd'. A mix of two
            // writers then shows as a foreign letter or as a length that does not fit the first
            // letter.
            std::string body(20000 + t * 1000, static_cast<char>('a' + t));
            for (int i = 0; i < 25; ++i) ASSERT_TRUE(ws::write_json_atomic(target, body).ok());
        });
    }
    for (auto& th : threads) th.join();
    std::string got = read_text(target);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got, std::string(got.size(), got[0]));
    EXPECT_EQ(got.size(), 20000u + static_cast<std::size_t>(got[0] - 'a') * 1000u);
    // Writers sharing one temporary could rename it away from under each other, so this also
    // covers names that must differ between writes.
    EXPECT_TRUE(temp_leftovers(home.home()).empty());
}
