// Bounded helper runs: input in, output out, limits, and what the child can see of the parent.
#include "platform/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace pf = quor_lib::platform;
using namespace std::chrono_literals;

namespace {

// 64u << 20 is 64 MiB, well above the 8 MiB that the largest test here echoes, so these defaults
// do not end a run that is meant to finish by itself.
pf::BoundedLimits limits(std::chrono::milliseconds t = 20s, std::size_t max_output = 64u << 20) {
    pf::BoundedLimits l;
    l.time_limit = t;
    l.max_output = max_output;
    return l;
}

// A run that cannot start is recorded as a failure and answered with an empty BoundedRun, so the
// caller's own checks still execute instead of dereferencing an error.
pf::BoundedRun sh(const std::string& script, std::string_view input = {}, const pf::BoundedLimits& l = limits()) {
    auto r = pf::run_bounded({"/bin/sh", "-c", script}, input, l);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : pf::BoundedRun{};
}

}  // namespace

TEST(BoundedRun, InputLargerThanAnyPipeBufferComesBack) {
    std::string input;
    // (8 << 20) / 16 = 524,288 lines of 16 bytes, 8 MiB in all. cat stops reading once its output
    // is full, so a run that wrote all input before reading any output would hang.
    for (int i = 0; i < (8 << 20) / 16; ++i) input += "0123456789abcde\n";
    auto r = pf::run_bounded({"/bin/cat"}, input, limits());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->end, pf::BoundedEnd::Exited);
    EXPECT_TRUE(WIFEXITED(r->wait_status) && WEXITSTATUS(r->wait_status) == 0);
    EXPECT_EQ(r->out.size(), input.size());
    EXPECT_TRUE(r->out == input);
}

TEST(BoundedRun, ChildThatIgnoresItsInput) {
    // It exits without reading: no SIGPIPE here, the status is its own.
    std::string input(4u << 20, 'x');
    auto r = sh("echo done; exit 5", input);
    EXPECT_EQ(r.end, pf::BoundedEnd::Exited);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 5);
}

TEST(BoundedRun, OnlyTheStandardDescriptorsAreOpen) {
    // A descriptor the parent leaves inheritable, at a high number.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // dup2 leaves close-on-exec off on the copy, so 77 reaches the helper unless run_bounded
    // closes it.
    ASSERT_EQ(::dup2(leaked, 77), 77);
    // The shell inspects its own descriptors and prints a line for each violation; with none, the
    // target of descriptor 2 is the whole output.
    auto r =
        sh("for fd in 3 4 5 77; do [ -e /proc/$$/fd/$fd ] && echo open $fd; done; "
           "readlink /proc/$$/fd/2; [ -S /proc/$$/fd/0 ] || echo stdin is no socket");
    ::close(77);
    ::close(leaked);
    EXPECT_EQ(r.out, "/dev/null\n");
}

TEST(BoundedRun, AddressSpaceLimit) {
    pf::BoundedLimits l = limits();
    // ulimit -v counts in KiB: 2^30 bytes / 1024 = 1,048,576.
    l.address_space = 1ull << 30;
    auto r = sh("ulimit -v", {}, l);
    EXPECT_EQ(r.out, "1048576\n");
}

TEST(BoundedRun, TimeLimitKillsTheWholeGroup) {
    auto started = std::chrono::steady_clock::now();
    // sleep is a child of the shell and holds the same output. Killing the shell alone would leave
    // that output open for 30 seconds, which the 5 second bound would catch.
    auto r = sh("sleep 30; echo late", {}, limits(300ms));
    EXPECT_EQ(r.end, pf::BoundedEnd::TimedOut);
    EXPECT_TRUE(WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(r.out, "");
}

TEST(BoundedRun, ExitWhileAGrandchildHoldsTheOutput) {
    // The child ends at once; what it wrote is kept and the run does not wait for the grandchild.
    auto started = std::chrono::steady_clock::now();
    // The background sleep inherits the output, so end of file comes only after 3 seconds;
    // finishing within 2 shows that the child's exit ends the run.
    auto r = sh("echo first; sleep 3 & exit 0", {}, limits(20s));
    EXPECT_EQ(r.end, pf::BoundedEnd::Exited);
    EXPECT_EQ(r.out, "first\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(BoundedRun, OutputCap) {
    // This cat never ends by itself, so only the cap can stop it, and what was read is kept up to
    // exactly 100,000 bytes.
    auto r = pf::run_bounded({"/bin/cat", "/dev/zero"}, {}, limits(20s, 100000));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->end, pf::BoundedEnd::OutputTooLarge);
    EXPECT_EQ(r->out.size(), 100000u);
    // Exactly the cap is still fine.
    auto exact = sh("head -c 1000 /dev/zero", {}, limits(20s, 1000));
    EXPECT_EQ(exact.end, pf::BoundedEnd::Exited);
    EXPECT_EQ(exact.out.size(), 1000u);
}

TEST(BoundedRun, ProgramsThatCannotStart) {
    auto r = pf::run_bounded({"/nonexistent/helper"}, "x", limits());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "filesystem error: No such file or directory (os error 2)");
    // The file exists but has no execute permission, so exec itself fails; that arrives as an
    // error of the run, not as an exit status.
    r = pf::run_bounded({"/etc/passwd"}, "x", limits());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "filesystem error: Permission denied (os error 13)");
    EXPECT_FALSE(pf::run_bounded({}, "", limits()).ok());
}

TEST(BoundedRun, ExecutableDirectory) {
    auto dir = pf::current_exe_dir();
    ASSERT_TRUE(dir.ok());
    EXPECT_TRUE(std::filesystem::exists(*dir / "quor_tests"));
}
