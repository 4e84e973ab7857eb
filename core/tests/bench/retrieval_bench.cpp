// quor-retrieval-bench: times retrieval for a chat turn on a generated index under the data
// root of the environment (HOME, XDG_DATA_HOME) and prints the figures; asserts nothing.
//
//   quor-retrieval-bench vec0|blob [chunks] [documents] [queries] [whole-index queries]
//
// Builds "rag/index.db" afresh in the given storage mode: `documents` documents of equal
// size, `chunks` chunks in all, each with a random unit vector of 768 numbers and a text of
// about 400 characters. Then, for a workspace holding 1 % of the documents (every 100th) and
// for one holding them all, over the same random unit queries:
//   retrieve       the whole turn as the chat engine runs it, with nothing of the index open in
//                  the process beforehand (a turn opens its own connection), except that the query
//                  vector is handed in: the embedding server's time is not part of it;
//   sqlite-vec KNN (vec0 only) sqlite-vec's own whole-index search, the bare KNN statement
//                  without joins, on a connection opened for it (alternating with retrieve, one
//                  query each), and on one long-lived connection (before and after);
//   restricted search  the search alone as retrieval runs it, on a long-lived connection;
//   global+filter  the search as it used to run: the 96 nearest of the whole index, then the
//                  workspace's among them (how many survive is printed beside it).
// Every figure is min / median / max over its queries. It also checks that the restricted
// search answers exactly the 96 nearest of the workspace's chunks by brute force over the
// generated vectors (same chunks, same order, distances equal within 1e-5), and prints a digest
// of every retrieve answer (contexts and sources, scores to the bit) to compare builds by.
// Measurements that read the whole index use the smaller query count.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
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

struct Samples {
    std::vector<double> ms;
    double counted = 0;

    void add(double t) { ms.push_back(t); }
};

void print(const char* what, Samples s, const char* counted = nullptr) {
    std::sort(s.ms.begin(), s.ms.end());
    const std::size_t n = s.ms.size();
    std::printf("  %-30s min %8.2f  median %8.2f  max %8.2f ms  (%zu queries)", what, s.ms.front(), s.ms[n / 2],
                s.ms.back(), n);
    if (counted != nullptr) std::printf("  mean %s %.1f", counted, s.counted / double(n));
    std::printf("\n");
    std::fflush(stdout);
}

// Times `run` once per query.
void timed(const char* what, int queries, const std::function<double(int)>& run, const char* counted = nullptr) {
    Samples s;
    for (int i = 0; i < queries; ++i) {
        auto t0 = Clock::now();
        s.counted += run(i);
        s.add(ms_since(t0));
    }
    print(what, std::move(s), counted);
}

// FNV-1a over bytes, folded into a running digest.
void digest(std::uint64_t& h, const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
}
void digest(std::uint64_t& h, const std::string& s) {
    digest(h, s.data(), s.size());
    digest(h, "\0", 1);
}

void digest(std::uint64_t& h, const std::optional<rr::RetrievedContext>& r) {
    if (!r) return digest(h, "absent");
    digest(h, r->context);
    for (const auto& src : r->sources) {
        digest(h, src.doc_id);
        digest(h, src.doc_name);
        digest(h, &src.chunk_index, sizeof src.chunk_index);
        digest(h, &src.score, sizeof src.score);
        digest(h, src.excerpt);
        digest(h, src.file_name.value_or(""));
        std::int32_t pages[2] = {src.page_start.value_or(-7), src.page_end.value_or(-7)};
        digest(h, pages, sizeof pages);
    }
}

