// Retrieval for a chat turn on real index files under a temporary HOME, in both storage modes:
// the walk that merges neighbouring chunks and keeps at most 24, the 8000-byte context budget,
// scores, graph-added chunks, the search restricted to the workspace's documents, and the turns
// that get no excerpts. The query embedding is a fixed unit vector, so distances follow from
// the seeded vectors alone.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "ragstore/embed/embedder.hpp"
#include "ragstore/graph/expand.hpp"
#include "ragstore/index/db.hpp"
#include "ragstore/index/documents.hpp"
#include "ragstore/index/vectors.hpp"
#include "ragstore/retrieve/retrieve.hpp"
#include "ragstore/vec_extension.hpp"
#include "support/test_support.hpp"

namespace rix = quor_lib::ragstore::index;
namespace rr = quor_lib::ragstore::retrieve;
namespace graph = quor_lib::ragstore::graph;
using quor_lib::Result;
using quor_lib::ragstore::retrieve::Source;
using rix::Connection;
using namespace quor_test;

namespace {

constexpr int kDims = rix::kEmbeddingDims;

// The query of every turn: the first axis.
std::vector<float> query_vector() {
    std::vector<float> v(kDims, 0.0F);
    v[0] = 1.0F;
    return v;
}

// A unit vector at `rank` hundredths of a radian from the query, turned towards its own axis,
// so a lower rank is nearer in both modes (L2 and 1 - cosine grow together on unit vectors).
std::vector<float> at_rank(int rank, int axis) {
    std::vector<float> v(kDims, 0.0F);
    v[0] = std::cos(rank * 0.01F);
    v[1 + axis % (kDims - 1)] = std::sin(rank * 0.01F);
    return v;
}

std::string sha(int n) { return fmt::format("{:064x}", n); }

struct Chunk {
    int doc;
    std::uint32_t seq;
    std::string text;
    int rank;  // distance order; -1 stores no vector
    std::optional<std::uint32_t> page_start = std::nullopt;
    std::optional<std::uint32_t> page_end = std::nullopt;
    std::string heading = "";
};

enum class Mode { Vec0, Blob };
const char* mode_name(Mode m) { return m == Mode::Vec0 ? "vec0" : "blob"; }

struct Retrieval : ::testing::Test {
    TempHome home;
    TestApp t;
    LogCapture logs;
    fs::path root = home.data_root();
    int embed_calls = 0;
    rr::EmbedTexts embed = [this](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<float>>> {
        ++embed_calls;
        EXPECT_EQ(texts, std::vector<std::string>{"what is it?"});
        return std::vector<std::vector<float>>{query_vector()};
    };

    Retrieval() {
        t.app->states().manage(std::make_unique<quor_lib::ragstore::embed::Embedder>());
        EXPECT_TRUE(quor_lib::ragstore::register_vec_extension());
    }

    // A fresh index in the given mode; `seed` then fills it.
    Connection fresh(Mode mode) {
        fs::remove_all(root / "rag");
        quor_lib::ragstore::hide_vec_extension_for_tests(mode == Mode::Blob);
        auto c = rix::connect_index(root);
        quor_lib::ragstore::hide_vec_extension_for_tests(false);
        EXPECT_TRUE(c.ok()) << c.error().to_string();
        auto m = rix::storage_mode(*c);
        EXPECT_EQ(*m == rix::StorageMode::Vec0, mode == Mode::Vec0);
        return std::move(c).value();
    }

    // Stores the chunks (documents named "doc{n}.md"); answers their ids in order.
    std::vector<std::int64_t> seed(Connection& c, const std::vector<Chunk>& chunks) {
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const Chunk& k = chunks[i];
            EXPECT_TRUE(rix::upsert_file(c, sha(k.doc), fmt::format("doc{}.md", k.doc), "text/markdown", 1,
                                         "2026-08-01T10:00:00+00:00")
                            .ok());
            auto id = rix::insert_chunk(c, sha(k.doc), k.seq, k.text, k.heading, 1, k.page_start, k.page_end);
            EXPECT_TRUE(id.ok());
            if (k.rank >= 0) {
                EXPECT_TRUE(rix::insert_vector(c, *id, at_rank(k.rank, int(i))).ok());
            }
            ids.push_back(*id);
        }
        return ids;
    }

