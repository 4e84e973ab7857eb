// quor-retrieval-bench: times retrieval for a chat turn on a generated index under the data
// root of the environment (HOME, XDG_DATA_HOME) and prints the figures; asserts nothing.
//
//   quor-retrieval-bench vec0|blob [chunks] [documents] [queries] [whole-index queries]
//
// Builds "rag/index.db" afresh in the given storage mode: `documents` documents of equal
// size, `chunks` chunks in all, each with a random unit vector of 768 numbers and a text of
// about 400 characters. Then, for a workspace holding 1 % of the documents (every 100th) and
// for one holding them all, times over the same random unit queries:
//   retrieve       the whole turn without the embedding (the query vector is handed in):
//                  vector check, search restricted to the workspace, walk, graph, context;
//   restricted     the search alone as retrieval runs it (the 96 nearest of the workspace);
//   sqlite-vec filtered  (vec0 only) sqlite-vec's own search given the workspace's chunk ids
//                  as a filter, the path taken for a file sqlite-vec lays out otherwise;
//   sqlite-vec filtered  (vec0 only) sqlite-vec's own search given the workspace's chunk ids
//                  as a filter, the path taken for a file sqlite-vec lays out otherwise;
//   global+filter  the search as it used to run: the 96 nearest of the whole index, then the
//                  workspace's among them (how many survive is printed beside it);
// and sqlite-vec's own whole-index search (vec0 only): the bare KNN statement, no joins.
// Measurements that read the whole index (sqlite-vec's and the former search, and retrieval
// and the search alone for the workspace holding everything) use the smaller query count.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "ragstore/embed/embedder.hpp"
#include "ragstore/index/db.hpp"
#include "ragstore/index/documents.hpp"
#include "ragstore/index/vectors.hpp"
#include "ragstore/retrieve/retrieve.hpp"
#include "ragstore/vec_extension.hpp"
#include "shell/app.hpp"
#include "shell/log.hpp"
#include "workspaces/data_root.hpp"

namespace rix = quor_lib::ragstore::index;
namespace rr = quor_lib::ragstore::retrieve;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::vector<float> unit_vector(std::mt19937& rng) {
    std::normal_distribution<float> n(0.0F, 1.0F);
    std::vector<float> v(rix::kEmbeddingDims);
    float norm = 0;
    for (float& x : v) {
        x = n(rng);
        norm += x * x;
    }
    norm = std::sqrt(norm);
    for (float& x : v) x /= norm;
    return v;
}

std::string sha(int doc) { return fmt::format("{:064x}", doc); }

void die(const std::string& what, const quor_lib::QuorError& e) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), e.to_string().c_str());
    std::exit(1);
}

void check(const quor_lib::Status& st, const std::string& what) {
    if (!st.ok()) die(what, st.error());
}

