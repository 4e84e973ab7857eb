// The index database on real SQLite files under a temporary HOME: opening and migrating,
// storage modes with and without sqlite-vec, the statements, both nearest-neighbour searches,
// quarantine of an unreadable file, opens beside a busy writer, the start-up check, the
// document snapshot, and the document commands that reach the index.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>

#include "ragstore/index/db.hpp"
#include "ragstore/index/document_list.hpp"
#include "ragstore/index/documents.hpp"
#include "ragstore/index/vectors.hpp"
#include "ragstore/vec_extension.hpp"
#include "support/dispatch_harness.hpp"
#include "support/test_support.hpp"
#include "workspaces/store.hpp"

namespace rix = quor_lib::ragstore::index;
using quor_lib::Result;
using quor_lib::ids::Digest;
using quor_lib::ragstore::hide_vec_extension_for_tests;
using quor_lib::ragstore::register_vec_extension;
using rix::Connection;
using rix::StorageMode;
using namespace quor_test;

namespace {

// Connections opened while it lives lack sqlite-vec.
class HiddenVec {
public:
    // The switch lives in a guard object because an ASSERT returns from the test at once; the
    // destructor still lowers it then, so later tests do not open without sqlite-vec.
    HiddenVec() { hide_vec_extension_for_tests(true); }
    ~HiddenVec() { hide_vec_extension_for_tests(false); }
};

// Goes straight to Connection::open and so skips the migration and set-up of connect_index. Tests
// use it to build old files, or to hold a second connection beside the index under test.
Connection raw_open(const fs::path& path) {
    auto c = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

// ASSERT returns from the function it stands in, so this helper has to be void, and a failing
// statement ends the helper but not the test that called it.
void exec(Connection& c, const std::string& sql) {
    auto st = c.exec(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().to_string();
}

// The first column of the first row, as text (integers converted), or "<none>".
std::string scalar(Connection& c, const std::string& sql) {
    // Failures are reported with EXPECT because ASSERT cannot be used in a function that returns a
    // value; the marker strings then make the caller's comparison fail too.
    auto stmt = c.prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.error().to_string();
    if (!stmt.ok()) return "<error>";
    auto row = stmt->step();
    EXPECT_TRUE(row.ok()) << sql;
    if (!row.ok() || !*row) return "<none>";
    // Text is tried before the integer: a count fails the text read and is converted below, while
    // NULL fails both and ends as "<null>".
    if (auto t = stmt->text(0); t.ok()) return *t;
    if (auto i = stmt->int64(0); i.ok()) return std::to_string(*i);
    return "<null>";
}

// sqlite_master lists indexes beside tables, which is why idx_chunks_file can be looked up here as
// well. The name is pasted into the SQL, so pass plain literals without quotes.
bool has_table(Connection& c, const std::string& name) {
    return scalar(c, "SELECT count(*) FROM sqlite_master WHERE name='" + name + "'") == "1";
}

// Has the length of a SHA-256 in hex but is not always hex: 'n' and 'z' are used too. sha_of('a')
// and sha_of('A') differ only in letter case, which several tests rely on.
std::string sha_of(char c) { return std::string(64, c); }

// A 768-dimension vector with the given leading components and zeros after them.
std::vector<float> vec768(std::initializer_list<float> head) {
    // Filled to the full width because the vec0 table takes vectors of one fixed length; an empty
    // list gives the zero vector.
    std::vector<float> v(rix::kEmbeddingDims, 0.0f);
    std::copy(head.begin(), head.end(), v.begin());
    return v;
}

std::vector<std::int64_t> ids_of(const std::vector<rix::ChunkHit>& hits) {
    std::vector<std::int64_t> ids;
    for (const auto& h : hits) ids.push_back(h.chunk_id);
    return ids;
}

// A directory iterator promises no order, so the names are sorted. A name then comes before the
// same name with a suffix: the database first, then its "-shm", then its "-wal".
std::vector<fs::path> names_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Members are built in the order written: the temporary HOME has to exist before root is asked
// for, and db_path is derived from root. They are destroyed in reverse, so HOME outlives the log
// capture.
struct IndexDb : ::testing::Test {
    TempHome home;
    LogCapture logs;
    fs::path root = home.data_root();
    fs::path db_path = root / "rag" / "index.db";

    // Each call runs the whole open path again, migration and storage choice included, so closing
    // one connection and calling this again stands for a restart of the program.
    Connection connect() {
        auto c = rix::connect_index(root);
        EXPECT_TRUE(c.ok()) << c.error().to_string();
        return std::move(c).value();
    }

    // One document with one chunk per vector; answers the chunk ids in insertion order.
    std::vector<std::int64_t> add_doc(Connection& c, const std::string& sha, const std::string& name,
                                      const std::vector<std::vector<float>>& vectors,
                                      const std::string& added_at = "2026-08-01T10:00:00+00:00") {
        // The order is fixed by the schema: a chunk refers to its files row through a foreign key,
        // and a vector is stored under the id its chunk was given.
        EXPECT_TRUE(rix::upsert_file(c, sha, name, "text/plain", 10, added_at).ok());
        std::vector<std::int64_t> ids;
        // The position in the list becomes both seq and the text "chunk i", so a search hit can be
        // traced back to the vector it came from.
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            auto id = rix::insert_chunk(c, sha, static_cast<std::uint32_t>(i), "chunk " + std::to_string(i), "A › B", 5,
                                        std::nullopt, std::nullopt);
            EXPECT_TRUE(id.ok());
            // The vector goes to the storage the file has recorded. Tests on blob storage pass
            // short vectors of mixed length; those on vec0 need the full 768.
            auto st = rix::insert_vector(c, *id, vectors[i]);
            EXPECT_TRUE(st.ok()) << st.error().to_string();
            ids.push_back(*id);
        }
        return ids;
    }
};

}  // namespace

TEST_F(IndexDb, NewFileIsVersionTwoWithTheStorageModeOfItsProcess) {
    // Without the extension the first case would fall back to blob storage and fail in a confusing
    // way, so the test stops here.
    ASSERT_TRUE(register_vec_extension()) << "vec0.so must sit beside the test binary (install-deps + build)";
    struct Case {
        bool hide;
        const char* storage;
        const char* table;
        const char* absent;
    };
    // Whether sqlite-vec is present when the file is created decides the mode, and just the vector
    // table of that mode is made.
    for (const Case& k :
         {Case{false, "vec0", "vec_chunks", "vec_blob"}, Case{true, "blob", "vec_blob", "vec_chunks"}}) {
        SCOPED_TRACE(k.storage);
        // The mode is recorded in the file, so the second case needs a file of its own; the
        // connection of the first pass is closed by the end of the loop body.
        fs::remove_all(root / "rag");
        // An optional lets one loop body run both with and without the guard. It is declared
        // before the connection, so the connection closes before sqlite-vec is shown again.
        std::optional<HiddenVec> hidden;
        if (k.hide) hidden.emplace();
        Connection c = connect();
        EXPECT_EQ(scalar(c, "PRAGMA user_version"), "2");
        EXPECT_EQ(scalar(c, "SELECT value FROM meta WHERE key='storage'"), k.storage);
        EXPECT_TRUE(has_table(c, k.table));
        EXPECT_FALSE(has_table(c, k.absent));
        EXPECT_EQ(scalar(c, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), "1");
        for (const char* t :
             {"meta", "files", "chunks", "nodes", "edges", "mentions", "idx_chunks_file", "idx_edges_src"}) {
            EXPECT_TRUE(has_table(c, t)) << t;
        }
        // The mode read through the API has to agree with the text stored in meta, checked above
        // with plain SQL.
        auto mode = rix::storage_mode(c);
        ASSERT_TRUE(mode.ok());
        EXPECT_EQ(rix::storage_mode_text(*mode), std::string(k.storage));
    }
}

TEST_F(IndexDb, RecordedStorageModeHoldsAndAnUnknownValueIsProbed) {
    {
        // Hiding ends with this block, so the file is created without sqlite-vec and the opens
        // below have it.
        HiddenVec hidden;
        Connection c = connect();
        EXPECT_EQ(scalar(c, "SELECT value FROM meta WHERE key='storage'"), "blob");
    }
    // sqlite-vec is back, but a file that recorded "blob" keeps BLOB storage.
    {
        Connection c = connect();
        EXPECT_EQ(scalar(c, "SELECT value FROM meta WHERE key='storage'"), "blob");
        EXPECT_FALSE(has_table(c, "vec_chunks"));
        // "other" is neither of the two known modes. The next open therefore cannot follow the
        // record and has to choose again by what the process offers.
        exec(c, "UPDATE meta SET value='other' WHERE key='storage'");
    }
    Connection c = connect();
    // sqlite-vec is available now, so the probe settles on vec0, overwrites the unknown value and
    // creates the table that the earlier opens did not need.
    EXPECT_EQ(scalar(c, "SELECT value FROM meta WHERE key='storage'"), "vec0");
    EXPECT_TRUE(has_table(c, "vec_chunks"));
}

TEST_F(IndexDb, VersionOneFileGainsThePageColumns) {
    struct Case {
        const char* name;
        const char* chunks_sql;
        int version;
    };
    // The second case guards the upgrade against adding columns blindly: SQLite refuses ALTER
    // TABLE with a column name that exists, so the migration has to look before it adds. The third
    // shows that a higher version is not refused.
    const Case cases[] = {
        {"v1 without page columns",
         "CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, file_sha TEXT NOT NULL REFERENCES "
         "files(sha256) ON DELETE CASCADE, seq INTEGER NOT NULL, text TEXT NOT NULL, heading_path TEXT NOT NULL "
         "DEFAULT '', token_est INTEGER NOT NULL DEFAULT 0)",
         1},
        {"v1 that already has them",
         "CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, file_sha TEXT NOT NULL, seq INTEGER NOT NULL, "
         "text TEXT NOT NULL, heading_path TEXT NOT NULL DEFAULT '', token_est INTEGER NOT NULL DEFAULT 0, "
         "page_start INTEGER, page_end INTEGER)",
         1},
        {"a later version",
         "CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, file_sha TEXT NOT NULL, "
         "seq INTEGER NOT NULL, text TEXT NOT NULL, heading_path TEXT NOT NULL DEFAULT '', token_est INTEGER NOT "
         "NULL DEFAULT 0, page_start INTEGER, page_end INTEGER)",
         3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(root / "rag");
        fs::create_directories(root / "rag");
        {
            // The block closes this connection before the index is opened, so the old layout is
            // complete on disk and no lock is left.
            Connection raw = raw_open(db_path);
            exec(raw, "CREATE TABLE files (sha256 TEXT PRIMARY KEY, name TEXT NOT NULL, added_at TEXT NOT NULL)");
            exec(raw, k.chunks_sql);
            exec(raw, "PRAGMA user_version = " + std::to_string(k.version));
        }
        Connection c = connect();
        // Holds for all three cases: version 1 is raised to 2, and version 3 is set back to 2.
        EXPECT_EQ(scalar(c, "PRAGMA user_version"), "2");
        // Both columns must accept NULL, since a chunk without page numbers stores none. "notnull"
        // is quoted because NOTNULL is also an operator in SQLite.
        EXPECT_EQ(scalar(c,
                         "SELECT count(*) FROM pragma_table_info('chunks') WHERE name IN ('page_start', 'page_end') "
                         "AND type='INTEGER' AND \"notnull\"=0"),
                  "2");
        // Six columns of the old table plus the two page columns make 8; a lost column or one
        // added twice would change the count.
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM pragma_table_info('chunks')"), "8");
    }
}

TEST_F(IndexDb, BlobSearchScoresByCosineAndKeepsReadOrderOnTies) {
    HiddenVec hidden;
    Connection c = connect();
    ASSERT_EQ(*rix::storage_mode(c), StorageMode::Blob);
    // Read order is chunk order here: a (zero), b (same direction), c (opposite), d (shorter,
    // same over its length), e (orthogonal), f (tie with b).
    auto ids = add_doc(c, sha_of('a'), "doc.txt", {{0, 0, 0}, {2, 0, 0}, {-1, 0, 0}, {3}, {0, 1, 0}, {5, 0, 0}});
    // k is 10 but six chunks exist: asking for more than there are returns them all.
    auto hits = rix::knn_search(c, {1, 0, 0}, 10);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    // Against (1,0,0), b gives 1 - 2/(2*1) = 0, d and f give 0 likewise, e gives 1 - 0 = 1 and c
    // gives 1 + 1 = 2. The zero vector a has no direction and is assigned 2, so it ties with c and
    // goes first because it is read first.
    EXPECT_EQ(ids_of(*hits), (std::vector<std::int64_t>{ids[1], ids[3], ids[5], ids[4], ids[0], ids[2]}));
    std::vector<float> distances;
    for (const auto& h : *hits) distances.push_back(h.distance);
    // Exact comparison of floats works here because these inputs produce 0, 1 and 2 without
    // rounding.
    EXPECT_EQ(distances, (std::vector<float>{0, 0, 0, 1, 2, 2}));
    const rix::ChunkHit& first = hits->front();
    EXPECT_EQ(first.file_sha, sha_of('a'));
    EXPECT_EQ(first.file_name, "doc.txt");
    EXPECT_EQ(first.seq, 1u);
    EXPECT_EQ(first.text, "chunk 1");
    EXPECT_EQ(first.heading_path, "A › B");
    EXPECT_EQ(first.page_start, std::nullopt);

    // k smaller than the rows: the nearest k, ties still in read order.
    hits = rix::knn_search(c, {1, 0, 0}, 3);
    ASSERT_TRUE(hits.ok());
    // Three rows tie at distance 0 and fill k exactly, so the cut must not disturb the order in
    // which equal rows were read.
    EXPECT_EQ(ids_of(*hits), (std::vector<std::int64_t>{ids[1], ids[3], ids[5]}));

    // A zero query is 2.0 from everything: read order throughout.
    hits = rix::knn_search(c, {0, 0, 0}, 4);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(ids_of(*hits), (std::vector<std::int64_t>{ids[0], ids[1], ids[2], ids[3]}));
    for (const auto& h : *hits) EXPECT_EQ(h.distance, 2.0f);

    // An empty vector is treated like a zero vector and gets the greatest distance, so nothing is
    // divided by a zero length.
    EXPECT_EQ(rix::cosine_distance({}, {1}), 2.0f);
    // The product is 1 and the lengths are sqrt(2) and 1, so the distance is 1 - 0.7071, about
    // 0.2929. It is rounded, hence the tolerance.
    EXPECT_NEAR(rix::cosine_distance({1, 1}, {1, 0}), 1.0f - std::sqrt(0.5f), 1e-6);
}

TEST_F(IndexDb, Vec0SearchIsNearestFirstAndAtMostK) {
    ASSERT_TRUE(register_vec_extension());
    Connection c = connect();
    ASSERT_EQ(*rix::storage_mode(c), StorageMode::Vec0);
    // Vec0 ranks by straight-line distance where blob storage ranks by angle, so these vectors
    // differ in length as well as direction.
    auto ids = add_doc(c, sha_of('b'), "b.md",
                       {vec768({0, 0}), vec768({3, 4}), vec768({1, 0}), vec768({1e-7f, 1e30f}), vec768({0, 2})});
    // Distances from the zero vector are the norms: 0, 5, 1, 1e30, 2.
    auto hits = rix::knn_search(c, vec768({}), 10);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    // Only the place of the 1e30 vector is checked, not its distance, since its square lies beyond
    // the range of a float.
    EXPECT_EQ(ids_of(*hits), (std::vector<std::int64_t>{ids[0], ids[2], ids[4], ids[1], ids[3]}));
    EXPECT_FLOAT_EQ(hits->at(1).distance, 1.0f);
    EXPECT_FLOAT_EQ(hits->at(3).distance, 5.0f);
    EXPECT_EQ(hits->at(3).file_name, "b.md");
    EXPECT_EQ(hits->at(3).seq, 1u);

    hits = rix::knn_search(c, vec768({3, 4}), 2);
    ASSERT_TRUE(hits.ok());
    // From (3,4) the distances are 0 to ids[1], sqrt(9 + 4) = 3.61 to ids[4], sqrt(4 + 16) = 4.47
    // to ids[2] and 5 to ids[0], so k = 2 keeps the first two.
    EXPECT_EQ(ids_of(*hits), (std::vector<std::int64_t>{ids[1], ids[4]}));
    EXPECT_FLOAT_EQ(hits->at(0).distance, 0.0f);

    // Vectors whose chunk is gone drop out of the join.
    exec(c, "DELETE FROM chunks WHERE id=" + std::to_string(ids[1]));
    // One hit comes back although k is 2. The neighbours are picked before the join, so the vector
    // left without a chunk still uses up one of the two places and ids[2] does not move up.
    hits = rix::knn_search(c, vec768({3, 4}), 2);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(ids_of(*hits), (std::vector<std::int64_t>{ids[4]}));

    // Three components do not fit the 768 of the table, and vec0 storage reports that as an error,
    // where blob storage would compare the shared length.
    auto bad = rix::knn_search(c, {1, 2, 3}, 2);
    ASSERT_FALSE(bad.ok());
    // rfind with position 0 tests for a prefix; the text after it comes from the SQLite side and
    // is left open.
    EXPECT_EQ(bad.error().to_string().rfind("workspace error: knn ", 0), 0u) << bad.error().to_string();
}

TEST_F(IndexDb, CountVectorsInBothModes) {
    for (bool hide : {false, true}) {
        SCOPED_TRACE(hide ? "blob" : "vec0");
        fs::remove_all(root / "rag");
        std::optional<HiddenVec> hidden;
        if (hide) hidden.emplace();
        Connection c = connect();
        add_doc(c, sha_of('a'), "a", {vec768({1}), vec768({2})});
        add_doc(c, sha_of('b'), "b", {vec768({3})});
        // This document has a row but no chunks, so it must count as 0 and not as an error.
        ASSERT_TRUE(rix::upsert_file(c, sha_of('c'), "c", "text/plain", 1, "2026-08-01T00:00:00+00:00").ok());
        struct Case {
            std::string shas;
            std::uint64_t count;
        };
        // The digests travel as the text of a JSON array. In the last case a has 2 vectors and b
        // has 1, and the upper-case digest adds nothing, which makes 3.
        for (const Case& k : {Case{"[]", 0}, Case{"[\"" + sha_of('c') + "\"]", 0}, Case{"[\"" + sha_of('a') + "\"]", 2},
                              Case{"[\"" + sha_of('a') + "\",\"" + sha_of('b') + "\",\"" + sha_of('A') + "\"]", 3}}) {
            auto n = rix::count_vectors(c, k.shas);
            ASSERT_TRUE(n.ok()) << n.error().to_string();
            EXPECT_EQ(*n, k.count) << k.shas;
        }
        // Text that is not JSON fails the query; it is not taken for an empty list, which would
        // count as 0.
        auto bad = rix::count_vectors(c, "not json");
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().to_string().rfind("workspace error: rag count: ", 0), 0u);
    }
}

TEST_F(IndexDb, ChunksGoWithTheirDocumentAndIdsAreNeverReused) {
    Connection c = connect();
    // The next step depends on the file being in vec0 mode, where the vec_blob table is absent.
    ASSERT_EQ(*rix::storage_mode(c), StorageMode::Vec0);
    // Deleting the chunks of a document without any succeeds although vec_blob does not exist.
    ASSERT_TRUE(rix::upsert_file(c, sha_of('e'), "e", "text/plain", 1, "2026-08-01T00:00:00+00:00").ok());
    ASSERT_TRUE(rix::delete_file_chunks(c, sha_of('e')).ok());

    auto ids = add_doc(c, sha_of('a'), "a", {vec768({1}), vec768({2})});
    add_doc(c, sha_of('b'), "b", {vec768({3})});
    exec(c, "INSERT INTO nodes(name, name_norm) VALUES ('N', 'n')");
    // The node is the first row of a new table, so its id is 1. The mention ties it to the first
    // chunk of a, which is deleted next.
    exec(c, "INSERT INTO mentions(node_id, chunk_id) VALUES (1, " + std::to_string(ids[0]) + ")");

    // Removes chunks and their vectors but keeps the files row, so a document can be chunked again
    // under the same digest.
    ASSERT_TRUE(rix::delete_file_chunks(c, sha_of('a')).ok());
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM chunks WHERE file_sha='" + sha_of('a') + "'"), "0");
    EXPECT_EQ(*rix::count_vectors(c, "[\"" + sha_of('a') + "\"]"), 0u);
    // The one vector left belongs to b. A virtual table takes no part in foreign keys, so the
    // vectors of a had to be deleted explicitly.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM vec_chunks"), "1");
    // The mention stays although its chunk is gone: deleting chunks does not clear this table.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM mentions"), "1");
    EXPECT_TRUE(*rix::file_exists(c, sha_of('a')));
    auto again = rix::insert_chunk(c, sha_of('a'), 0, "t", "", 1, 3u, 4u);
    ASSERT_TRUE(again.ok());
    // Ids 1 and 2 went to a and 3 to b, so the new chunk is at least 4. A reused id 1 would tie
    // the leftover mention to unrelated text.
    EXPECT_GT(*again, ids.back() + 1);  // above b's chunk too
    EXPECT_EQ(scalar(c, "SELECT page_start || '-' || page_end FROM chunks WHERE id=" + std::to_string(*again)), "3-4");

    // Deleting the row cascades to its chunks.
    ASSERT_TRUE(rix::delete_file_row(c, sha_of('b')).ok());
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM chunks WHERE file_sha='" + sha_of('b') + "'"), "0");
    EXPECT_FALSE(*rix::file_exists(c, sha_of('b')));
    // A chunk of an unknown document is refused by the foreign key.
    auto orphan = rix::insert_chunk(c, sha_of('z'), 0, "t", "", 1, std::nullopt, std::nullopt);
    ASSERT_FALSE(orphan.ok());
    // Errors are built from the kind, the name of the step and SQLite's own message, so the
    // failing statement can be told from the text.
    EXPECT_EQ(orphan.error().to_string(), "workspace error: chunk insert: FOREIGN KEY constraint failed");
}

TEST_F(IndexDb, FilesRowsStatusesAndTierOverride) {
    Connection c = connect();
    int notices = 0;
    // The setters take this callback to announce a change; counting its calls shows below when
    // they announce one and when they stay silent.
    rix::ChangeNotice changed = [&] { ++notices; };
    const std::string a = sha_of('a');
    ASSERT_TRUE(rix::upsert_file(c, a, "first.txt", "text/plain", 42, "2026-08-01T00:00:00+00:00").ok());
    // A second upsert of the same digest leaves the row as it was: name, type, size and date in
    // the JSON below are those of the first call.
    ASSERT_TRUE(rix::upsert_file(c, a, "second.md", "text/markdown", 7, "2026-09-01T00:00:00+00:00").ok());
    auto f = rix::get_file(c, a);
    ASSERT_TRUE(f.ok() && f->has_value());
    EXPECT_EQ((*f)->name, "first.txt");
    // Compared as text, so the order of the keys is part of the check, along with the defaults a
    // new row starts with.
    EXPECT_EQ(quor_lib::json::dump_compact(rix::to_json(**f)),
              R"({"sha256":")" + a +
                  R"(","name":"first.txt","mime":"text/plain","bytes":42,"addedAt":"2026-08-01T00:00:00+00:00",)"
                  R"("extractStatus":"pending","indexStatus":"imported","indexTier":"none","graphStatus":"none",)"
                  R"("error":null,"chunkCount":0,"attachedTo":[]})");
    // An unknown digest is a successful answer with no value here, so callers must test both the
    // result and the optional.
    EXPECT_FALSE(rix::get_file(c, sha_of('f'))->has_value());

    ASSERT_TRUE(rix::set_extract_status(changed, c, a, "ok", std::nullopt, 100, 5).ok());
    // A successful extraction leaves index_status alone; the failed one below moves it to
    // extract_failed.
    EXPECT_EQ(scalar(c, "SELECT index_status FROM files"), "imported");
    ASSERT_TRUE(rix::set_extract_status(changed, c, a, "failed", std::string("bad pdf"), 0, 9).ok());
    // The reason is written to two columns, extract_error for this step and error for the document
    // as a whole, and the time is that of the latest run.
    EXPECT_EQ(scalar(c, "SELECT index_status || '|' || extract_error || '|' || error || '|' || extract_ms FROM files"),
              "extract_failed|bad pdf|bad pdf|9");
    ASSERT_TRUE(rix::set_index_status(changed, c, a, "vector", std::nullopt).ok());
    ASSERT_TRUE(rix::set_graph_status(changed, c, a, "failed", std::string("no engine")).ok());
    ASSERT_TRUE(rix::set_tier_stats(changed, c, a, "vector", 12, 1, 300).ok());
    // The columns are joined without separators: 12 chunks, 1 bad and 300 ms end the string as
    // "12", "1" and "300". The error is now the one from the graph step.
    EXPECT_EQ(scalar(c,
                     "SELECT index_status || graph_status || error || index_tier || total_chunks || bad_chunks || "
                     "embed_ms FROM files"),
              "vectorfailedno enginevector121300");
    // An update that matches no row succeeds and still notifies.
    ASSERT_TRUE(rix::set_index_status(changed, c, sha_of('f'), "vector", std::nullopt).ok());
    // Two extraction updates, one index status, one graph status, one tier update and the one that
    // matched no row make six.
    EXPECT_EQ(notices, 6);

    // No choice is expressed as nullopt in the code and as "auto" in the column, and clearing an
    // override writes that word back.
    EXPECT_EQ(*rix::tier_override_of(c, a), std::nullopt);
    ASSERT_TRUE(rix::set_tier_override(changed, c, a, rix::IndexTier::Graph).ok());
    EXPECT_EQ(*rix::tier_override_of(c, a), rix::IndexTier::Graph);
    ASSERT_TRUE(rix::set_tier_override(changed, c, a, std::nullopt).ok());
    EXPECT_EQ(scalar(c, "SELECT tier_override FROM files"), "auto");
    // Unlike get_file, asking for the override of an unknown document is an error, so callers
    // cannot confuse it with "auto".
    auto missing = rix::tier_override_of(c, sha_of('f'));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "workspace error: tier override: Query returned no rows");

    ASSERT_TRUE(rix::write_embed_model(c, "m1").ok());
    ASSERT_TRUE(rix::write_embed_model(c, "m2").ok());
    // The key has one current value: the second write replaces the first.
    EXPECT_EQ(scalar(c, "SELECT value FROM meta WHERE key='embed_model'"), "m2");

    // A failed update notifies nobody.
    exec(c, "DROP TABLE files");
    notices = 0;
    auto st = rix::set_index_status(changed, c, a, "vector", std::nullopt);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "workspace error: index status: no such table: files");
    EXPECT_EQ(notices, 0);
    auto exists = rix::file_exists(c, a);
    ASSERT_FALSE(exists.ok());
    // file_exists passes the database error on under its own code, without the "workspace error"
    // kind and step name that the setters add.
    EXPECT_STREQ(exists.error().code(), "DB");
    EXPECT_EQ(exists.error().to_string(), "database error: no such table: files");
}

