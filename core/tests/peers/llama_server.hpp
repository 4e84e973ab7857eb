// The real llama-server of the test kit and a process helper that runs it on loopback.
// The server is built once per machine by scripts/build-llama-server.sh into a cache folder
// outside the work tree; ctest runs that script first, as the test fixture "quor_llama_server"
// (a test that needs the server declares FIXTURES_REQUIRED quor_llama_server). When the build
// failed or never ran, the functions below throw, naming the reason: never a silent skip.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quor_test::peers {

// The cache folder: QUOR_TEST_LLAMA_SERVER_DIR when set, else the folder the build chose at
// configure time.
std::filesystem::path llama_server_dir();

// The executable. Throws std::runtime_error when it is missing, with the build log's last lines.
std::filesystem::path llama_server_binary();

// The runtime archive packed from the server: "llama-b9902/" holding llama-server and the
// libraries beside it (llama, ggml and its CPU backend module) in a .tar.gz.
struct RuntimeArchive {
    std::filesystem::path path;
    std::string sha256;  // 64 lowercase hexadecimal characters
};
RuntimeArchive runtime_archive();  // throws like llama_server_binary()

// The Vulkan build of the same server (scripts/build-llama-server.sh --vulkan, the fixture
// "quor_llama_server_vulkan"): its cache folder (QUOR_TEST_LLAMA_SERVER_VULKAN_DIR when set) and
// its runtime archive, the same files and the Vulkan backend module in
// llama-b9902-bin-ubuntu-vulkan-x64.tar.gz.
// The server lists Mesa's lavapipe as "Vulkan0" only when GGML_VK_VISIBLE_DEVICES=0 is in its
// environment (ggml passes over CPU-type devices otherwise).
std::filesystem::path llama_server_vulkan_dir();
RuntimeArchive vulkan_runtime_archive();  // throws like runtime_archive()

struct LlamaServerOptions {
    std::filesystem::path model;
    // Further arguments, such as {"--embedding", "--ctx-size", "4096"}.
    std::vector<std::string> args;
    int threads = 2;  // "--threads": several tests may run servers at once
    std::chrono::seconds ready_timeout{60};
};

// A llama-server child on 127.0.0.1 at a free port, its standard output and error captured in
// a log file. Start it from a thread that outlives it (the child is killed if that thread ends).
class LlamaServer {
public:
    // Starts the server and waits until GET /health answers 200. Throws std::runtime_error with
    // the server's log when it exits first or is not ready within the time limit (it is then
    // killed and reaped).
    explicit LlamaServer(LlamaServerOptions options);
    ~LlamaServer();  // stop()
    LlamaServer(const LlamaServer&) = delete;
    LlamaServer& operator=(const LlamaServer&) = delete;

    uint16_t port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:{port}"
    pid_t pid() const { return pid_; }
    std::string log() const;  // what the server wrote so far

    // Sends SIGTERM, waits up to `grace` for the exit, then sends SIGKILL; the child is always
    // reaped. Returns its wait status. Idempotent.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    bool launch();  // false when the port was taken under it
    LlamaServerOptions options_;
    std::filesystem::path work_dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int status_ = 0;
};

}  // namespace quor_test::peers
