// quor-index-bench: imports and indexes a generated Markdown corpus under the data root of the
// environment (HOME, XDG_DATA_HOME) with the test kit's real embedder (its llama-server in
// embedding mode on a 768-dimension generated model, provisioned off the release stand-in), and
// prints documents per second, chunks per second and where the time went; asserts nothing. A
// run stores each batch while the next one is embedded: the writes done beside an embedding call
// are printed apart (they lie within the embedding calls' time), and "DB writes" counts only the
// writes the run waited for.
//
//   quor-index-bench [documents] [bytes per document] [layers] [rounds]
//
// Defaults: 200 documents of about 10,000 bytes (about 2 MB) per round, a one-layer embedder,
// 3 rounds. Each round generates its own corpus and measures it twice, alternating which goes
// first: quor importing and indexing it, and the same embedding server called directly (one
// libcurl handle, request bodies made before the clock runs) with the same batches that quor's
// chunker and batcher make of it. The embedding server is started by one call before the clock
// runs (its start-up is printed apart).
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "lib/dispatcher.hpp"
#include "peers/library.hpp"
#include "peers/llama_server.hpp"
#include "peers/release_stand_in.hpp"
#include "peers/stand_in.hpp"
#include "peers/tiny_models.hpp"
#include "ragstore/chunk/chunk.hpp"
#include "ragstore/embed/embed.hpp"
#include "ragstore/embed/embedder.hpp"
#include "ragstore/extract/extract.hpp"
#include "ragstore/files/files.hpp"
#include "ragstore/index/index.hpp"
#include "ragstore/pipeline/pipeline.hpp"
#include "support/test_support.hpp"
#include "workspaces/data_root.hpp"

namespace rix = quor_lib::ragstore::index;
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