// Times `run` once per query; prints p50 and p95, and the mean of what `run` answers when
// `counted` names it.
void timed(const char* what, int queries, const std::function<double(int)>& run, const char* counted = nullptr) {
    std::vector<double> ms;
    double total = 0;
    for (int i = 0; i < queries; ++i) {
        auto t0 = Clock::now();
        total += run(i);
        ms.push_back(ms_since(t0));
    }
    std::sort(ms.begin(), ms.end());
    double p50 = ms[ms.size() / 2];
    double p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    std::printf("  %-26s p50 %8.2f ms  p95 %8.2f ms  (%d queries)", what, p50, p95, queries);
    if (counted != nullptr) std::printf("  mean %s %.1f", counted, total / queries);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::string(argv[1]) != "vec0" && std::string(argv[1]) != "blob")) {
        std::fprintf(stderr, "usage: %s vec0|blob [chunks] [documents] [queries] [whole-index queries]\n", argv[0]);
        return 2;
    }
    bool blob = std::string(argv[1]) == "blob";
    int chunks = argc > 2 ? std::atoi(argv[2]) : 100000;
    int docs = argc > 3 ? std::atoi(argv[3]) : 1000;
    int queries = argc > 4 ? std::atoi(argv[4]) : 200;
    int whole_queries = argc > 5 ? std::atoi(argv[5]) : 50;
    int per_doc = chunks / docs;

    auto log_config = quor_lib::log::app_log_config();
    log_config.to_stdout = false;
    quor_lib::log::init(log_config);

    auto app = std::make_shared<quor_lib::shell::App>();
    app->states().manage(std::make_unique<quor_lib::ragstore::embed::Embedder>());
    quor_lib::AppHandle handle(app);

    auto root = quor_lib::workspaces::data_root();
    if (!root.ok()) die("data root", root.error());
    if (!quor_lib::ragstore::register_vec_extension() && !blob) {
        std::fprintf(stderr, "vec0.so not found beside the executable\n");
        return 1;
    }
    quor_lib::ragstore::hide_vec_extension_for_tests(blob);
    std::filesystem::remove_all(*root / "rag");
    auto opened = rix::connect_index(*root);
    quor_lib::ragstore::hide_vec_extension_for_tests(false);
    if (!opened.ok()) die("index", opened.error());
    rix::Connection conn = std::move(opened).value();
    // The same connection setting as retrieval's own connection.
    check(conn.exec("PRAGMA mmap_size = 2147418112"), "mmap");
    auto mode = rix::storage_mode(conn);
    std::printf("== %s mode: %d chunks of 768 numbers in %d documents\n", rix::storage_mode_text(*mode), per_doc * docs,
                docs);

    // The index: documents one after the other, as the indexing pipeline stores them.
    std::mt19937 rng(20);
    std::string filler;
    for (int i = 0; filler.size() < 400; ++i) filler += fmt::format("word{} ", i);
    auto t0 = Clock::now();
    check(conn.exec("BEGIN"), "begin");
    for (int d = 0; d < docs; ++d) {
        check(rix::upsert_file(conn, sha(d), fmt::format("doc{}.md", d), "text/markdown", 1000,
                               "2026-08-01T10:00:00+00:00"),
              "file");
        for (int s = 0; s < per_doc; ++s) {
            auto id = rix::insert_chunk(conn, sha(d), std::uint32_t(s), filler, "Part › Section", 100, std::nullopt,
                                        std::nullopt);
            if (!id.ok()) die("chunk", id.error());
            check(rix::insert_vector(conn, *id, unit_vector(rng)), "vector");
        }
    }
    check(conn.exec("COMMIT"), "commit");
    std::printf("  generated in %.1f s\n", ms_since(t0) / 1000);

    std::vector<std::vector<float>> qs;
    for (int i = 0; i < std::max(queries, whole_queries); ++i) qs.push_back(unit_vector(rng));

    struct Ws {
        const char* name;
        quor_lib::workspaces::Workspace w;
    };
    std::vector<Ws> spaces(2);
    spaces[0].name = "1 % of the documents";
    spaces[1].name = "all documents";
    for (int d = 0; d < docs; ++d) {
        if (d % 100 == 0) spaces[0].w.file_refs.push_back(sha(d));
        spaces[1].w.file_refs.push_back(sha(d));
    }

    if (!blob) {
        timed("sqlite-vec whole-index KNN", whole_queries, [&](int i) {
            auto q = rix::embedding_json(qs[i]);
            auto stmt = conn.prepare("SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ?1 AND k = 96");
            if (!stmt.ok()) die("knn", stmt.error());
            check(stmt->bind_text(1, *q), "bind");
            check(stmt->run(), "knn");
            return 0.0;
        });
    }

    for (Ws& ws : spaces) {
        std::printf(" workspace holding %s (%zu of %d)\n", ws.name, ws.w.file_refs.size(), docs);
        std::set<std::string> members(ws.w.file_refs.begin(), ws.w.file_refs.end());
        std::string refs = quor_lib::json::dump_compact(quor_lib::json::Json(ws.w.file_refs));
        int current = 0;
        rr::EmbedTexts embed =
            [&](const std::vector<std::string>&) -> quor_lib::Result<std::vector<std::vector<float>>> {
            return std::vector<std::vector<float>>{qs[current]};
        };
        timed(
            "retrieve", ws.w.file_refs.size() * 2 > std::size_t(docs) ? whole_queries : queries,
            [&](int i) {
                current = i;
                auto r = rr::retrieve(handle, ws.w, "query", embed);
                if (!r.ok()) die("retrieve", r.error());
                return *r ? double((*r)->sources.size()) : 0.0;
            },
            "sources");
        timed(
            "restricted search", ws.w.file_refs.size() * 2 > std::size_t(docs) ? whole_queries : queries,
            [&](int i) {
                auto hits = rix::knn_search_in(conn, qs[i], rr::kSearchK, refs);
                if (!hits.ok()) die("search", hits.error());
                return double(hits->size());
            },
            "workspace hits");
        if (!blob) {
            timed(
                "sqlite-vec filtered", whole_queries,
                [&](int i) {
                    auto q = rix::embedding_json(qs[i]);
                    auto stmt = conn.prepare(
                        "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ?1 AND k = 96 AND chunk_id IN "
                        "(SELECT id FROM chunks WHERE file_sha IN (SELECT value FROM json_each(?2)))");
                    if (!stmt.ok()) die("knn", stmt.error());
                    check(stmt->bind_text(1, *q), "bind");
                    check(stmt->bind_text(2, refs), "bind");
                    double n = 0;
                    while (*stmt->step()) ++n;
                    return n;
                },
                "workspace hits");
        }
        timed(
            "global k=96 then filter", whole_queries,
            [&](int i) {
                auto hits = rix::knn_search(conn, qs[i], rr::kSearchK);
                if (!hits.ok()) die("search", hits.error());
                return double(std::count_if(hits->begin(), hits->end(),
                                            [&](const rix::ChunkHit& h) { return members.count(h.file_sha) != 0; }));
            },
            "workspace hits");
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("  peak resident memory %.0f MiB\n", ru.ru_maxrss / 1024.0);
    return 0;
}
