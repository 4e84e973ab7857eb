// Running a helper program under a time limit with its output captured.
#include "platform/run_capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "support/process_end.hpp"

namespace platform = quor_lib::platform;
using namespace std::chrono_literals;
using quor_test::process_ended;

namespace {

// The defaults suit short scripts: 5 seconds and 1u << 20 = 1048576 bytes of output. Tests of the
// bounds pass tighter values of their own.
quor_lib::Result<platform::Captured> sh(const std::string& script, std::chrono::milliseconds limit = 5s,
                                        std::size_t max_output = 1u << 20) {
    return platform::run_capture("/bin/sh", {"-c", script}, {limit, max_output});
}

// A success yields "(ran)", so comparing with an expected error text fails readably instead of
// asking a successful result for its error.
std::string error_text(const quor_lib::Result<platform::Captured>& r) {
    return r.ok() ? "(ran)" : r.error().to_string();
}

}  // namespace

TEST(RunCapture, CapturesStandardOutputOnly) {
    // Standard input is the null device (cat ends at once), standard error is dropped.
    auto r = sh("cat; printf 'out \\377\\n'; echo err >&2; exit 3");
    ASSERT_TRUE(r.ok()) << error_text(r);
    // The shell's printf turns the octal escape 377 into the byte 0xFF, which is not valid UTF-8,
    // so this shows that output comes back as raw bytes.
    EXPECT_EQ(r->out, "out \xff\n");
    // A nonzero exit still counts as a completed run: the result is ok and the caller reads the
    // status.
    EXPECT_EQ(platform::describe_status(r->status), "exit status: 3");

    auto args = platform::run_capture("/bin/echo", {"a b", "$HOME"});
    ASSERT_TRUE(args.ok());
    EXPECT_EQ(args->out, "a b $HOME\n");  // arguments pass as they are, no shell
}

TEST(RunCapture, RefusesWhatItCannotRun) {
    // A bare name is refused with its own message, so no PATH search takes place.
    EXPECT_EQ(error_text(platform::run_capture("sh", {"-c", "true"})),
              "filesystem error: not an absolute program path: sh");
    // A failed start comes back as an error with the system's reason, not as an exit status of a
    // child.
    EXPECT_EQ(error_text(platform::run_capture("/nonexistent/nvidia-smi", {})),
              "filesystem error: No such file or directory (os error 2)");
    // mkstemp creates the file with mode 0600, so no execute bit is set and starting it fails even
    // for root.
    char plain[] = "/tmp/quor-plain-XXXXXX";  // a file without execute permission
    int fd = ::mkstemp(plain);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(error_text(platform::run_capture(plain, {})), "filesystem error: Permission denied (os error 13)");
    ::unlink(plain);
}

TEST(RunCapture, TimeLimitEndsTheWholeGroup) {
    auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipe. Ending the shell alone would leave the pipe's
    // write end open for up to 60 seconds, which the upper bound of 2 seconds would catch.
    auto r = sh("sleep 60 & echo $!; wait", 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error_text(r), "filesystem error: timed out after 300 ms");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);

    // A program that closes its output early but keeps running is bounded as well.
    start = std::chrono::steady_clock::now();
    // Closing standard output gives the reader end of file at once, so the limit must also cover
    // the wait for the exit.
    EXPECT_EQ(error_text(sh("exec >&-; sleep 60", 200ms)), "filesystem error: timed out after 200 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(RunCapture, GrandchildrenDoNotOutliveTheLimit) {
    // The pid reaches us through a file, since the output is dropped on time-out.
    char tmpl[] = "/tmp/quor-capture-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto r = sh(std::string("sleep 60 & echo $! > ") + tmpl + "; wait", 300ms);
    EXPECT_FALSE(r.ok());
    std::ifstream in(tmpl);
    // The pid stays 0 if the shell wrote nothing, and the assertion below then stops the test
    // before 0 is taken for a process.
    pid_t pid = 0;
    in >> pid;
    ::unlink(tmpl);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_ended(pid));
}

TEST(RunCapture, OutputIsBounded) {
    // Too much output is an error, not a shortened success.
    EXPECT_EQ(error_text(sh("head -c 100000 /dev/zero", 5s, 1000)), "filesystem error: output exceeds 1000 bytes");
    // The bound is inclusive: exactly 1000 bytes pass, and the zero bytes do not cut the captured
    // string short.
    auto r = sh("head -c 1000 /dev/zero", 5s, 1000);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out.size(), 1000u);
}

TEST(RunCapture, TheChildInheritsNoOtherDescriptor) {
    int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec off on the copy, so descriptor 57 would reach the child unless
    // run_capture keeps it out.
    int high = ::dup2(fd, 57);
    ::close(fd);
    ASSERT_EQ(high, 57);
    auto r = sh("for f in /proc/$$/fd/*; do echo ${f##*/}; done");
    ::close(high);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out.find("57\n"), std::string::npos) << r->out;
    // Descriptor 1 must be listed, otherwise an empty listing would satisfy the check for 57
    // without proving anything.
    EXPECT_NE(r->out.find("1\n"), std::string::npos) << r->out;
}

TEST(RunCapture, RunsFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // The vector has its full size before the first thread starts and each thread writes only its
    // own element, so no lock is needed.
    std::vector<std::string> outs(6);
    for (std::size_t k = 0; k < outs.size(); ++k) {
        // k is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, k] {
            auto r = sh("echo " + std::to_string(k));
            outs[k] = r.ok() ? r->out : r.error().to_string();
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t k = 0; k < outs.size(); ++k) EXPECT_EQ(outs[k], std::to_string(k) + "\n");
}
