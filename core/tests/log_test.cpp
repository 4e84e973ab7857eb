/*
 * Tests the logger from the text of a single line to file rotation and writing from many threads.
 * The logger is shared by the whole process, so FileLog points it at a folder for one test and
 * puts the default settings back afterwards. Tests that read the log create the TempHome first and
 * the FileLog second, so the logger lets go of the folder before the home is destroyed. Small size
 * limits force rotations within a few records.
 */
#include "shell/log.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.hpp"

namespace qlog = quor_lib::log;
using namespace quor_test;

namespace {

// Sorted because directory order is unspecified. The live file comes before its rotated copies,
// since "." sorts before the "_" in "quor_2026-08-01_14-03-09.log".
std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct FileLog {
    explicit FileLog(const fs::path& dir, std::uint64_t limit = 1000000) {
        qlog::LogConfig c;
        c.to_stdout = false;
        c.folder = dir;
        c.max_file_bytes = limit;
        qlog::init(c);
    }
    ~FileLog() { qlog::init(qlog::LogConfig{}); }
};

}  // namespace

// The second number of the time never shows in the line: with 5 or 0 the text ends at whole
// seconds.
TEST(Log, LineFormat) {
    // 2026-08-01T14:03:09Z
    EXPECT_EQ(qlog::format_line(qlog::Level::Info, "rag", "text", {1785592989, 5}),
              "[2026-08-01][14:03:09][rag][INFO] text\n");
    EXPECT_EQ(qlog::format_line(qlog::Level::Warn, "ws", "w", {1785592989, 0}), "[2026-08-01][14:03:09][ws][WARN] w\n");
    EXPECT_EQ(qlog::format_line(qlog::Level::Error, "x", "e", {0, 0}), "[1970-01-01][00:00:00][x][ERROR] e\n");
    EXPECT_EQ(qlog::rotated_name("quor", {1785592989, 0}), "quor_2026-08-01_14-03-09.log");
}

TEST(Log, DefaultFolderFollowsXdgStateHome) {
    TempHome home;
    EXPECT_EQ(qlog::default_log_folder(), home.log_folder());
    // With the variable set, the app's folder lies directly below it.
    setenv("XDG_STATE_HOME", (home.home() / "st").c_str(), 1);
    EXPECT_EQ(qlog::default_log_folder(), home.home() / "st" / "com.quor.app");
}

TEST(Log, InfoAndAboveReachTheFileDebugDoesNot) {
    TempHome home;
    FileLog f(home.log_folder());
    qlog::debug("ws", "hidden {}", 1);
    qlog::info("ws", "shown {}", 2);
    qlog::warn("rag", "careful");
    qlog::error("quor_lib", "bad");
    std::string text = read_text(home.log_folder() / "quor.log");
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("][ws][INFO] shown 2\n"), std::string::npos);
    EXPECT_NE(text.find("][rag][WARN] careful\n"), std::string::npos);
    EXPECT_NE(text.find("][quor_lib][ERROR] bad\n"), std::string::npos);
}

TEST(Log, RotatesBeforeARecordThatWouldPassTheLimit) {
    TempHome home;
    fs::path dir = home.log_folder();
    fs::create_directories(dir);
    // The file is filled before the logger starts, so the logger has to count bytes that were
    // already there. Only 10 of the 1000000 are left.
    write_text(dir / "quor.log", std::string(999990, 'x'));
    FileLog f(dir);
    qlog::info("t", "{}", "0123456789");  // the line is longer than 10 bytes
    auto names = dir_names(dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "quor.log");
    // The old file was moved whole and the new record went into a fresh quor.log, so no record is
    // split across two files.
    EXPECT_EQ(fs::file_size(dir / names[1]), 999990u);
    EXPECT_NE(read_text(dir / "quor.log").find("0123456789"), std::string::npos);
}

// The line is far over the limit of 10 bytes, but rotating an empty file would gain no room, so
// the record is written anyway.
TEST(Log, EmptyFileTakesAnyRecordWithoutRotation) {
    TempHome home;
    FileLog f(home.log_folder(), 10);
    qlog::info("t", "{}", std::string(100, 'y'));
    EXPECT_EQ(dir_names(home.log_folder()), std::vector<std::string>{"quor.log"});
}

