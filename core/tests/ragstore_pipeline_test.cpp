// The pieces of the indexing pipeline and the entity graph that need no peer: batching, tiers,
// reply parsing, batch texts, the start-up repair of the index and the removal of a document's
// graph rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>

#include "lib/dispatcher.hpp"
#include "ops/ops.hpp"
#include "ragstore/chunk/chunk.hpp"
#include "ragstore/files/files.hpp"
#include "ragstore/graph/graph.hpp"
#include "ragstore/index/index.hpp"
#include "ragstore/index/vectors.hpp"
#include "ragstore/pipeline/pipeline.hpp"
#include "support/test_support.hpp"
#include "workspaces/trash.hpp"

namespace {

using namespace quor_test;
namespace rix = quor_lib::ragstore::index;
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
        EXPECT_EQ(rix::embed_batches(chunks), k.batches) << ::testing::PrintToString(k.tokens);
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
        EXPECT_EQ(rix::tier_for_report(r), k.tier) << k.unified << " " << k.budget;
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
        auto sha = quor_lib::ragstore::files::add(t.handle, quor_test::resolved_root(), (home.home() / name).string());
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

    rix::check_index(t.handle, quor_test::resolved_root());

    rix::Connection c = connect();
    auto files = rix::list_files(c);
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(files->size(), 2u);
    for (const auto& f : *files) {
        EXPECT_TRUE(f.sha256 == a || f.sha256 == b) << f.sha256;
        EXPECT_EQ(f.index_status, "imported");
        EXPECT_EQ(f.error, std::string(rix::kRebuiltNote));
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
    rix::check_index(t.handle, quor_test::resolved_root());
    rix::Connection c = connect();
    EXPECT_EQ((**rix::get_file(c, a)).error,
              "embedded with old-embedder; the index now uses nomic-embed-text-v1.5 — re-index to search it");
    EXPECT_EQ((**rix::get_file(c, b)).error, std::nullopt);  // nothing of it was embedded
    EXPECT_EQ(
        logs.messages("rag").back(),
        "embed model changed (old-embedder -> nomic-embed-text-v1.5); vectors stale — reindex offered in Files view");
}

// A plain SQLite file at `path`, created by the statements, outside the index's own opening.
void write_foreign_db(const fs::path& path, const std::string& sql) {
    auto c = rix::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    ASSERT_TRUE(c->exec(sql).ok()) << sql;
}

// Whatever stands at "index.db" and cannot serve as the index is set aside whole, and the
// documents whose folders remain are registered again for indexing.
TEST_F(IndexRepair, AnIndexThatCannotBeOpenedOrMigratedIsSetAsideAndRebuilt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const std::vector<Case> cases = {
        {"not a database", [](const fs::path& db) { write_text(db, std::string(8192, 'x')); }},
        // Another program's file: its chunks table has no file_sha column to index.
        {"foreign chunks table",
         [](const fs::path& db) { write_foreign_db(db, "CREATE TABLE chunks(id INTEGER PRIMARY KEY, body TEXT)"); }},
        // A meta table without its key: the storage mode cannot be recorded.
        {"meta without a key",
         [](const fs::path& db) { write_foreign_db(db, "CREATE TABLE meta(key TEXT, value TEXT)"); }},
        // A storage mode that is not text.
        {"storage of another type",
         [](const fs::path& db) {
             write_foreign_db(db,
                              "CREATE TABLE meta(key TEXT PRIMARY KEY, value); "
                              "INSERT INTO meta VALUES ('storage', x'00ff')");
         }},
        {"a directory",
         [](const fs::path& db) {
             fs::create_directories(db);
             write_text(db / "inside.txt", "kept");
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempHome own;
        const fs::path data = own.data_root();
        const std::string a = [&] {
            write_text(own.home() / "a.md", "# A\n\nalpha");
            return *quor_lib::ragstore::files::add(t.handle, quor_test::resolved_root(),
                                                   (own.home() / "a.md").string());
        }();
        const fs::path db = data / "rag" / "index.db";
        fs::remove(db);
        fs::remove(data / "rag" / "index.db-wal");
        fs::remove(data / "rag" / "index.db-shm");
        k.damage(db);
        t.sink->clear();

        rix::check_index(t.handle, quor_test::resolved_root());

        auto c = rix::connect_index(data);
        ASSERT_TRUE(c.ok()) << c.error().to_string();
        auto files = rix::list_files(*c);
        ASSERT_TRUE(files.ok()) << files.error().to_string();
        ASSERT_EQ(files->size(), 1u);
        EXPECT_EQ((*files)[0].sha256, a);
        EXPECT_EQ((*files)[0].index_status, "imported");
        EXPECT_EQ((*files)[0].error, std::string(rix::kRebuiltNote));
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(data / "rag")) {
            if (e.path().filename().string().rfind("index.db.corrupt-", 0) == 0) aside.push_back(e.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        if (fs::is_directory(aside[0])) {
            EXPECT_EQ(read_text(aside[0] / "inside.txt"), "kept");
        }
        EXPECT_FALSE(t.sink->named("rag://files").empty());
    }
}

// A run that ended with its process leaves its document in a working state; the next start
// settles it unless the document's run is under way.
TEST_F(IndexRepair, DocumentsLeftInAWorkingStateAreSettledAtStartUp) {
    struct Case {
        const char* status;
        std::uint64_t chunks;
        const char* graph;
        bool running;
        const char* want_status;
        const char* want_graph;
        bool noted;
    };
    const std::vector<Case> cases = {
        {"extracted", 0, "none", false, "index_failed", "none", true},
        {"embedding", 0, "none", false, "index_failed", "none", true},
        {"enriching", 0, "none", false, "index_failed", "none", true},  // a first run's graph pass
        {"enriching", 12, "none", false, "vector", "pending", true},    // an upgrade of an indexed document
        {"embedding", 0, "none", true, "embedding", "none", false},     // its run is under way
        {"imported", 0, "none", false, "imported", "none", false},
        {"vector", 12, "pending", false, "vector", "pending", false},
        {"graph", 12, "done", false, "graph", "done", false},
        {"index_failed", 0, "none", false, "index_failed", "none", false},
        {"extract_failed", 0, "none", false, "extract_failed", "none", false},
    };
    std::vector<std::string> shas;
    {
        rix::Connection c = connect();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& k = cases[i];
            shas.push_back(import("d" + std::to_string(i) + ".txt", "document " + std::to_string(i)));
            ASSERT_TRUE(c.exec("UPDATE files SET index_status='" + std::string(k.status) + "', graph_status='" +
                               k.graph + "', total_chunks=" + std::to_string(k.chunks) + " WHERE sha256='" +
                               shas.back() + "'")
                            .ok());
            if (k.running) {
                ASSERT_TRUE(t.handle.state<quor_lib::ops::Ops>().begin(
                    t.handle, "idx:" + shas.back(), quor_lib::ops::OpKind::Index, "Indexing", true, std::nullopt));
            }
        }
    }
    t.sink->clear();
    rix::settle_interrupted_runs(t.handle, quor_test::resolved_root());

    rix::Connection c = connect();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(std::string(k.status) + (k.running ? " (running)" : "") + " chunks " + std::to_string(k.chunks));
        auto f = **rix::get_file(c, shas[i]);
        EXPECT_EQ(f.index_status, k.want_status);
        EXPECT_EQ(f.graph_status, k.want_graph);
        if (k.noted) {
            EXPECT_EQ(f.error, std::string(rix::kInterruptedNote));
        } else {
            EXPECT_EQ(f.error, std::nullopt);
        }
    }
    auto events = t.sink->named("rag://files");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload.size(), cases.size());
    auto rag = logs.messages("rag");
    EXPECT_NE(std::find(rag.begin(), rag.end(), "settled 4 documents whose indexing was interrupted"), rag.end());

    // Nothing is left to settle at the next start.
    t.sink->clear();
    rix::settle_interrupted_runs(t.handle, quor_test::resolved_root());
    EXPECT_TRUE(t.sink->named("rag://files").empty());
}

// The same document removed, imported again and removed within one second: the second trash
// entry takes a fresh name, and both keep the seconds the purge reads.
TEST_F(IndexRepair, RemovingTheSameDocumentAgainWithinASecondTakesAFreshTrashName) {
    const std::string a = import("a.txt", "alpha");
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Earlier removals of this second (and the next two, should the clock turn meanwhile).
    for (auto s = now; s <= now + 2; ++s) {
        fs::create_directories(root / ".trash" / ("file-" + a + "-" + std::to_string(s)));
    }
    auto first = quor_lib::ragstore::files::remove(t.handle, quor_test::resolved_root(), quor_lib::ids::Digest(a));
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(import("a.txt", "alpha"), a);
    auto second = quor_lib::ragstore::files::remove(t.handle, quor_test::resolved_root(), quor_lib::ids::Digest(a));
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    // Nothing left to remove: no error either.
    auto third = quor_lib::ragstore::files::remove(t.handle, quor_test::resolved_root(), quor_lib::ids::Digest(a));
    ASSERT_TRUE(third.ok()) << third.error().to_string();
    EXPECT_TRUE(third->empty());

    std::vector<std::string> moved;
    for (const auto& e : fs::directory_iterator(root / ".trash")) {
        if (fs::exists(e.path() / "meta.json")) moved.push_back(e.path().filename().string());
    }
    std::sort(moved.begin(), moved.end());
    ASSERT_EQ(moved.size(), 2u);
    for (const auto& name : moved) {
        EXPECT_EQ(name.rfind("file-" + a + ".", 0), 0u) << name;
        auto secs = quor_lib::workspaces::trash_entry_seconds(name);
        ASSERT_TRUE(secs) << name;
        EXPECT_GE(*secs, now);
    }
    EXPECT_NE(moved[0], moved[1]);
    EXPECT_FALSE(fs::exists(root / "files" / a));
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
    ASSERT_TRUE(quor_lib::ragstore::files::remove(t.handle, quor_test::resolved_root(), quor_lib::ids::Digest(a)).ok());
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