    quor_lib::workspaces::Workspace workspace(const std::vector<std::string>& refs) {
        quor_lib::workspaces::Workspace w;
        w.id = "w1";
        w.rag_on = true;
        for (const std::string& r : refs) w.file_refs.emplace_back(r);
        return w;
    }

    std::optional<rr::RetrievedContext> run(const quor_lib::workspaces::Workspace& w) {
        auto r = rr::retrieve(t.handle, quor_test::resolved_root(), w, "what is it?", embed);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        return r.ok() ? *r : std::nullopt;
    }
};

// (docName, chunkIndex) of each source.
std::vector<std::pair<std::string, std::int32_t>> cited(const rr::RetrievedContext& r) {
    std::vector<std::pair<std::string, std::int32_t>> out;
    for (const Source& s : r.sources) out.emplace_back(s.doc_name, s.chunk_index);
    return out;
}

}  // namespace

TEST_F(Retrieval, WalkMergesOnlyTheNextChunkOfTheLastKeptHit) {
    using Cited = std::vector<std::pair<std::string, std::int32_t>>;
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        Cited sources;
        std::string context;
    };
    const Case cases[] = {
        {"4, 5, 6 of one document: 5 joins 4, 6 stays apart",
         {{1, 4, "four", 1}, {1, 5, "five", 2}, {1, 6, "six", 3}},
         {{"doc1.md", 4}, {"doc1.md", 6}},
         "[source: doc1.md]\nfour\nfive\n\n[source: doc1.md]\nsix\n\n"},
        {"5 before 4: no merge",
         {{1, 5, "five", 1}, {1, 4, "four", 2}},
         {{"doc1.md", 5}, {"doc1.md", 4}},
         "[source: doc1.md]\nfive\n\n[source: doc1.md]\nfour\n\n"},
        {"A4, B9, A5: only the last kept hit is looked at",
         {{1, 4, "a4", 1}, {2, 9, "b9", 2}, {1, 5, "a5", 3}},
         {{"doc1.md", 4}, {"doc2.md", 9}, {"doc1.md", 5}},
         "[source: doc1.md]\na4\n\n[source: doc2.md]\nb9\n\n[source: doc1.md]\na5\n\n"},
        {"headings label the block",
         {{1, 0, "body", 1, std::nullopt, std::nullopt, "Intro › Scope"}},
         {{"doc1.md › Intro › Scope", 0}},
         "[source: doc1.md › Intro › Scope]\nbody\n\n"},
    };
    for (Mode mode : {Mode::Vec0, Mode::Blob}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(fmt::format("{} / {}", mode_name(mode), k.name));
            Connection c = fresh(mode);
            seed(c, k.chunks);
            auto r = run(workspace({sha(1), sha(2)}));
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(cited(*r), k.sources);
            EXPECT_EQ(r->context, k.context);
        }
    }
}

