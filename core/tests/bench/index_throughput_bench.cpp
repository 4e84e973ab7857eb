// quor-index-bench: imports and indexes a generated Markdown corpus under the data root of the
// environment (HOME, XDG_DATA_HOME) with the test kit's real embedder (its llama-server in
// embedding mode on the 768-dimension tiny model, provisioned off the release stand-in), and
// prints documents per second, chunks per second and where the time went; asserts nothing.
//
//   quor-index-bench [documents] [bytes per document]
//
// Defaults: 200 documents of about 10,000 bytes (about 2 MB). The embedding server is started
// by one call before the clock runs (its start-up is printed apart).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "peers/library.hpp"
#include "peers/llama_server.hpp"
#include "peers/release_stand_in.hpp"
#include "peers/stand_in.hpp"
#include "peers/tiny_models.hpp"
#include "ragstore/embed/embed.hpp"
#include "ragstore/embed/embedder.hpp"
#include "ragstore/extract/extract.hpp"
#include "ragstore/files/files.hpp"
#include "ragstore/index/index.hpp"
#include "ragstore/pipeline/pipeline.hpp"
#include "support/test_support.hpp"
#include "workspaces/data_root.hpp"

namespace rix = quor_lib::ragstore::index;
namespace pipeline = quor_lib::ragstore::pipeline;
namespace emb = quor_lib::ragstore::embed;
using namespace quor_test::peers;

namespace {

using Clock = std::chrono::steady_clock;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A Markdown document of about `bytes` bytes: headings over paragraphs of words.
std::string document(std::mt19937& rng, std::size_t bytes, int n) {
    static const char* words[] = {"index", "vector", "graph",  "model", "token", "chunk", "paper", "engine",
                                  "local", "search", "memory", "query", "store", "batch", "text",  "embed"};
    std::uniform_int_distribution<int> pick(0, 15);
    std::string out = fmt::format("# Document {}\n\n", n);
    int section = 0;
    while (out.size() < bytes) {
        out += fmt::format("## Section {}\n\n", ++section);
        for (int p = 0; p < 3 && out.size() < bytes; ++p) {
            for (int w = 0; w < 80; ++w) {
                out += words[pick(rng)];
                out += w % 12 == 11 ? ".\n" : " ";
            }
            out += "\n\n";
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int docs = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::size_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000;

    quor_test::TestApp t;
    quor_lib::register_states(*t.app);
    const quor_lib::AppHandle& app = t.handle;
    auto root = quor_lib::workspaces::data_root();
    if (!root.ok()) {
        std::fprintf(stderr, "no data root: %s\n", root.error().to_string().c_str());
        return 1;
    }
    ClosedPort no_ollama;
    RuntimeArchive archive = runtime_archive();
    ReleaseStandIn release{archive.path};
    PeerSettings settings;
    settings.release(release, archive.sha256).no_ollama(no_ollama);
    register_model(*root, tiny_embed_model(), embedder_entry());

    auto t0 = Clock::now();
    auto warm = emb::embed_texts(app, {"warm up"});
    if (!warm.ok()) {
        std::fprintf(stderr, "embedder: %s\n", warm.error().to_string().c_str());
        return 1;
    }
    const double startup = secs(Clock::now() - t0);

    const std::filesystem::path corpus = std::filesystem::path(std::getenv("HOME")) / "corpus";
    std::filesystem::create_directories(corpus);
    std::mt19937 rng(7);
    std::vector<std::string> paths;
    std::size_t total_bytes = 0;
    for (int i = 0; i < docs; ++i) {
        std::string text = document(rng, bytes, i);
        total_bytes += text.size();
        paths.push_back((corpus / fmt::format("doc-{:03}.md", i)).string());
        quor_test::write_text(paths.back(), text);
    }

    pipeline::RunTimings timings;
    pipeline::IndexHooks hooks{emb::index_embedder(app), &timings};
    Clock::duration import_time{};
    Clock::duration extract_time{};
    Clock::duration index_time{};
    std::uint64_t chunks = 0;
    const auto start = Clock::now();
    for (const auto& p : paths) {
        auto a = Clock::now();
        auto sha = quor_lib::ragstore::files::add(app, p);
        auto b = Clock::now();
        if (!sha.ok()) {
            std::fprintf(stderr, "import %s: %s\n", p.c_str(), sha.error().to_string().c_str());
            return 1;
        }
        quor_lib::ragstore::extract::extract_imported(app, *sha);
        auto c = Clock::now();
        auto st = pipeline::run_index(app, *sha, hooks);
        auto d = Clock::now();
        if (!st.ok()) {
            std::fprintf(stderr, "index %s: %s\n", p.c_str(), st.error().to_string().c_str());
            return 1;
        }
        auto conn = rix::connect_index(*root);
        chunks += (**rix::get_file(*conn, *sha)).chunk_count;
        import_time += b - a;
        extract_time += c - b;
        index_time += d - c;
    }
    const double wall = secs(Clock::now() - start);
    emb::stop_embed_server(app);

    const double chunk_s = timings.chunk_us / 1e6;
    const double embed_s = timings.embed_us / 1e6;
    const double store_s = timings.store_us / 1e6;
    const double other = wall - secs(import_time) - secs(extract_time) - chunk_s - embed_s - store_s;
    auto share = [&](double s) { return 100.0 * s / wall; };
    std::printf("corpus: %d Markdown documents, %.2f MB, %llu chunks\n", docs, total_bytes / 1e6,
                static_cast<unsigned long long>(chunks));
    std::printf("embedding server start-up (not counted): %.2f s\n", startup);
    std::printf("wall: %.2f s   %.1f docs/s   %.1f chunks/s\n", wall, docs / wall, chunks / wall);
    std::printf("  import (copy, row)   %7.2f s  %5.1f %%\n", secs(import_time), share(secs(import_time)));
    std::printf("  extraction           %7.2f s  %5.1f %%\n", secs(extract_time), share(secs(extract_time)));
    std::printf("  chunking             %7.2f s  %5.1f %%\n", chunk_s, share(chunk_s));
    std::printf("  embedding            %7.2f s  %5.1f %%\n", embed_s, share(embed_s));
    std::printf("  DB writes (chunks+vectors) %7.2f s  %5.1f %%\n", store_s, share(store_s));
    std::printf("  other (status rows, events, tier detection) %7.2f s  %5.1f %%\n", other, share(other));
    return 0;
}
