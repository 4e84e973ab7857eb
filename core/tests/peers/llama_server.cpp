/*
 * Finds the prebuilt server and its archives, and runs the server as a child process for the
 * lifetime of one object. The constructor checks the binary, makes a work folder and calls
 * launch(), which forks, executes and polls until the server answers, exits or runs out of time.
 * launch() returns false when the log shows a lost port, and the constructor then tries again with
 * a freshly chosen one. pid_ ties the methods together: it is positive while a child is still to
 * be reaped and -1 otherwise, so stop() acts once per child.
 */
#include "peers/llama_server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "peers/files.hpp"
#include "peers/release_stand_in.hpp"
#include "peers/stand_in.hpp"

namespace quor_test::peers {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Walks back one newline per step, then returns what follows the last one found: "a\nb\nc" with 1
// gives "c". When the text has fewer newlines than asked for, all of it is returned.
std::string tail(const std::string& text, size_t lines) {
    size_t pos = text.size();
    while (lines-- > 0 && pos > 0) {
        size_t nl = text.rfind('\n', pos - 1);
        if (nl == std::string::npos) return text;
        pos = nl;
    }
    return text.substr(pos == text.size() ? pos : pos + 1);
}

// Used while error messages are put together, where a missing log must not replace the real
// failure with its own exception.
std::string read_or_empty(const fs::path& p) {
    try {
        return read_file(p);
    } catch (const std::exception&) {
        return "";
    }
}

[[noreturn]] void missing(const fs::path& what, bool vulkan = false) {
    const fs::path dir = vulkan ? llama_server_vulkan_dir() : llama_server_dir();
    fs::path log = dir.parent_path();  // the kit's log, beside the kit folder
    // Unlike "/", this appends to the last path component: for a kit folder "/c/kit/server" the
    // log is "/c/kit.log".
    log += ".log";
    std::string why = "the test llama-server is missing: " + what.string() +
                      "\nIt is built by scripts/build-llama-server.sh " + (vulkan ? "--vulkan " : "") + dir.string() +
                      " (ctest runs it first, as the fixture " +
                      (vulkan ? "quor_llama_server_vulkan)." : "quor_llama_server).");
    std::string text = read_or_empty(log);
    why += text.empty() ? "\nNo build log at " + log.string() + ": the build never ran."
                        : "\nLast lines of " + log.string() + ":\n" + tail(text, 30);
    throw std::runtime_error(why);
}

// A port nobody listens on now; the server binds it a moment later.
uint16_t free_port() { return ClosedPort().port(); }

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

}  // namespace

fs::path llama_server_dir() {
    // A variable that is set but empty counts as unset and falls through to the configured folder.
    if (const char* dir = std::getenv("QUOR_TEST_LLAMA_SERVER_DIR"); dir && *dir) return dir;
#ifdef QUOR_TEST_LLAMA_SERVER_DIR
    return QUOR_TEST_LLAMA_SERVER_DIR;
#else
    throw std::runtime_error("QUOR_TEST_LLAMA_SERVER_DIR is not set");
#endif
}

fs::path llama_server_binary() {
    fs::path p = llama_server_dir() / "llama-server";
    // A file that exists without execute permission is reported as missing too.
    if (::access(p.c_str(), X_OK) != 0) missing(p);
    return p;
}

namespace {

RuntimeArchive archive_in(const fs::path& path, bool vulkan) {
    RuntimeArchive a{path, ""};
    fs::path sha = a.path;
    sha += ".sha256";
    // The archive and its digest file are both required; either one absent is reported under the
    // archive's name.
    if (!fs::exists(a.path) || !fs::exists(sha)) missing(a.path, vulkan);
    // Keeps the 64 digest characters and drops whatever follows them in the file, such as a
    // newline.
    a.sha256 = read_file(sha).substr(0, 64);
    return a;
}

}  // namespace

RuntimeArchive runtime_archive() { return archive_in(llama_server_dir() / kRuntimeArchiveName, false); }