TEST_F(Retrieval, MergedHitKeepsTheNearerDistanceAndWidensItsPages) {
    struct Case {
        std::optional<std::uint32_t> s1, e1, s2, e2, start, end;
    };
    const Case cases[] = {
        {2, 3, std::nullopt, std::nullopt, 2, 3},
        {std::nullopt, std::nullopt, 4, 4, 4, 4},
        {5, 6, 3, 9, 3, 9},
    };
    for (Mode mode : {Mode::Vec0, Mode::Blob}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(mode_name(mode));
            Connection c = fresh(mode);
            // Seq 1 is the nearer hit and seq 2 follows it: one kept hit with seq 1's distance.
            seed(c, {{1, 1, "one", 1, k.s1, k.e1}, {1, 2, "two", 5, k.s2, k.e2}});
            auto hits = rix::knn_search_in(c, query_vector(), 2, "[\"" + sha(1) + "\"]");
            ASSERT_TRUE(hits.ok());
            auto r = run(workspace({sha(1)}));
            ASSERT_TRUE(r.has_value());
            ASSERT_EQ(r->sources.size(), 1u);
            const Source& s = r->sources[0];
            EXPECT_EQ(s.chunk_index, 1);
            EXPECT_EQ(s.excerpt, "one\ntwo");
            EXPECT_EQ(s.score, 1.0F / (1.0F + hits->at(0).distance));
            auto as_i32 = [](std::optional<std::uint32_t> p) {
                return p ? std::optional<std::int32_t>(std::int32_t(*p)) : std::nullopt;
            };
            EXPECT_EQ(s.page_start, as_i32(k.start));
            EXPECT_EQ(s.page_end, as_i32(k.end));
        }
    }
}

TEST_F(Retrieval, KeepsTheNearest24AndTheRestPlayNoPartInTheGraph) {
    for (Mode mode : {Mode::Vec0, Mode::Blob}) {
        SCOPED_TRACE(mode_name(mode));
        Connection c = fresh(mode);
        std::vector<Chunk> chunks;
        // 30 chunks, stored farthest first, with even seqs so none merges.
        for (int i = 29; i >= 0; --i) chunks.push_back({1, std::uint32_t(2 * i), fmt::format("c{}", i), i});
        chunks.push_back({1, 999, "reached only from the 25th", -1});
        auto ids = seed(c, chunks);
        // The 25th nearest (i = 24, stored at position 5) shares an entity with the last chunk.
        ASSERT_TRUE(c.exec(fmt::format("INSERT INTO nodes(id, name, name_norm) VALUES (1, 'x', 'x'), (2, 'y', 'y');"
                                       "INSERT INTO mentions VALUES (1, {0});"
                                       "INSERT INTO edges(src, dst, relation, chunk_id) VALUES (1, 2, 'r', {1});",
                                       ids[5], ids.back()))
                        .ok());
        auto r = run(workspace({sha(1)}));
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->sources.size(), 24u);
        for (int i = 0; i < 24; ++i) EXPECT_EQ(r->sources[i].chunk_index, 2 * i) << i;
    }
}

TEST_F(Retrieval, GraphRowsComeAfterTheHitsWithIndexMinusOneAndNoPages) {
    for (Mode mode : {Mode::Vec0, Mode::Blob}) {
        SCOPED_TRACE(mode_name(mode));
        Connection c = fresh(mode);
        auto ids = seed(c, {
                               {1, 0, "kept", 1, 3, 4},
                               {1, 7, "also kept", 10, 8, 8},
                               {1, 3, "related", -1, 5, 5, "H"},
                               {2, 0, "related, other workspace", -1},
                           });
        // Node 1 is mentioned by the first kept chunk; its edges point at the related chunk, at
        // the second kept chunk (already cited) and at a chunk of a document not attached.
        ASSERT_TRUE(c.exec(fmt::format("INSERT INTO nodes(id, name, name_norm) VALUES (1, 'x', 'x'), (2, 'y', 'y');"
                                       "INSERT INTO mentions VALUES (1, {0});"
                                       "INSERT INTO edges(src, dst, relation, chunk_id) VALUES "
                                       "(1, 2, 'r', {1}), (2, 1, 's', {2}), (1, 2, 't', {3});",
                                       ids[0], ids[2], ids[1], ids[3]))
                        .ok());
        auto r = run(workspace({sha(1)}));
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->sources.size(), 3u);
        EXPECT_EQ(cited(*r), (std::vector<std::pair<std::string, std::int32_t>>{
                                 {"doc1.md", 0}, {"doc1.md", 7}, {"doc1.md › H", -1}}));
        const Source& g = r->sources[2];
        EXPECT_EQ(g.doc_id, sha(1));
        EXPECT_EQ(g.score, 1.0F / 1.1F);
        EXPECT_EQ(g.page_start, std::nullopt);
        EXPECT_EQ(g.page_end, std::nullopt);
        EXPECT_EQ(g.excerpt, "related");
        EXPECT_EQ(g.file_name, "doc1.md");
        EXPECT_EQ(r->sources[0].page_start, 3);
        EXPECT_EQ(r->sources[0].page_end, 4);
        EXPECT_TRUE(r->context.ends_with("[source: doc1.md › H]\nrelated\n\n"));
    }
}