namespace {

// The batches quor's run makes of the corpus, as request bodies for the embedding server.
std::vector<std::string> request_bodies(const std::vector<std::string>& texts, std::uint64_t& chunks) {
    std::vector<std::string> bodies;
    for (const std::string& text : texts) {
        const auto cut = quor_lib::ragstore::chunk::chunk_text(text);
        chunks += cut.size();
        for (const auto& batch : rix::embed_batches(cut)) {
            quor_lib::json::Json input = quor_lib::json::Json::array();
            for (std::size_t i : batch) input.push_back(cut[i].text);
            quor_lib::json::Json body = quor_lib::json::Json::object();
            body["input"] = std::move(input);
            body["model"] = emb::kServerModel;
            bodies.push_back(quor_lib::json::dump_compact(body));
        }
    }
    return bodies;
}

std::size_t keep_bytes(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Sends every body to the server on one handle; answers the seconds it took.
double direct_pass(std::uint16_t port, const std::vector<std::string>& bodies) {
    CURL* c = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string url = fmt::format("http://127.0.0.1:{}/v1/embeddings", port);
    std::string reply;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    const auto start = Clock::now();
    for (const std::string& body : bodies) {
        reply.clear();
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || status != 200) {
            std::fprintf(stderr, "direct request failed: %s (HTTP %ld)\n", curl_easy_strerror(rc), status);
            std::exit(1);
        }
    }
    const double took = secs(Clock::now() - start);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return took;
}

// One round's figures.
struct Round {
    double wall = 0, import = 0, extract = 0, chunk = 0, embed = 0, store = 0, store_hidden = 0, direct = 0;
    std::uint64_t chunks = 0, direct_chunks = 0;
    double other() const { return wall - import - extract - chunk - embed - store; }
};

void print_spread(const char* what, std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    std::printf("  %-44s min %8.2f  median %8.2f  max %8.2f %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
    const int docs = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::size_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000;
    const int layers = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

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
    std::filesystem::path model = tiny_embed_model();
    if (layers > 1) {
        // Several layers with the feed-forward width of a real 768-dimension embedder.
        EmbedModelOptions options;
        options.n_layer = static_cast<std::uint32_t>(layers);
        options.n_ff = 3072;
        options.name = fmt::format("bench-bert-{}-layers", layers);
        model = generated_dir() / fmt::format("bench-embed-{}-layers.gguf", layers);
        if (!std::filesystem::exists(model)) write_embed_model(model, options);
    }
    register_model(*root, model, embedder_entry());

    auto t0 = Clock::now();
    auto warm = emb::embed_texts(app, *root, {"warm up"});
    if (!warm.ok()) {
        std::fprintf(stderr, "embedder: %s\n", warm.error().to_string().c_str());
        return 1;
    }
    const double startup = secs(Clock::now() - t0);
    const auto port = app.state<emb::Embedder>().port();
    if (!port) {
        std::fprintf(stderr, "embedder: no server held\n");
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::vector<Round> results;
    std::size_t total_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        const std::filesystem::path corpus = std::filesystem::path(std::getenv("HOME")) / fmt::format("corpus-{}", r);
        std::filesystem::create_directories(corpus);
        std::mt19937 rng(7 + r);
        std::vector<std::string> texts;
        std::vector<std::string> paths;
        for (int i = 0; i < docs; ++i) {
            texts.push_back(document(rng, bytes, r * docs + i));
            total_bytes += texts.back().size();
            paths.push_back((corpus / fmt::format("doc-{:03}.md", i)).string());
            quor_test::write_text(paths.back(), texts.back());
        }
        Round round;
        const std::vector<std::string> bodies = request_bodies(texts, round.direct_chunks);

        auto through_quor = [&]() {
            rix::RunTimings timings;
            rix::IndexHooks hooks{emb::index_embedder(app, *root), &timings};
            Clock::duration import_time{};
            Clock::duration extract_time{};
            const auto start = Clock::now();
            for (const auto& p : paths) {
                auto a = Clock::now();
                auto sha = quor_lib::ragstore::files::add(app, *root, p);
                auto b = Clock::now();
                if (!sha.ok()) {
                    std::fprintf(stderr, "import %s: %s\n", p.c_str(), sha.error().to_string().c_str());
                    std::exit(1);
                }
                quor_lib::ragstore::extract::extract_imported(app, *root, *sha);
                auto c = Clock::now();
                auto st = rix::run_index(app, *root, *sha, hooks);
                if (!st.ok()) {
                    std::fprintf(stderr, "index %s: %s\n", p.c_str(), st.error().to_string().c_str());
                    std::exit(1);
                }
                import_time += b - a;
                extract_time += c - b;
            }
            round.wall = secs(Clock::now() - start);
            round.import = secs(import_time);
            round.extract = secs(extract_time);
            round.chunk = timings.chunk_us / 1e6;
            round.embed = timings.embed_us / 1e6;
            round.store = timings.store_us / 1e6;
            round.store_hidden = timings.store_hidden_us / 1e6;
            auto conn = rix::connect_index(*root);
            auto files = rix::list_files(*conn);
            round.chunks = 0;
            for (const auto& f : *files) round.chunks += f.chunk_count;
        };
        if (r % 2 == 0) {
            round.direct = direct_pass(*port, bodies);
            through_quor();
        } else {
            through_quor();
            round.direct = direct_pass(*port, bodies);
        }
        // The index holds every round's documents: this round's chunks are the new ones.
        for (const Round& earlier : results) round.chunks -= earlier.chunks;
        results.push_back(round);
        std::printf("round %d (%s first): quor %.1f chunks/s (%.2f s), direct %.1f chunks/s (%.2f s), load %s\n", r + 1,
                    r % 2 == 0 ? "direct" : "quor", round.chunks / round.wall, round.wall,
                    round.direct_chunks / round.direct, round.direct,
                    quor_test::read_text("/proc/loadavg").substr(0, 14).c_str());
        std::fflush(stdout);
    }
    emb::stop_embed_server(app);
    curl_global_cleanup();

    std::uint64_t chunks = 0;
    for (const Round& r : results) chunks += r.chunks;
    std::printf("corpus: %d rounds of %d Markdown documents, %.2f MB in all, %llu chunks; embedder of %d layer%s\n",
                rounds, docs, total_bytes / 1e6, static_cast<unsigned long long>(chunks), layers,
                layers == 1 ? "" : "s");
    std::printf("embedding server start-up (not counted): %.2f s\n", startup);
    auto each = [&](auto f) {
        std::vector<double> v;
        for (const Round& r : results) v.push_back(f(r));
        return v;
    };
    print_spread("quor: chunks/s", each([](const Round& r) { return r.chunks / r.wall; }), "");
    print_spread("direct to the embedding server: chunks/s",
                 each([](const Round& r) { return r.direct_chunks / r.direct; }), "");
    print_spread("quor / direct (chunks/s)",
                 each([](const Round& r) { return (r.chunks / r.wall) / (r.direct_chunks / r.direct); }), "");
    print_spread("quor: docs/s", each([&](const Round& r) { return docs / r.wall; }), "");
    std::printf(" share of quor's run (%% of its wall time):\n");
    auto pct = [&](const char* what, auto part) {
        print_spread(what, each([&](const Round& r) { return 100.0 * part(r) / r.wall; }), "%");
    };
    pct("import (copy, row)", [](const Round& r) { return r.import; });
    pct("extraction", [](const Round& r) { return r.extract; });
    pct("chunking", [](const Round& r) { return r.chunk; });
    pct("embedding calls", [](const Round& r) { return r.embed; });
    pct("  the server's own time (direct figure)", [](const Round& r) { return r.direct; });
    pct("  quor's HTTP and JSON (calls - direct)", [](const Round& r) { return r.embed - r.direct; });
    pct("DB writes (chunks+vectors) waited for", [](const Round& r) { return r.store; });
    pct("  DB writes under way beside an embedding call", [](const Round& r) { return r.store_hidden; });
    pct("other (status rows, events, tier detection)", [](const Round& r) { return r.other(); });
    return 0;
}
