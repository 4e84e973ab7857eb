// Bench program (not a test): runs the text extraction of one document, as the index run does,
// and prints one line: the outcome, the characters extracted, the wall time in milliseconds and
// the process's peak resident memory in MiB. Driven by bench/extract_memory.sh.
//
//   quor-extract-bench FILE MIME
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ragstore/extract/extract.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE MIME\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path file = argv[1];
    const fs::path out_dir = fs::temp_directory_path() / ("quor-extract-bench-" + std::to_string(::getpid()));
    fs::create_directories(out_dir);
    const auto start = std::chrono::steady_clock::now();
    auto run = quor_lib::ragstore::extract::extract_document(out_dir, file, argv[2]);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::string outcome;
    std::uint64_t chars = 0;
    if (!run.ok()) {
        outcome = "error: " + run.error().to_string();
    } else {
        chars = run->outcome.chars;
        outcome = run->failure ? "failed: " + run->failure->to_string() : "ok";
    }
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::error_code ec;
    fs::remove_all(out_dir, ec);
    if (outcome.size() > 120) outcome = outcome.substr(0, 120) + "...";
    std::printf("%lld ms\t%.1f MiB\t%llu chars\t%s\n", static_cast<long long>(ms), double(ru.ru_maxrss) / 1024.0,
                static_cast<unsigned long long>(chars), outcome.c_str());
    return 0;
}