TEST_F(Retrieval, ScoreIsOneOverOnePlusTheSearchDistance) {
    for (Mode mode : {Mode::Vec0, Mode::Blob}) {
        SCOPED_TRACE(mode_name(mode));
        Connection c = fresh(mode);
        seed(c, {{1, 0, "same direction", 0}});
        // A vector pointing away from the query: L2 2.0 in vec0, 1 - cos = 2.0 in BLOB.
        std::vector<float> away(kDims, 0.0F);
        away[0] = -1.0F;
        auto opposite = rix::insert_chunk(c, sha(1), 5, "opposite", "", 1, std::nullopt, std::nullopt);
        ASSERT_TRUE(rix::insert_vector(c, *opposite, away).ok());
        auto r = run(workspace({sha(1)}));
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->sources.size(), 2u);
        EXPECT_EQ(r->sources[0].score, 1.0F);
        EXPECT_EQ(r->sources[1].score, 1.0F / 3.0F);
        EXPECT_EQ(r->sources[1].excerpt, "opposite");
    }
}

TEST_F(Retrieval, ContextStopsAtTheByteBudgetAndCutsByCharacters) {
    // Two-byte characters: a cut by characters carries twice as many bytes.
    std::string long_text;
    for (int i = 0; i < 9000; ++i) long_text += "é";
    for (Mode mode : {Mode::Vec0, Mode::Blob}) {
        SCOPED_TRACE(mode_name(mode));
        Connection c = fresh(mode);
        seed(c, {{1, 0, long_text, 1}, {1, 9, "never cited", 2}});
        auto r = run(workspace({sha(1)}));
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->sources.size(), 1u);
        std::string cut;
        for (int i = 0; i < 8000; ++i) cut += "é";
        EXPECT_EQ(r->context, "[source: doc1.md]\n" + cut + "\n\n");
        EXPECT_EQ(r->sources[0].excerpt, long_text.substr(0, 480));
    }

    // 7990 bytes already built: a 50-character chunk gives its first 10 characters, and the
    // context, now past 8000 bytes, takes no further block.
    std::string context(7990, 'x');
    std::vector<Source> sources;
    std::set<std::int64_t> used;
    rr::push_source(context, sources, used, sha(1), "n.md", "", 0.0F, 1, 0, std::string(40, 'a') + "bbbbbbbbbb", 2, 2);
    rr::push_source(context, sources, used, sha(1), "n.md", "", 0.0F, 2, 1, "more", std::nullopt, std::nullopt);
    EXPECT_EQ(context, std::string(7990, 'x') + "[source: n.md]\n" + std::string(10, 'a') + "\n\n");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].excerpt, std::string(40, 'a') + "bbbbbbbbbb");
    // An id already used adds nothing, whatever the room left.
    context.clear();
    rr::push_source(context, sources, used, sha(1), "n.md", "", 0.0F, 1, 0, "again", std::nullopt, std::nullopt);
    EXPECT_EQ(context, "");
}