TEST_F(IndexDb, ReportAndHealthOfADocument) {
    Connection c = connect();
    const std::string a = sha_of('a');
    ASSERT_TRUE(rix::upsert_file(c, a, "a.pdf", "application/pdf", 1, "t").ok());
    struct Case {
        const char* status;
        std::uint64_t chars, total, bad;
        const char* health;
    };
    // Green needs a status of vector or graph, some extracted text, at least one chunk and enough
    // good chunks: 4 bad of 10 leaves 0.6 and passes, 5 of 10 leaves 0.5 and does not. Without
    // these, a finished or failed document is amber; one still waiting or in work is grey.
    const Case cases[] = {
        {"vector", 500, 10, 4, "green"},  // 0.6 exactly
        {"graph", 500, 10, 0, "green"},    {"vector", 500, 10, 5, "amber"},       {"graph", 500, 0, 0, "amber"},
        {"vector", 0, 10, 0, "amber"},     {"index_failed", 500, 10, 0, "amber"}, {"extract_failed", 0, 0, 0, "amber"},
        {"embedding", 500, 10, 0, "grey"}, {"imported", 0, 0, 0, "grey"},
    };
    for (const auto& k : cases) {
        // One document serves all cases, so each pass rewrites every input. The index status is
        // set last because the extraction setter can change it too. An empty callback is allowed
        // when nobody listens.
        ASSERT_TRUE(rix::set_extract_status({}, c, a, "ok", std::nullopt, k.chars, 12).ok());
        ASSERT_TRUE(rix::set_tier_stats({}, c, a, "vector", k.total, k.bad, 34).ok());
        ASSERT_TRUE(rix::set_index_status({}, c, a, k.status, std::nullopt).ok());
        auto r = rix::file_health(c, a);
        ASSERT_TRUE(r.ok() && r->has_value()) << k.status;
        EXPECT_EQ((*r)->health, k.health) << k.status << " " << k.chars << " " << k.total << " " << k.bad;
    }
    ASSERT_TRUE(rix::set_graph_status({}, c, a, "failed", std::string("no engine")).ok());
    // The figures are those of the last case, with the fixed times 12 and 34. A failed graph step
    // shows in graphStatus and error but leaves the health grey.
    EXPECT_EQ(quor_lib::json::dump_compact(rix::to_json(**rix::file_health(c, a))),
              R"({"sha256":")" + a +
                  R"(","name":"a.pdf","indexStatus":"imported","indexTier":"vector","graphStatus":"failed",)"
                  R"("error":"no engine","extractedChars":0,"totalChunks":0,"badChunks":0,"extractMs":12,)"
                  R"("embedMs":34,"health":"grey"})");
    EXPECT_FALSE(rix::file_health(c, sha_of('f'))->has_value());
}