// Euclidean distance in 32-bit floats.
float l2(const std::vector<float>& a, const std::vector<float>& b) {
    float sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        float d = a[i] - b[i];
        sum += d * d;
    }
    return std::sqrt(sum);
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
    // The generating connection; closed before anything is timed.
    auto conn_holder = std::make_unique<rix::Connection>(std::move(opened).value());
    rix::Connection& conn = *conn_holder;
    auto mode = rix::storage_mode(conn);
    std::printf("== %s mode: %d chunks of 768 numbers in %d documents\n", rix::storage_mode_text(*mode), per_doc * docs,
                docs);

    // The index: documents one after the other, as the indexing pipeline stores them.
    std::mt19937 rng(20);
    std::string filler;
    for (int i = 0; filler.size() < 400; ++i) filler += fmt::format("word{} ", i);
    struct Stored {
        std::int64_t id;
        int doc;
        std::vector<float> v;
    };
    std::vector<Stored> stored;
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
            stored.push_back({*id, d, unit_vector(rng)});
            check(rix::insert_vector(conn, *id, stored.back().v), "vector");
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
        if (d % 100 == 0) spaces[0].w.file_refs.emplace_back(sha(d));
        spaces[1].w.file_refs.emplace_back(sha(d));
    }

    conn_holder.reset();

    // sqlite-vec's own whole-index search, the bare statement, on the given connection.
    auto sqlite_vec_knn = [&](rix::Connection& c, int i) {
        auto q = rix::embedding_json(qs[i]);
        auto stmt = c.prepare("SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ?1 AND k = 96");
        if (!stmt.ok()) die("knn", stmt.error());
        check(stmt->bind_text(1, *q), "bind");
        check(stmt->run(), "knn");
    };
    // sqlite-vec's connections, and the one the searches alone run on, get the mapping retrieval
    // has always set on its own.
    auto knn_connection = [&]() {
        auto c = rix::connect_index(*root);
        if (!c.ok()) die("index", c.error());
        check(c->exec("PRAGMA mmap_size = 2147418112"), "mmap");
        return std::move(c).value();
    };
    auto warm_knn = [&](const char* what) {
        auto c = knn_connection();
        sqlite_vec_knn(c, 0);  // the first one maps and reads the file
        timed(what, whole_queries, [&](int i) {
            sqlite_vec_knn(c, i);
            return 0.0;
        });
    };
    if (!blob) warm_knn("sqlite-vec KNN, one connection");

    for (Ws& ws : spaces) {
        const bool whole = ws.w.file_refs.size() * 2 > std::size_t(docs);
        const int n = whole ? whole_queries : queries;
        std::printf(" workspace holding %s (%zu of %d)\n", ws.name, ws.w.file_refs.size(), docs);
        std::set<std::string> members;
        quor_lib::json::Json ref_list = quor_lib::json::Json::array();
        for (const quor_lib::ids::Digest& r : ws.w.file_refs) {
            members.insert(r.key());
            ref_list.push_back(r.key());
        }
        std::set<int> member_docs;
        for (int d = 0; d < docs; ++d) {
            if (members.count(sha(d)) != 0) member_docs.insert(d);
        }
        std::string refs = quor_lib::json::dump_compact(ref_list);
        int current = 0;
        rr::EmbedTexts embed =
            [&](const std::vector<std::string>&) -> quor_lib::Result<std::vector<std::vector<float>>> {
            return std::vector<std::vector<float>>{qs[current]};
        };

        // A chat turn's retrieval, alternating with sqlite-vec's own search on a connection of its own.
        Samples turn, knn_fresh;
        std::uint64_t h = 14695981039346656037ULL;
        for (int i = 0; i < n; ++i) {
            current = i;
            auto t0 = Clock::now();
            auto r = rr::retrieve(handle, *root, ws.w, "query", embed);
            turn.add(ms_since(t0));
            if (!r.ok()) die("retrieve", r.error());
            turn.counted += *r ? double((*r)->sources.size()) : 0.0;
            digest(h, *r);
            if (!blob && whole) {
                auto t1 = Clock::now();
                auto c = knn_connection();
                sqlite_vec_knn(c, i);
                knn_fresh.add(ms_since(t1));
            }
        }
        print("retrieve (a chat turn)", turn, "sources");
        if (!knn_fresh.ms.empty()) print("sqlite-vec KNN, own connection", knn_fresh);
        std::printf("  retrieve answers digest %016llx\n", static_cast<unsigned long long>(h));

        rix::Connection conn_kept = knn_connection();
        rix::Connection* c = &conn_kept;
        int exact = 0;
        int checked = std::min(n, whole_queries);
        timed(
            "restricted search", n,
            [&](int i) {
                auto hits = rix::knn_search_in(*c, qs[i], rr::kSearchK, refs);
                if (!hits.ok()) die("search", hits.error());
                return double(hits->size());
            },
            "workspace hits");
        for (int i = 0; i < checked; ++i) {
            auto hits = rix::knn_search_in(*c, qs[i], rr::kSearchK, refs);
            if (!hits.ok()) die("search", hits.error());
            // Brute force over the generated vectors: L2 in vec0 mode, 1 - cosine in BLOB mode;
            // ties in chunk order.
            std::vector<std::pair<float, std::int64_t>> all;
            for (const Stored& st : stored) {
                if (member_docs.count(st.doc) == 0) continue;
                all.push_back({blob ? rix::cosine_distance(qs[i], st.v) : l2(qs[i], st.v), st.id});
            }
            std::sort(all.begin(), all.end());
            all.resize(std::min<std::size_t>(all.size(), rr::kSearchK));
            bool same = hits->size() == all.size();
            for (std::size_t j = 0; same && j < all.size(); ++j) {
                same = (*hits)[j].chunk_id == all[j].second && std::fabs((*hits)[j].distance - all[j].first) <= 1e-5F;
            }
            exact += same ? 1 : 0;
        }
        std::printf("  restricted search equals the brute-force top %u in %d of %d queries\n", rr::kSearchK, exact,
                    checked);
        timed(
            "global k=96 then filter", whole_queries,
            [&](int i) {
                auto hits = rix::knn_search(*c, qs[i], rr::kSearchK);
                if (!hits.ok()) die("search", hits.error());
                return double(std::count_if(hits->begin(), hits->end(),
                                            [&](const rix::ChunkHit& h) { return members.count(h.file_sha) != 0; }));
            },
            "workspace hits");
    }
    if (!blob) warm_knn("sqlite-vec KNN, one connection");
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("  peak resident memory %.0f MiB\n", ru.ru_maxrss / 1024.0);
    return 0;
}