TEST_F(Retrieval, SmallWorkspaceOfABigIndexStillGetsItsExcerpts) {
    for (Mode mode : {Mode::Vec0, Mode::Blob}) {
        SCOPED_TRACE(mode_name(mode));
        Connection c = fresh(mode);
        // 200 chunks of 20 other documents, every one nearer the query than the workspace's.
        std::vector<Chunk> chunks;
        for (int i = 0; i < 200; ++i) chunks.push_back({10 + i % 20, std::uint32_t(i), "other", i % 50});
        chunks.push_back({1, 0, "mine, far", 300});
        chunks.push_back({1, 4, "mine, farther", 310});
        seed(c, chunks);
        auto global = rix::knn_search(c, query_vector(), rr::kSearchK);
        ASSERT_TRUE(global.ok());
        for (const auto& h : *global) ASSERT_NE(h.file_sha, sha(1));

        // The reference is written in capitals; the document is stored under its lower-case sha.
        std::string upper = sha(1);
        for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        auto r = run(workspace({upper}));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(cited(*r), (std::vector<std::pair<std::string, std::int32_t>>{{"doc1.md", 0}, {"doc1.md", 4}}));
        EXPECT_EQ(r->sources[0].doc_id, sha(1));
    }
}

TEST_F(Retrieval, Vec0WorkspaceSearchAgreesWithSqliteVecsFilteredSearch) {
    Connection c = fresh(Mode::Vec0);
    std::vector<Chunk> chunks;
    // Distinct ranks among the workspace's chunks (document 1 even, document 2 odd), so the
    // order is strict.
    // Document 3, outside the workspace, is the larger part of the index.
    for (int d = 1; d <= 3; ++d) {
        int n = d == 3 ? 200 : 40;
        for (int i = 0; i < n; ++i) chunks.push_back({d, std::uint32_t(i), "t", 2 * ((i * 37) % n) + (d == 3)});
    }
    seed(c, chunks);
    // Document 2 indexed again: its old slots are freed and new ones taken.
    ASSERT_TRUE(rix::delete_file_chunks(c, sha(2)).ok());
    std::vector<Chunk> again;
    for (int i = 0; i < 30; ++i) again.push_back({2, std::uint32_t(i), "u", 2 * ((i * 13) % 30) + 1});
    seed(c, again);

    auto agree = [&](const std::vector<int>& docs) {
        std::string refs;
        for (int d : docs) refs += (refs.empty() ? "[\"" : ",\"") + sha(d) + "\"";
        refs += "]";
        SCOPED_TRACE(refs);
        auto mine = rix::knn_search_in(c, query_vector(), 50, refs);
        ASSERT_TRUE(mine.ok()) << mine.error().to_string();
        auto json = rix::embedding_json(query_vector());
        auto stmt = c.prepare(
            "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ?1 AND k = 50 AND chunk_id IN "
            "(SELECT id FROM chunks WHERE file_sha IN (SELECT value FROM json_each(?2))) ORDER BY distance");
        ASSERT_TRUE(stmt.ok());
        ASSERT_TRUE(stmt->bind_text(1, *json).ok());
        ASSERT_TRUE(stmt->bind_text(2, refs).ok());
        std::vector<std::pair<std::int64_t, double>> theirs;
        while (*stmt->step()) theirs.emplace_back(*stmt->int64(0), *stmt->real(1));
        ASSERT_EQ(mine->size(), theirs.size());
        for (std::size_t i = 0; i < theirs.size(); ++i) {
            EXPECT_NEAR(mine->at(i).distance, theirs[i].second, 1e-5) << i;
            EXPECT_EQ(mine->at(i).chunk_id, theirs[i].first) << i;
            EXPECT_NE(refs.find(mine->at(i).file_sha), std::string::npos);
        }
    };
    // Few of the index's vectors, more than a third of them, and all of them.
    for (const std::vector<int>& docs : {std::vector<int>{1, 2}, {1, 3}, {1, 2, 3}}) agree(docs);

    // A vector whose chunk is gone (an interrupted write of an older build) nearest of all: the
    // search over every document still answers the 50 nearest chunks.
    ASSERT_TRUE(rix::insert_vector(c, 999999, query_vector()).ok());
    agree({1, 2, 3});
}