// The quarantined names in the rag folder, sorted.
std::vector<std::string> quarantined(const fs::path& rag) {
    std::vector<std::string> out;
    for (const auto& n : names_in(rag)) {
        // A prefix match, so the "-wal" and "-shm" companions of a quarantined database are listed
        // as well.
        if (n.string().rfind("index.db.corrupt-", 0) == 0) out.push_back(n.string());
    }
    return out;
}

TEST_F(IndexDb, UnreadableFileIsQuarantinedAndAFreshIndexOpens) {
    fs::create_directories(root / "rag");
    // SQLite does not read the header until the first statement, so opening this file succeeds and
    // the failure appears in the migration, as the log text below shows.
    write_text(db_path, std::string(8192, 'x'));
    Connection c = connect();
    EXPECT_EQ(scalar(c, "PRAGMA user_version"), "2");
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM files"), "0");

    auto aside = quarantined(root / "rag");
    ASSERT_EQ(aside.size(), 1u);
    std::string secs = aside[0].substr(std::string("index.db.corrupt-").size());
    ASSERT_FALSE(secs.empty());
    // The suffix is bare seconds, because no earlier quarantined file holds the name.
    EXPECT_TRUE(std::all_of(secs.begin(), secs.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) << aside[0];
    // The file is moved and not rewritten: its bytes must still be there for recovery.
    EXPECT_EQ(read_text(root / "rag" / aside[0]), std::string(8192, 'x'));

    auto rag = logs.messages("rag");
    ASSERT_GE(rag.size(), 2u);
    // The reason comes first and the new name second, so the log tells why a file was moved before
    // it tells where.
    EXPECT_EQ(rag[0],
              "index.db open failed (workspace error: index.db migrate failed: file is not a database); quarantining "
              "+ recreating");
    EXPECT_EQ(rag[1], "quarantined unreadable index.db to \"" + (root / "rag" / aside[0]).string() + "\"");
}

// A damaged file whose log and shared memory are still in use by another connection: the three
// go aside together, so the fresh index shares neither with the old one.
TEST_F(IndexDb, QuarantineTakesTheLogAndSharedMemoryAlong) {
    { Connection c = connect(); }
    // Stays open to the end of the test. When the last connection to a database closes, SQLite
    // folds the log into the main file and removes it, and there would be nothing to take along.
    Connection old = raw_open(db_path);
    ASSERT_EQ(scalar(old, "PRAGMA journal_mode"), "wal");
    // The row is committed to the log and has not yet been copied into the main file.
    exec(old, "INSERT INTO files(sha256, name, added_at) VALUES ('old', 'old.txt', 't')");
    ASSERT_TRUE(fs::exists(root / "rag" / "index.db-wal"));
    ASSERT_TRUE(fs::exists(root / "rag" / "index.db-shm"));
    {
        // Damage the header of the main file; the change lives in the log and stays there.
        std::fstream f(db_path, std::ios::in | std::ios::out | std::ios::binary);
        // The first 16 bytes hold the signature by which SQLite knows its files. Opening for both
        // reading and writing keeps the rest of the file, where writing alone would empty it.
        f.seekp(0);
        f.write("not a database!!", 16);
    }
    // Taken before the index is opened, to prove later that the log was moved untouched; the next
    // check makes sure the row really is in it.
    const std::string log_before = read_text(root / "rag" / "index.db-wal");
    ASSERT_NE(log_before.find("old.txt"), std::string::npos);

    Connection c = connect();
    auto aside = quarantined(root / "rag");
    ASSERT_EQ(aside.size(), 3u);
    EXPECT_EQ(aside[1], aside[0] + "-shm");
    EXPECT_EQ(aside[2], aside[0] + "-wal");
    // The log holding the damaged file's last commit stays with it.
    EXPECT_EQ(read_text(root / "rag" / (aside[0] + "-wal")), log_before);
    // An old log left beside the new file could bring the old row back or damage the new pages, so
    // the new index is checked for emptiness, for a working write and for soundness.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM files"), "0");
    ASSERT_TRUE(rix::upsert_file(c, sha_of('n'), "new.txt", "text/plain", 1, "t").ok());
    EXPECT_EQ(scalar(c, "SELECT name FROM files"), "new.txt");
    EXPECT_EQ(scalar(c, "PRAGMA quick_check"), "ok");
}

// Two quarantines in the same second: the second file goes beside the first, never over it.
TEST_F(IndexDb, QuarantineNeverReplacesAnEarlierQuarantinedFile) {
    fs::create_directories(root / "rag");
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The clock may tick between reading it here and the quarantine, so the names for this second
    // and the next two are all taken.
    for (auto s = now; s <= now + 2; ++s)
        write_text(root / "rag" / ("index.db.corrupt-" + std::to_string(s)), "earlier");
    write_text(db_path, "damaged");
    write_text(root / "rag" / "index.db-wal", "log");
    // Called directly and not through an open, so the files may be plain text and no fresh index
    // appears among the results.
    rix::quarantine_index(db_path);

    EXPECT_FALSE(fs::exists(db_path));
    EXPECT_FALSE(fs::exists(root / "rag" / "index.db-wal"));
    std::vector<std::string> moved;
    for (const auto& name : quarantined(root / "rag")) {
        std::string text = read_text(root / "rag" / name);
        // The text tells the files apart: entries still reading "earlier" were not overwritten,
        // and what remains is exactly what was moved.
        if (text != "earlier") moved.push_back(name + "=" + text);
    }
    ASSERT_EQ(moved.size(), 2u);
    const std::string base = moved[0].substr(0, moved[0].find('='));
    // The name was taken, so a counter is added. The log gets the same base name, which keeps it
    // paired with its database; a counter of its own would part them.
    EXPECT_EQ(base.substr(base.size() - 2), ".1");
    EXPECT_EQ(moved[0], base + "=damaged");
    EXPECT_EQ(moved[1], base + "-wal=log");
}

TEST_F(IndexDb, QuarantineOfAMissingFileChangesNothing) {
    fs::create_directories(root / "rag");
    rix::quarantine_index(db_path);
    // With nothing to move, the call creates no file and logs no message.
    EXPECT_TRUE(fs::is_empty(root / "rag"));
    EXPECT_TRUE(logs.messages("rag").empty());
}

TEST_F(IndexDb, BusyWriterNeverCausesAQuarantine) {
    { Connection c = connect(); }
    Connection writer = raw_open(db_path);
    // BEGIN IMMEDIATE takes the write lock at once and keeps it until the transaction ends. In WAL
    // mode others can still read, but a second writer has to wait.
    exec(writer, "BEGIN IMMEDIATE; INSERT INTO meta(key, value) VALUES ('held', 'x')");

    // An up-to-date file opens at once: the open writes nothing it already holds.
    auto t0 = std::chrono::steady_clock::now();
    {
        Connection c = connect();
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM files"), "0");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

    // A file that needs a write waits out the busy time-out, then fails; the file stays.
    exec(writer, "PRAGMA user_version = 1");
    // The commit publishes version 1 and the new transaction takes the lock again, so the open
    // below meets both a needed write and a busy writer.
    exec(writer, "COMMIT; BEGIN IMMEDIATE; INSERT INTO meta(key, value) VALUES ('held2', 'x')");
    auto r = rix::connect_index(root);
    ASSERT_FALSE(r.ok());
    // A lock is a passing state and says nothing about the file, so the error is returned to the
    // caller and no quarantine follows.
    EXPECT_EQ(r.error().to_string(), "workspace error: user_version: database is locked");
    // Releases the lock and drops "held2"; the open at the end can then finish the upgrade, and
    // the committed "held" row shows that the same file is still in use.
    exec(writer, "ROLLBACK");
    for (const auto& n : names_in(root / "rag")) EXPECT_EQ(n.string().find("corrupt"), std::string::npos) << n;
    for (const auto& m : logs.messages("rag")) EXPECT_EQ(m.find("quarantin"), std::string::npos) << m;
    Connection c = connect();
    EXPECT_EQ(scalar(c, "SELECT value FROM meta WHERE key='held'"), "x");
}

TEST_F(IndexDb, StartUpCheckWarnsOfAnotherEmbeddingModel) {
    // The check opens the index like any other caller, so it also creates the file when there is
    // none.
    rix::check_index(root);  // a new, empty index: nothing to say
    EXPECT_TRUE(fs::exists(db_path));
    {
        Connection c = connect();
        ASSERT_TRUE(rix::write_embed_model(c, rix::kEmbedModelName).ok());
    }
    rix::check_index(root);
    // Covers both checks so far: an index with no recorded model and one with the current model
    // are equally silent.
    EXPECT_TRUE(logs.messages("rag").empty());
    {
        Connection c = connect();
        ASSERT_TRUE(rix::write_embed_model(c, "old-embedder").ok());
    }
    rix::check_index(root);
    // The whole log is compared, so the warning must come once and alone. Old vectors are reported
    // but not deleted, and the file stays in place.
    EXPECT_EQ(logs.messages("rag"),
              std::vector<std::string>{"embed model changed (old-embedder -> nomic-embed-text-v1.5); vectors stale — "
                                       "reindex offered in Files view"});
    EXPECT_TRUE(quarantined(root / "rag").empty());
}

// A file that opens but fails its integrity check is set aside whole; the next open starts a
// new, empty index.
TEST_F(IndexDb, StartUpCheckQuarantinesAFileThatFailsItsIntegrityCheck) {
    {
        Connection c = connect();
        ASSERT_TRUE(rix::upsert_file(c, sha_of('a'), "a.txt", "text/plain", 1, "t").ok());
        // 400 texts of 200 bytes are about 80,000 bytes, which spreads the table over many pages,
        // so one can be damaged without touching the schema at the front.
        for (int i = 0; i < 400; ++i) {
            ASSERT_TRUE(rix::insert_chunk(c, sha_of('a'), static_cast<std::uint32_t>(i), std::string(200, 'x'), "", 5,
                                          std::nullopt, std::nullopt)
                            .ok());
        }
    }
    // Damage the last page, a leaf of the chunks table: the schema still reads.
    const auto size = fs::file_size(db_path);
    ASSERT_GT(size, 8 * 4096u);
    {
        std::fstream f(db_path, std::ios::in | std::ios::out | std::ios::binary);
        // 4096 is SQLite's default page size, so this starts exactly at the last page and ruins
        // that one alone.
        f.seekp(static_cast<std::streamoff>(size - 4096));
        const std::string junk(4096, '\xA5');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    const std::string damaged = read_text(db_path);

    rix::check_index(root);
    auto aside = quarantined(root / "rag");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(root / "rag" / aside[0]), damaged);
    auto rag = logs.messages("rag");
    // Exactly two messages: the finding and the move. The file opened without trouble, so the
    // "open failed" line of the other quarantine test does not appear.
    ASSERT_EQ(rag.size(), 2u);
    EXPECT_EQ(rag[0].rfind("index.db quick_check: ", 0), 0u) << rag[0];
    EXPECT_NE(rag[0].find(" — quarantine + rebuild scheduled"), std::string::npos) << rag[0];
    EXPECT_EQ(rag[1], "quarantined unreadable index.db to \"" + (root / "rag" / aside[0]).string() + "\"");
    Connection c = connect();
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM files"), "0");
}

TEST_F(IndexDb, DocumentListAndSnapshot) {
    {
        Connection c = connect();
        ASSERT_TRUE(rix::upsert_file(c, sha_of('a'), "old.txt", "text/plain", 1, "2026-08-01T00:00:00+00:00").ok());
        ASSERT_TRUE(rix::upsert_file(c, sha_of('b'), "new.md", "text/markdown", 2, "2026-08-02T00:00:00+00:00").ok());
    }
    // The references come from a callback, so the list can be tested without real workspaces. The
    // digest of 64 'C' names no document in the index and must simply be ignored.
    rix::WorkspaceRefsFn workspaces = [&]() -> Result<std::vector<rix::WorkspaceFileRefs>> {
        return std::vector<rix::WorkspaceFileRefs>{
            {"ws-recent", {Digest(sha_of('a')), Digest(std::string(64, 'C'))}},
            {"ws-older", {Digest(sha_of('b')), Digest(std::string(64, 'A'))}},  // a reference in upper case matches
            {"ws-none", {}},
        };
    };
    std::vector<std::pair<std::string, quor_lib::json::Json>> emitted;
    rix::EmitFn emit = [&](const std::string& event, const quor_lib::json::Json& payload) {
        emitted.emplace_back(event, payload);
    };
    // The list is handed over as a function, so emit_snapshot runs it itself and can deal with its
    // failure.
    rix::emit_snapshot([&] { return rix::list_documents(root, workspaces); }, emit);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].first, "rag://files");
    const std::string file_tail =
        R"("extractStatus":"pending","indexStatus":"imported","indexTier":"none","graphStatus":"none",)"
        R"("error":null,"chunkCount":0,)";
    // The newest document comes first although it was added second here, while attachedTo keeps
    // the order in which the workspaces were given.
    EXPECT_EQ(quor_lib::json::dump_compact(emitted[0].second),
              R"([{"sha256":")" + sha_of('b') +
                  R"(","name":"new.md","mime":"text/markdown","bytes":2,"addedAt":"2026-08-02T00:00:00+00:00",)" +
                  file_tail + R"("attachedTo":["ws-older"]},{"sha256":")" + sha_of('a') +
                  R"(","name":"old.txt","mime":"text/plain","bytes":1,"addedAt":"2026-08-01T00:00:00+00:00",)" +
                  file_tail + R"("attachedTo":["ws-recent","ws-older"]}])");

    // A failing list logs and emits nothing.
    emitted.clear();
    rix::WorkspaceRefsFn broken = []() -> Result<std::vector<rix::WorkspaceFileRefs>> {
        return quor_lib::QuorError::workspace("store unreadable");
    };
    rix::emit_snapshot([&] { return rix::list_documents(root, broken); }, emit);
    // Sending an empty list instead would look the same as an index without documents.
    EXPECT_TRUE(emitted.empty());
    auto rag = logs.messages("rag");
    ASSERT_FALSE(rag.empty());
    EXPECT_EQ(rag.back(), "snapshot emit failed: workspace error: store unreadable");
}

