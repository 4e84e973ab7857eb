// Provisions a runtime from one URL into a temporary folder and prints how it ended, the time
// it took and the process's peak resident memory (VmHWM). Driven by bench/runtime_download.sh,
// which serves hostile archives on loopback; asserts nothing.
//
//   quor-runtime-download-bench URL [SHA256]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "runtime/provision.hpp"

namespace {

// The "VmHWM:" line of /proc/self/status, in kB.
long peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string key;
    long kb = -1;
    while (in >> key) {
        if (key == "VmHWM:") {
            in >> kb;
            break;
        }
        std::getline(in, key);
    }
    return kb;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL [SHA256]\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/quor-runtime-download-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 2;
    const fs::path root = tmpl;
    const std::string sha = argc > 2 ? argv[2] : std::string(64, '0');
    const long before = peak_rss_kb();
    const auto start = std::chrono::steady_clock::now();
    auto r = quor_lib::runtime::provision_runtime_at(quor_lib::runtime::runtime_layout(root), {argv[1], sha}, {});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string outcome = r.ok() ? "ok" : r.error().to_string();
    if (outcome.size() > 160) outcome = outcome.substr(0, 160) + "…";
    std::printf("%.1f s, peak RSS %ld MB (at start %ld MB): %s\n", secs, peak_rss_kb() / 1024, before / 1024,
                outcome.c_str());
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