TEST_F(Retrieval, TurnsWithoutExcerpts) {
    Connection c = fresh(Mode::Vec0);
    seed(c, {{1, 0, "indexed", 1}, {2, 0, "imported, no vector", -1}});

    // Off, or nothing attached: neither the index nor the embedding is asked.
    auto off = workspace({sha(1)});
    off.rag_on = false;
    fs::remove_all(root / "rag");
    EXPECT_EQ(run(off), std::nullopt);
    EXPECT_EQ(run(workspace({})), std::nullopt);
    EXPECT_FALSE(fs::exists(root / "rag"));
    EXPECT_EQ(embed_calls, 0);

    c = fresh(Mode::Vec0);
    seed(c, {{1, 0, "indexed", 1}, {2, 0, "imported, no vector", -1}});
    // Documents without vectors: the embedding is not asked.
    EXPECT_EQ(run(workspace({sha(2), sha(3)})), std::nullopt);
    EXPECT_EQ(embed_calls, 0);

    // A failing or empty embedding: no excerpts, the turn goes on; the failure is warned.
    embed = [](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
        return quor_lib::QuorError::workspace("embedding model missing");
    };
    EXPECT_EQ(run(workspace({sha(1)})), std::nullopt);
    EXPECT_THAT(logs.messages("rag"),
                ::testing::Contains("retrieval unavailable: workspace error: embedding model missing"));
    embed = [](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
        return std::vector<std::vector<float>>{};
    };
    EXPECT_EQ(run(workspace({sha(1)})), std::nullopt);
}

TEST_F(Retrieval, ExpansionPicksTheEightChunksWithMostEdgesToTheSeedsEntities) {
    Connection c = fresh(Mode::Blob);
    std::vector<Chunk> chunks;
    for (int i = 0; i < 12; ++i) chunks.push_back({1 + i % 2, std::uint32_t(i), fmt::format("c{}", i), -1});
    auto ids = seed(c, chunks);
    // Seed ids[0] mentions node 1. Chunk ids[1 + j] has j + 1 edges touching node 1 (j = 0..10);
    // ids[11] also has an edge but is a seed too.
    std::string sql = "INSERT INTO nodes(id, name, name_norm) VALUES (1, 'a', 'a'), (2, 'b', 'b');";
    sql += fmt::format("INSERT INTO mentions VALUES (1, {});", ids[0]);
    for (int j = 0; j < 11; ++j) {
        for (int e = 0; e <= j; ++e) {
            sql += fmt::format("INSERT INTO edges(src, dst, relation, chunk_id) VALUES ({}, {}, 'r{}', {});",
                               e % 2 ? 2 : 1, e % 2 ? 1 : 2, e, ids[1 + j]);
        }
    }
    ASSERT_TRUE(c.exec(sql).ok());
    std::set<std::string> ws{sha(1), sha(2)};
    auto rows = graph::expand_with_graph(c, ws, {ids[0], ids[11]});
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    std::set<std::int64_t> got;
    for (const auto& r : *rows) got.insert(r.chunk_id);
    // The heaviest eight that are not seeds: ids[3] to ids[10] (ids[11] is a seed).
    EXPECT_EQ(got, (std::set<std::int64_t>{ids[3], ids[4], ids[5], ids[6], ids[7], ids[8], ids[9], ids[10]}));

    // Only document 1 attached: the related chunks of document 2 drop out.
    rows = graph::expand_with_graph(c, {sha(1)}, {ids[0], ids[11]});
    ASSERT_TRUE(rows.ok());
    for (const auto& r : *rows) {
        EXPECT_EQ(r.file_sha, sha(1));
        EXPECT_EQ(r.file_name, "doc1.md");
    }
    EXPECT_EQ(rows->size(), 4u);
    // No seeds, or seeds without mentions: nothing.
    EXPECT_TRUE(graph::expand_with_graph(c, ws, {})->empty());
    EXPECT_TRUE(graph::expand_with_graph(c, ws, {ids[5]})->empty());
}