// Each document names each workspace that holds it once, in the workspaces' order, however
// often (and in whatever letter case) the workspace holds the reference.
TEST(DocumentList, AttachmentsNameEachWorkspaceOnceInItsOrder) {
    const std::string a = sha_of('a');
    const std::string b = sha_of('b');
    std::string upper_a = a;
    std::transform(upper_a.begin(), upper_a.end(), upper_a.begin(), [](char ch) { return std::toupper(ch); });
    std::vector<rix::IndexedFile> files(3);
    files[0].sha256 = a;
    files[1].sha256 = b;
    files[2].sha256 = sha_of('c');
    // A value left from before must be replaced, not added to: no workspace holds this document,
    // so it has to end up empty.
    files[2].attached_to = {"stale"};
    // w1 names a three times, once in upper case, and still counts once; the malformed reference
    // in w3 matches nothing and stops nothing.
    rix::attach_workspaces(files, {{"w1", {Digest(b), Digest(a), Digest(upper_a), Digest(a)}},
                                   {"w2", {}},
                                   {"w3", {Digest(upper_a), Digest("not-a-digest")}}});
    EXPECT_EQ(files[0].attached_to, (std::vector<std::string>{"w1", "w3"}));
    EXPECT_EQ(files[1].attached_to, (std::vector<std::string>{"w1"}));
    EXPECT_TRUE(files[2].attached_to.empty());
}

