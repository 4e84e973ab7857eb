// The pieces of the indexing pipeline and the entity graph that need no peer: batching, tiers,
// reply parsing, batch texts, the start-up repair of the index and the removal of a document's
// graph rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "lib/dispatcher.hpp"
#include "ops/ops.hpp"
#include "ragstore/chunk/chunk.hpp"
#include "ragstore/extract/extract.hpp"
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

    rix::IndexedFile row(const std::string& sha) {
        rix::Connection c = connect();
        return **rix::get_file(c, sha);
    }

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
    // Nor is one whose record is past the document store's limit for it, however well-formed.
    const std::string d_sha(64, 'd');
    fs::create_directories(root / "files" / d_sha);
    write_text(root / "files" / d_sha / "meta.json",
               R"({"name":"big.txt","mime":"text/plain","size":1,"pad":")" +
                   std::string(quor_lib::ragstore::files::kMaxMetaFileBytes, ' ') + R"("})");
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
    const auto warnings = logs.messages("rag");
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& m) {
        return m.starts_with("document " + d_sha + " not registered again") &&
               m.find("file is larger than 1048576 bytes") != std::string::npos;
    }));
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

// A run reads the extracted text in pieces and stores its chunks batch by batch. A document of
// many batches, read in pieces of every size down to one byte (so that lines, chunks, separators
// and multi-byte characters run across the pieces' ends), is stored exactly as the whole text
// cuts it: the same chunks in the same order, each with the vector its own text was given, sent
// in the batches embed_batches makes of them.
struct StreamedRun : IndexRepair {
    // Every rule of the chunker over many batches: headings, page markers, row-group separators
    // (also inside a line), carriage returns before line feeds and alone, blank lines, multi-byte
    // characters, runs of lines the limit cuts, lines longer than the limit (cut inside) and a
    // last line without a line feed.
    static std::string varied_document() {
        std::string out;
        for (int s = 0; s < 10; ++s) {
            out += "# Part " + std::to_string(s) + "\n";
            out += "__QUOR_PAGE_" + std::to_string(s + 1) + "__\n";
            for (int l = 0; l < 45; ++l) {
                out += "Line " + std::to_string(l) + " of part " + std::to_string(s) +
                       ": na\u00efve caf\u00e9 \u2014 \U0001F600 text, with some more words.";
                if (l % 7 == 3) out += "\r";
                out += "\n";
                if (l % 13 == 5) out += "\n";
                if (l % 17 == 9) out += "cell a,cell b__QUOR_CSV_ROWGROUP__header,row\n";
                if (l % 19 == 2) out += "ab\n";  // a line too short for a good chunk
            }
            out += "## Long\n" + std::string(3000 + s, 'y') + "\n   \n";
            out += "## Old export\r";
            for (int l = 0; l < 30; ++l) {
                out += "A line ended by a carriage return alone, number " + std::to_string(l) + "\r";
            }
            for (int w = 0; w < 500 + s; ++w) out += "w\u00f6rd" + std::to_string(w) + (w % 9 ? " " : "");
            out += "\r\r";
        }
        return out + "tail without a line feed";
    }

    // A vector that only this text gets.
    static std::vector<float> vector_of(const std::string& text) {
        std::vector<float> v(768, 0.0f);
        const std::size_t h = std::hash<std::string>{}(text);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((h >> (i % 48)) & 0xFFFF) / 65536.0f;
        v[0] = static_cast<float>(text.size());
        return v;
    }

    // Embeds as vector_of does, recording each call's texts; `fault(n)` after the n-th call may
    // cancel the run or answer an error instead.
    rix::IndexHooks hooks(std::size_t piece, std::vector<std::vector<std::string>>& calls,
                          std::function<std::optional<quor_lib::QuorError>(int)> fault = nullptr) {
        rix::IndexHooks h;
        h.embed = [&calls,
                   fault](const std::vector<std::string>& texts) -> quor_lib::Result<std::vector<std::vector<float>>> {
            calls.push_back(texts);
            if (fault) {
                if (auto e = fault(static_cast<int>(calls.size()))) return *e;
            }
            std::vector<std::vector<float>> out;
            for (const auto& t : texts) out.push_back(vector_of(t));
            return out;
        };
        h.read_piece = piece;
        return h;
    }

    // The document's stored chunks in seq order, each with the bytes of its stored vector.
    std::vector<std::pair<chunk::Chunk, std::string>> stored(const std::string& sha) {
        rix::Connection c = connect();
        auto mode = c.prepare("SELECT name FROM sqlite_master WHERE name IN ('vec_blob','vec_chunks')");
        EXPECT_TRUE(*mode->step());
        const std::string table = *mode->text(0);
        auto s = c.prepare(
            "SELECT c.seq, c.text, c.heading_path, c.token_est, c.page_start, c.page_end, v.embedding "
            "FROM chunks c LEFT JOIN " +
            table + " v ON v.chunk_id = c.id WHERE c.file_sha=?1 ORDER BY c.id");
        EXPECT_TRUE(s->bind_text(1, sha).ok());
        std::vector<std::pair<chunk::Chunk, std::string>> out;
        while (*s->step()) {
            chunk::Chunk ch;
            ch.seq = *s->uint32(0);
            ch.text = *s->text(1);
            ch.heading_path = *s->text(2);
            ch.token_est = *s->uint32(3);
            ch.page_start = *s->opt_uint32(4);
            ch.page_end = *s->opt_uint32(5);
            auto blob = s->blob(6);
            out.emplace_back(std::move(ch), blob.ok() ? *blob : std::string());
        }
        return out;
    }