fs::path llama_server_vulkan_dir() {
    if (const char* dir = std::getenv("QUOR_TEST_LLAMA_SERVER_VULKAN_DIR"); dir && *dir) return dir;
#ifdef QUOR_TEST_LLAMA_SERVER_VULKAN_DIR
    return QUOR_TEST_LLAMA_SERVER_VULKAN_DIR;
#else
    throw std::runtime_error("QUOR_TEST_LLAMA_SERVER_VULKAN_DIR is not set");
#endif
}

RuntimeArchive vulkan_runtime_archive() {
    return archive_in(llama_server_vulkan_dir() / kVulkanRuntimeArchiveName, true);
}

LlamaServer::LlamaServer(LlamaServerOptions options) : options_(std::move(options)) {
    // Checked before the work folder is made, so a missing binary leaves no folder behind.
    const fs::path binary = llama_server_binary();
    work_dir_ = make_temp_dir("quor-llama-server");
    // The port is free when chosen but may be taken before the server binds it: try again then.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (launch()) return;
    throw std::runtime_error("llama-server could not bind a free port three times:\n" + tail(log(), 30));
}

LlamaServer::~LlamaServer() {
    // The child has to be gone before its folder is removed, since its log lives there.
    stop();
    std::error_code ec;
    fs::remove_all(work_dir_, ec);
}

std::string LlamaServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string LlamaServer::log() const { return read_or_empty(work_dir_ / "server.log"); }

bool LlamaServer::launch() {
    port_ = free_port();
    std::vector<std::string> argv{
        llama_server_binary().string(), "--model",   options_.model.string(),         "--host", "127.0.0.1", "--port",
        std::to_string(port_),          "--threads", std::to_string(options_.threads)};
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    // These pointers refer into the strings of argv, which must not change from here on. The list
    // is built before the fork because allocating memory in the child is not async-signal-safe,
    // and execv needs the closing null.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string log_path = (work_dir_ / "server.log").string();
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {  // only async-signal-safe calls until exec
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, its death signal would never come. The
        // child then has another parent than the one recorded before the fork, and leaves by
        // itself.
        if (::getppid() != parent) ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY);
        // Truncating gives each attempt a log of its own; otherwise the bind error of an earlier
        // attempt would be found again below and mistaken for a new one.
        int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    pid_ = pid;

    const auto deadline = Clock::now() + options_.ready_timeout;
    httplib::Client client("127.0.0.1", port_);
    // Short limits keep a single probe from blocking for long, so the loop gets back to its exit
    // and deadline checks.
    client.set_connection_timeout(1);
    client.set_read_timeout(2);
    while (true) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has just reaped the child and the system may reuse its number, so stop()
            // must not signal it any more.
            pid_ = -1;
            std::string text = log();
            // The exit status alone does not tell a lost port from another failure, so the log
            // text decides: a bind error asks for a retry, anything else throws.
            if (text.find("couldn't bind") != std::string::npos ||
                text.find("Address already in use") != std::string::npos)
                return false;
            throw std::runtime_error("llama-server exited during start-up (" + describe(status) + "):\n" +
                                     tail(text, 30));
        }
        if (auto res = client.Get("/health"); res && res->status == 200) return true;
        if (Clock::now() >= deadline) {
            // With no grace, SIGKILL follows SIGTERM unless the child is already gone at the first
            // check. The child is reaped before the log is read for the message.
            stop(std::chrono::milliseconds(0));
            throw std::runtime_error("llama-server was not ready within " +
                                     std::to_string(options_.ready_timeout.count()) + " s:\n" + tail(log(), 30));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int LlamaServer::stop(std::chrono::milliseconds grace) {
    // Covers a child that was already reaped: a repeated call returns the status stored by the
    // first.
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (true) {
        pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        // A result of 0 means the child is still running, and an interrupted call is simply
        // repeated. Any other error means there is nothing left to wait for.
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this wait may block. Repeating it after an
            // interruption keeps the child from being left as a zombie.
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return status_;
}

}  // namespace quor_test::peers