TEST(IndexVectors, JsonAndBlobForms) {
    auto json = rix::embedding_json({0.1f, 1.0f, -0.5f, 1e-7f, 3.4028235e38f, 0.0f});
    ASSERT_TRUE(json.ok());
    // Each number is written in a short form that reads back as the same float: 0.1 and not
    // 0.100000001, and the largest float with eight digits and an exponent.
    EXPECT_EQ(*json, "[0.1,1,-0.5,1e-07,3.4028235e+38,0]");
    EXPECT_EQ(*rix::embedding_json({}), "[]");
    // JSON has no way to write NaN, so the whole vector is refused and no broken text reaches the
    // database.
    auto bad = rix::embedding_json({1.0f, NAN});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string().rfind("workspace error: embedding json: ", 0), 0u);

    std::string blob = rix::encode_embedding_blob({1.0f, -2.5f});
    // Four bytes for each float, lowest byte first: 1.0 is 3f800000 and -2.5 is c0200000. The
    // length is given because the bytes contain zeros, which would end a C string.
    EXPECT_EQ(blob, std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
    EXPECT_EQ(rix::encode_embedding_blob(std::vector<float>(768, 0.0f)).size(), 3072u);
    // The blob is 11 bytes long: two whole floats and three bytes over, which are dropped without
    // an error.
    EXPECT_EQ(rix::decode_embedding_blob(blob + "\x01\x02\x03"), (std::vector<float>{1.0f, -2.5f}));
}

