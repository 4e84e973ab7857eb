// The pieces of the indexing pipeline and the entity graph that need no peer: batching, tiers,
// reply parsing, batch texts, the start-up repair of the index and the removal of a document's
// graph rows.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/dispatcher.hpp"
#include "ragstore/chunk/chunk.hpp"
#include "ragstore/files/files.hpp"
#include "ragstore/graph/graph.hpp"
#include "ragstore/index/index.hpp"
#include "ragstore/index/vectors.hpp"
#include "ragstore/pipeline/pipeline.hpp"
#include "support/test_support.hpp"

namespace {

using namespace quor_test;
namespace rix = quor_lib::ragstore::index;
namespace pipeline = quor_lib::ragstore::pipeline;
namespace graph = quor_lib::ragstore::graph;
namespace chunk = quor_lib::ragstore::chunk;

TEST(EmbedBatches, ChunksJoinABatchUpTo512EstimatedTokens) {
    struct Case {
        std::vector<std::uint32_t> tokens;
        std::vector<std::vector<std::size_t>> batches;
    } cases[] = {
        {{300, 300, 100}, {{0}, {1, 2}}}, {{600}, {{0}}}, {{100, 600, 100}, {{0}, {1}, {2}}},
        {{256, 256, 1}, {{0, 1}, {2}}},   {{}, {}},
    };
    for (const auto& k : cases) {
        std::vector<chunk::Chunk> chunks;
        for (auto t : k.tokens) chunks.push_back(chunk::Chunk{"t", "", std::nullopt, std::nullopt, 0, t});
        EXPECT_EQ(pipeline::embed_batches(chunks), k.batches) << ::testing::PrintToString(k.tokens);
    }
}

TEST(AutoTier, GraphNeedsUnifiedMemoryWithTwentyGigabytes) {
    struct Case {
        bool unified;
        std::uint64_t budget;
        rix::IndexTier tier;
    } cases[] = {
        {true, 20'000'000'000ull, rix::IndexTier::Graph},
        {true, 19'999'999'999ull, rix::IndexTier::Vector},
        {false, 80'000'000'000ull, rix::IndexTier::Vector},
        {true, 64'000'000'000ull, rix::IndexTier::Graph},
    };
    for (const auto& k : cases) {
        quor_lib::hardware::HardwareReport r;
        r.is_unified_memory = k.unified;
        r.gpu_memory_budget_bytes = k.budget;
        EXPECT_EQ(pipeline::tier_for_report(r), k.tier) << k.unified << " " << k.budget;
    }
}

TEST(GraphReply, FencesAndProseAroundTheObjectAreTolerated) {
    const graph::Extraction go{{{"Go", "tech"}}, {{"Go", "made by", "Google"}}};
    const std::string object =
        R"({"entities":[{"name":"Go","kind":"tech"}],"relations":[{"src":"Go","rel":"made by","dst":"Google"}]})";
    for (const std::string& reply : {object, "```json\n" + object + "\n```", "```\n" + object + "```",
                                     "  Here you are: " + object + " Hope it helps.\n"}) {
        auto x = graph::parse_graph_reply(reply);
        ASSERT_TRUE(x.ok()) << reply << ": " << x.error().to_string();
        EXPECT_EQ(*x, go) << reply;
    }
}

TEST(GraphReply, DefaultsAndRefusals) {
    struct Case {
        std::string reply;
        std::string outcome;  // the error's display text, or "" for a success
    } cases[] = {
        {R"({})", ""},
        {R"({"entities":[{"name":"A"}],"extra":1})", ""},
        {"no braces at all", "workspace error: graph json: no object in reply"},
        {"} backwards {", "workspace error: graph json: no object in reply"},
        {R"({"entities":[{"name":"A","kind":null}]})",
         "workspace error: graph json: invalid type: null, expected a string"},
        {R"({"entities":[{"kind":"x"}]})", "workspace error: graph json: missing field `name`"},
        {R"({"entities":[1]})",
         "workspace error: graph json: invalid type: integer `1`, expected struct ExtractedEntity"},
        {R"({"entities":[],"entities":[]})", "workspace error: graph json: duplicate field `entities`"},
    };
    for (const auto& k : cases) {
        auto x = graph::parse_graph_reply(k.reply);
        if (k.outcome.empty()) {
            EXPECT_TRUE(x.ok()) << k.reply;
            continue;
        }
        ASSERT_FALSE(x.ok()) << k.reply;
        // The reader adds the place it stopped at; the cause comes first.
        EXPECT_EQ(x.error().to_string().rfind(k.outcome, 0), 0u) << x.error().to_string();
    }
    auto missing_kind = graph::parse_graph_reply(R"({"entities":[{"name":"A"}]})");
    EXPECT_EQ(missing_kind->entities.at(0).kind, "");
}

TEST(GraphBatch, TextIsCutBeforeACharacterThatCrossesSixThousandBytes) {
    // 5999 bytes, then a 2-byte character across the limit.
    std::string a(5998, 'a');
    std::string text = graph::batch_text({a, "\u00e9b"});
    EXPECT_EQ(text, a + "\n");
    EXPECT_EQ(graph::batch_text({"x", "y"}), "x\ny\n");
    EXPECT_EQ(graph::batch_text({std::string(7000, 'z')}).size(), 6000u);
}

TEST(GraphNames, NamesAreTrimmedAndLowerCasedByUnicodeRules) {
    EXPECT_EQ(graph::normalise_name("  Ärger GmbH \n"), "ärger gmbh");
    EXPECT_EQ(graph::normalise_name("ΣΟΦΊΑ"), "σοφία");
}

// The index and the document folders of one data root, with the application around them.
struct IndexRepair : ::testing::Test {
    TempHome home;
    LogCapture logs;
    TestApp t;
    fs::path root = home.data_root();

    IndexRepair() { quor_lib::register_states(*t.app); }

    rix::Connection connect() { return std::move(rix::connect_index(root)).value(); }

    std::string import(const std::string& name, const std::string& text) {
        write_text(home.home() / name, text);
        auto sha = quor_lib::ragstore::files::add(t.handle, (home.home() / name).string());
        EXPECT_TRUE(sha.ok()) << sha.error().to_string();
        return *sha;
    }
};

TEST_F(IndexRepair, AfterAQuarantineEveryDocumentIsRegisteredAgainForIndexing) {
    const std::string a = import("a.md", "# A\n\nalpha");
    const std::string b = import("b.txt", "beta");
    {
        rix::Connection c = connect();
        for (int i = 0; i < 400; ++i) {
            ASSERT_TRUE(rix::insert_chunk(c, a, static_cast<std::uint32_t>(i), std::string(200, 'x'), "", 5,
                                          std::nullopt, std::nullopt)
                            .ok());
        }
    }
    // A damaged leaf page: the file opens, its integrity check fails.
    const fs::path db = root / "rag" / "index.db";
    {
        const auto size = fs::file_size(db);
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size - 4096));
        const std::string junk(4096, '\xA5');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // A folder that is not a document's, and one whose record is unreadable, are passed over.
    fs::create_directories(root / "files" / "notes");
    const std::string c_sha(64, 'c');
    fs::create_directories(root / "files" / c_sha);
    write_text(root / "files" / c_sha / "meta.json", "{broken");
    t.sink->clear();

    pipeline::check_index(t.handle);

    rix::Connection c = connect();
    auto files = rix::list_files(c);
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(files->size(), 2u);
    for (const auto& f : *files) {
        EXPECT_TRUE(f.sha256 == a || f.sha256 == b) << f.sha256;
        EXPECT_EQ(f.index_status, "imported");
        EXPECT_EQ(f.error, std::string(pipeline::kRebuiltNote));
        EXPECT_EQ(f.chunk_count, 0u);
    }
    auto fa = **rix::get_file(c, a);
    EXPECT_EQ(fa.name, "a.md");
    EXPECT_EQ(fa.mime, "text/markdown");
    EXPECT_EQ(fa.bytes, 10u);
    // The page is told at once.
    auto events = t.sink->named("rag://files");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload.size(), 2u);
}

TEST_F(IndexRepair, AnotherEmbeddingModelMarksTheIndexedDocumentsForReindexing) {
    const std::string a = import("a.md", "alpha");
    const std::string b = import("b.md", "beta");
    {
        rix::Connection c = connect();
        ASSERT_TRUE(rix::write_embed_model(c, "old-embedder").ok());
        ASSERT_TRUE(rix::set_tier_stats(nullptr, c, a, "vector", 3, 0, 1).ok());
        ASSERT_TRUE(rix::set_index_status(nullptr, c, a, "vector", std::nullopt).ok());
    }
    pipeline::check_index(t.handle);
    rix::Connection c = connect();
    EXPECT_EQ((**rix::get_file(c, a)).error,
              "embedded with old-embedder; the index now uses nomic-embed-text-v1.5 — re-index to search it");
    EXPECT_EQ((**rix::get_file(c, b)).error, std::nullopt);  // nothing of it was embedded
    EXPECT_EQ(
        logs.messages("rag").back(),
        "embed model changed (old-embedder -> nomic-embed-text-v1.5); vectors stale — reindex offered in Files view");
}

// Removing a document takes its mentions and edges, and the nodes nothing else mentions.
TEST_F(IndexRepair, RemovingADocumentDeletesItsGraphRows) {
    const std::string a = import("a.md", "alpha");
    const std::string b = import("b.md", "beta");
    {
        rix::Connection c = connect();
        auto ca = *rix::insert_chunk(c, a, 0, "a0", "", 5, std::nullopt, std::nullopt);
        auto cb = *rix::insert_chunk(c, b, 0, "b0", "", 5, std::nullopt, std::nullopt);
        ASSERT_TRUE(c.exec("INSERT INTO nodes(id, name, name_norm) VALUES (1, 'Shared', 'shared'), "
                           "(2, 'OnlyA', 'onlya'), (3, 'OnlyB', 'onlyb')")
                        .ok());
        ASSERT_TRUE(c.exec("INSERT INTO mentions VALUES (1, " + std::to_string(ca) + "), (2, " + std::to_string(ca) +
                           "), (1, " + std::to_string(cb) + "), (3, " + std::to_string(cb) + ")")
                        .ok());
        ASSERT_TRUE(c.exec("INSERT INTO edges(src, dst, relation, chunk_id) VALUES (2, 1, 'r', " + std::to_string(ca) +
                           "), (3, 1, 'r', " + std::to_string(cb) + ")")
                        .ok());
    }
    ASSERT_TRUE(quor_lib::ragstore::files::remove(t.handle, a).ok());
    rix::Connection c = connect();
    auto column = [&](const std::string& sql) {
        std::string out;
        auto s = c.prepare(sql);
        while (*s->step()) out += *s->text(0) + ";";
        return out;
    };
    EXPECT_EQ(column("SELECT name FROM nodes ORDER BY id"), "Shared;OnlyB;");
    EXPECT_EQ(column("SELECT node_id || '' FROM mentions ORDER BY node_id"), "1;3;");
    EXPECT_EQ(column("SELECT src || '>' || dst FROM edges"), "3>1;");
}

}  // namespace