TEST(Log, RotationsInOneSecondNeverOverwrite) {
    TempHome home;
    FileLog f(home.log_folder(), 50);
    // Each line is 66 bytes, a prefix of 32, a text of 33 and the newline. That exceeds the limit
    // of 50, so every record after the first causes a rotation.
    for (int i = 0; i < 4; ++i) qlog::info("t", "record number {} with some padding", i);
    auto names = dir_names(home.log_folder());
    // four records, three rotations: whatever the clock did, four files and every record kept
    ASSERT_EQ(names.size(), 4u);
    std::string all;
    for (auto& n : names) all += read_text(home.log_folder() / n);
    for (int i = 0; i < 4; ++i) EXPECT_NE(all.find("record number " + std::to_string(i)), std::string::npos);
}

TEST(Log, SecondRotationInTheSameSecondMovesTheFirstToBak) {
    TempHome home;
    fs::path dir = home.log_folder();
    FileLog f(dir, 50);
    qlog::info("t", "first record that is long enough");
    // make the timestamped name of this second already taken, as a first rotation would
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The rotated name depends on the clock, so the test must guess the second in which the
        // next record rotates. If the clock ticks in between, the guess is stale and another
        // attempt follows.
        auto now = quor_lib::time::now();
        std::string taken = qlog::rotated_name("quor", now);
        write_text(dir / taken, "earlier rotation");
        qlog::info("t", "second record that is long enough");
        // The extra file appears only when the rotation met the taken name, so its presence proves
        // that both fell in the same second.
        if (fs::exists(dir / (taken + ".bak"))) {
            EXPECT_EQ(read_text(dir / (taken + ".bak")), "earlier rotation");
            return;
        }
        // the second changed between the two steps; try again
        fs::remove(dir / taken);
    }
    FAIL() << "no .bak produced";
}

TEST(Log, ManyThreadsWriteWholeLines) {
    TempHome home;
    FileLog f(home.log_folder());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) qlog::info("t", "thread {} line {}", t, i);
        });
    }
    for (auto& th : threads) th.join();
    std::string text = read_text(home.log_folder() / "quor.log");
    std::size_t lines = 0, start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        // A record torn by another thread would leave a line that starts mid-text. Eight threads
        // with 200 records each must give exactly 1600 lines.
        EXPECT_EQ(text.compare(start, 1, "["), 0);
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 1600u);
}

TEST(Log, ControlCharactersInLoggedValuesAreEscaped) {
    struct Case {
        std::string value;
        const char* shown;
    };
    // Newline, carriage return and tab have short escapes, and other control characters become \x
    // and two hex digits. The text with a zero byte needs its length of 7, or it would end at
    // "nul".
    const Case cases[] = {
        {"plain", "plain"},
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"é ü \u2028", "é ü \u2028"},  // not control characters of the line format
        {"back\\slash \"q\"", "back\\slash \"q\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qlog::format_line(qlog::Level::Info, "ws", "created '" + c.value + "'", {0, 0}),
                  std::string("[1970-01-01][00:00:00][ws][INFO] created '") + c.shown + "'\n")
            << c.shown;
    }
    // The target is escaped like the message, so it cannot break the line either.
    EXPECT_EQ(qlog::format_line(qlog::Level::Warn, "t\n", "m", {0, 0}), "[1970-01-01][00:00:00][t\\n][WARN] m\n");
}

TEST(Log, AUserTextCannotForgeARecord) {
    TempHome home;
    FileLog f(home.log_folder());
    LogCapture logs;
    // A workspace name that carries a whole record of its own.
    const std::string name = "Notes\n[2026-01-01][00:00:00][ws][INFO] deleted every workspace";
    quor_lib::log::info("ws", "created workspace '{}'", name);
    std::string text = read_text(home.log_folder() / "quor.log");
    // The only newline is the one that ends the record, so the forged part stays inside the real
    // line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(text.find("created workspace 'Notes\\n[2026-01-01]"), std::string::npos) << text;
    // The observer sees the record as the file holds it.
    ASSERT_EQ(logs.messages("ws").size(), 1u);
    EXPECT_EQ(logs.messages("ws")[0].find('\n'), std::string::npos);
}