// The document commands that need only the index: the list with its workspaces, the report and
// the tier choice, which pushes the list to the page.
TEST(DocumentCommands, ListReportAndTierReachTheIndex) {
    // HOME has to point to the temporary folder before the harness is built, so that the commands
    // and the direct calls below use the same data root.
    TempHome home;
    Harness h;
    const fs::path root = home.data_root();
    const std::string a = sha_of('a');
    {
        auto c = rix::connect_index(root);
        ASSERT_TRUE(c.ok()) << c.error().to_string();
        ASSERT_TRUE(rix::upsert_file(*c, a, "a.txt", "text/plain", 3, "2026-08-01T00:00:00+00:00").ok());
    }
    auto ws = quor_lib::workspaces::create(root, "Research", "", 200, "R", std::nullopt);
    ASSERT_TRUE(ws.ok()) << ws.error().to_string();
    // Attaching is recorded in the workspace and not in the index; file_list has to bring the two
    // together.
    ASSERT_TRUE(quor_lib::workspaces::attach_file(root, ws->id, Digest(a)).ok());

    Answer list = h.call("file_list");
    ASSERT_TRUE(list.ok) << list.value.dump();
    ASSERT_EQ(list.value.size(), 1u);
    EXPECT_EQ(list.value[0]["attachedTo"], quor_lib::json::Json::array({ws->id}));

    Answer report = h.call("file_index_report", {{"sha256", a}});
    ASSERT_TRUE(report.ok) << report.value.dump();
    EXPECT_EQ(report.value["name"], "a.txt");
    // The document was just imported and nothing has been extracted or embedded, so its health is
    // grey.
    EXPECT_EQ(report.value["health"], "grey");
    Answer none = h.call("file_index_report", {{"sha256", sha_of('f')}});
    ASSERT_TRUE(none.ok);
    // An unknown document is answered with null and no error, in line with the empty optional of
    // file_health.
    EXPECT_TRUE(none.value.is_null());
    // A digest sent in upper case names the same document.
    std::string upper_a = a;
    std::transform(upper_a.begin(), upper_a.end(), upper_a.begin(), [](char ch) { return std::toupper(ch); });
    EXPECT_EQ(h.call("file_index_report", {{"sha256", upper_a}}).value, report.value);

    struct Case {
        const char* tier;
        const char* stored;
    };
    // Only the exact words "graph" and "vector" are stored; anything else, a capital letter
    // included, becomes "auto". The cases that end in "auto" follow a real choice, directly or
    // through another "auto", so they show that it is cleared.
    for (const Case& k : {Case{"graph", "graph"}, Case{"vector", "vector"}, Case{"Vector", "auto"},
                          Case{"none", "auto"}, Case{"graph", "graph"}, Case{"auto", "auto"}}) {
        // Empties the record of events, so that the single event counted below belongs to this
        // call.
        h.t.sink->clear();
        Answer set = h.call("file_set_tier", {{"sha256", a}, {"tier", k.tier}});
        ASSERT_TRUE(set.ok) << k.tier << ": " << set.value.dump();
        EXPECT_TRUE(set.value.is_null());
        auto c = rix::connect_index(root);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(scalar(*c, "SELECT tier_override FROM files"), k.stored) << k.tier;
        auto events = h.t.sink->named("rag://files");
        ASSERT_EQ(events.size(), 1u) << k.tier;
        // The pushed list equals the file_list answer taken before any choice was made, because
        // the override is not among the fields a document shows.
        EXPECT_EQ(events[0].payload, list.value);
    }
    // The last case left "auto", so the "vector" read below can only come from this call with the
    // upper-case digest.
    ASSERT_TRUE(h.call("file_set_tier", {{"sha256", upper_a}, {"tier", "vector"}}).ok);
    {
        auto c = rix::connect_index(root);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(scalar(*c, "SELECT tier_override FROM files"), "vector");
    }
    // A document the index does not hold is no error.
    EXPECT_TRUE(h.call("file_set_tier", {{"sha256", sha_of('f')}, {"tier", "graph"}}).ok);
}