    // What the whole text gives: its chunks with their vectors' bytes, and its batches' texts.
    struct Expected {
        std::vector<std::pair<chunk::Chunk, std::string>> rows;
        std::vector<std::vector<std::string>> calls;
    };
    static Expected expected(const std::string& text) {
        Expected e;
        const auto chunks = chunk::chunk_text(text);
        for (const auto& ch : chunks) {
            const auto v = vector_of(ch.text);
            e.rows.emplace_back(ch, std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
        }
        for (const auto& batch : rix::embed_batches(chunks)) {
            e.calls.emplace_back();
            for (std::size_t i : batch) e.calls.back().push_back(chunks[i].text);
        }
        return e;
    }
    // expected() of the document's extracted text, extracting it first.
    Expected extracted(const std::string& sha) {
        quor_lib::ragstore::extract::extract_imported(t.handle, quor_test::resolved_root(), sha);
        const std::string text = read_text(root / "files" / sha / "extracted.txt");
        EXPECT_NE(text.find("__QUOR_CSV_ROWGROUP__"), std::string::npos);
        EXPECT_NE(text.find("\r\n"), std::string::npos);
        return expected(text);
    }
};

TEST_F(StreamedRun, ADocumentReadInPiecesIsStoredAsTheWholeTextCutsIt) {
    const std::string sha = import("varied.md", varied_document());
    const Expected want = extracted(sha);
    ASSERT_GT(want.calls.size(), 20u);
    ASSERT_GT(want.rows.size(), want.calls.size());  // some batches hold several chunks
    // The long lines were cut inside: no chunk holds more than the limit and one line of it.
    ASSERT_TRUE(std::all_of(want.rows.begin(), want.rows.end(), [](const auto& r) {
        return quor_lib::text::char_count(r.first.text) <= 2 * chunk::kChunkLimit;
    }));

    for (std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{1401}, std::size_t{4096}, rix::kTextPiece}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
        std::vector<std::vector<std::string>> calls;
        auto st = rix::run_index(t.handle, quor_test::resolved_root(), sha, hooks(piece, calls));
        ASSERT_TRUE(st.ok()) << st.error().to_string();
        EXPECT_EQ(calls, want.calls);
        const auto rows = stored(sha);
        ASSERT_EQ(rows.size(), want.rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].first, want.rows[i].first) << "chunk " << i;
            EXPECT_EQ(rows[i].second, want.rows[i].second) << "vector of chunk " << i;
        }
        auto f = row(sha);
        EXPECT_EQ(f.index_status, "vector");
        EXPECT_EQ(f.chunk_count, want.rows.size());
    }
}

// A run that stops midway (cancelled, or its embedding call failing) leaves the chunks of the
// batches it stored, exactly the first ones of the whole text with their vectors, and the row
// in the state of an interrupted run; the next run stores them all.
TEST_F(StreamedRun, ARunStoppedMidwayKeepsExactlyTheBatchesBeforeIt) {
    const std::string sha = import("varied.md", varied_document());
    const Expected want = extracted(sha);
    struct Case {
        const char* what;
        int at;       // the call after which the run stops
        bool cancel;  // else that call fails
        int batches;  // batches stored
        const char* status;
        const char* error;
    };
    for (const Case& k :
         {Case{"cancelled after the first call", 1, true, 1, "imported", "cancelled"},
          Case{"cancelled after the ninth call", 9, true, 9, "imported", "cancelled"},
          Case{"the seventh call fails", 7, false, 6, "index_failed", "workspace error: embedder went away"}}) {
        SCOPED_TRACE(k.what);
        std::vector<std::vector<std::string>> calls;
        auto st = rix::run_index(t.handle, quor_test::resolved_root(), sha,
                                 hooks(100, calls, [&](int n) -> std::optional<quor_lib::QuorError> {
                                     if (n != k.at) return std::nullopt;
                                     if (!k.cancel) return quor_lib::QuorError::workspace("embedder went away");
                                     t.handle.state<quor_lib::ops::Ops>().cancel("idx:" + sha);
                                     return std::nullopt;
                                 }));
        EXPECT_EQ(st.ok(), k.cancel) << (st.ok() ? "" : st.error().to_string());
        EXPECT_EQ(calls.size(), static_cast<std::size_t>(k.at));
        std::size_t kept = 0;
        for (int b = 0; b < k.batches; ++b) kept += want.calls[static_cast<std::size_t>(b)].size();
        const auto rows = stored(sha);
        ASSERT_EQ(rows.size(), kept);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].first, want.rows[i].first) << "chunk " << i;
            EXPECT_EQ(rows[i].second, want.rows[i].second) << "vector of chunk " << i;
        }
        auto f = row(sha);
        EXPECT_EQ(f.index_status, k.status);
        EXPECT_EQ(f.error, std::string(k.error));
        EXPECT_EQ(f.chunk_count, 0u);

        calls.clear();
        ASSERT_TRUE(rix::run_index(t.handle, quor_test::resolved_root(), sha, hooks(100, calls)).ok());
        EXPECT_EQ(stored(sha).size(), want.rows.size());
        EXPECT_EQ(row(sha).index_status, "vector");
    }
}

}  // namespace
