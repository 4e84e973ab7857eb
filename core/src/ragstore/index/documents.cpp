/*
 * Reads and writes the rows of the files table, one short statement at a time on the caller's
 * connection, and derives a health colour from them. Whole rows go through one column list and one
 * reader, shared by the single lookup and the listing. The status and tier writers run the
 * caller's change notice after a successful write; adding or deleting a row does not, so such
 * callers must announce it themselves. Nothing here opens a transaction, so a caller that needs
 * several calls to hold together must supply one.
 */
#include "ragstore/index/documents.hpp"

#include <limits>

#include "ragstore/index/errors.hpp"

namespace quor_lib::ragstore::index {

namespace {

using detail::with_context;

// The columns read_file_row reads, in its order.
#define QUOR_FILE_COLUMNS                                                                                         \
    "SELECT sha256, name, mime, bytes, added_at, extract_status, index_status, index_tier, graph_status, error, " \
    "total_chunks FROM files"
constexpr const char* kFileBySha = QUOR_FILE_COLUMNS " WHERE sha256=?1";
// added_at is text, so the newest-first order holds only while all stamps are written in one
// format that sorts by time.
constexpr const char* kFilesNewestFirst = QUOR_FILE_COLUMNS " ORDER BY added_at DESC";
#undef QUOR_FILE_COLUMNS

// SQLite integers are signed 64-bit. A plain cast would turn 9223372036854775808 into a negative
// number; here it is stored as 9223372036854775807.
std::int64_t as_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

// Fields are taken by position, so a change here must be matched in QUOR_FILE_COLUMNS. On an error
// f is left partly filled, and both callers drop it.
Status read_file_row(const Statement& s, IndexedFile& f) {
    QUOR_TRY(f.sha256, s.text(0));
    QUOR_TRY(f.name, s.text(1));
    QUOR_TRY(f.mime, s.text(2));
    QUOR_TRY(f.bytes, s.uint64(3));
    QUOR_TRY(f.added_at, s.text(4));
    QUOR_TRY(f.extract_status, s.text(5));
    QUOR_TRY(f.index_status, s.text(6));
    QUOR_TRY(f.index_tier, s.text(7));
    QUOR_TRY(f.graph_status, s.text(8));
    QUOR_TRY(f.error, s.opt_text(9));
    QUOR_TRY(f.chunk_count, s.uint64(10));
    return {};
}

// A status update: on success the change notice runs.
template <class Bind>
Status run_status_update(const ChangeNotice& changed, Connection& conn, const char* sql, const char* context,
                         Bind&& bind) {
    // The write comes first, because a listener may read the list back; an empty notice is simply
    // skipped.
    QUOR_TRY_STATUS(detail::run_statement(conn, sql, context, std::forward<Bind>(bind)));
    if (changed) changed();
    return {};
}

Status bind_sha_status_error(Statement& s, const std::string& sha, const std::string& status,
                             const std::optional<std::string>& error) {
    QUOR_TRY_STATUS(s.bind_text(1, sha));
    QUOR_TRY_STATUS(s.bind_text(2, status));
    return s.bind_opt_text(3, error);
}

const char* health_of(const std::string& index_status, std::uint64_t extracted_chars, std::uint64_t total_chunks,
                      std::uint64_t bad_chunks) {
    if (index_status == "vector" || index_status == "graph") {
        if (total_chunks == 0 || extracted_chars == 0) return "amber";
        // Both counts are converted before subtracting, so more bad chunks than total gives a
        // negative share and not a wrapped unsigned number. Of 10 chunks, 4 bad ones give 0.6 and
        // still green, 5 give 0.5 and amber.
        double good =
            (static_cast<double>(total_chunks) - static_cast<double>(bad_chunks)) / static_cast<double>(total_chunks);
        return good >= 0.6 ? "green" : "amber";
    }
    // The suffix test covers extract_failed and any other failed status without a list; imported,
    // the column's default, is grey.
    return index_status.ends_with("failed") ? "amber" : "grey";
}

}  // namespace

Result<bool> file_exists(Connection& conn, const std::string& sha) {
    QUOR_TRY(Statement stmt, conn.prepare("SELECT 1 FROM files WHERE sha256=?1"));
    QUOR_TRY_STATUS(stmt.bind_text(1, sha));
    return stmt.step();
}

// Importing the same content again changes nothing: the existing row keeps its name, date and
// statuses, and the conflict is not an error. A new row takes its statuses from the column
// defaults, 'pending' for the extraction and 'imported' for the index.
Status upsert_file(Connection& conn, const std::string& sha, const std::string& name, const std::string& mime,
                   std::uint64_t bytes, const std::string& added_at) {
    return detail::run_statement(conn,
                                 "INSERT INTO files(sha256, name, mime, bytes, added_at) VALUES (?1, ?2, ?3, ?4, ?5) "
                                 "ON CONFLICT(sha256) DO NOTHING",
                                 "files upsert", [&](Statement& s) -> Status {
                                     QUOR_TRY_STATUS(s.bind_text(1, sha));
                                     QUOR_TRY_STATUS(s.bind_text(2, name));
                                     QUOR_TRY_STATUS(s.bind_text(3, mime));
                                     QUOR_TRY_STATUS(s.bind_int64(4, as_i64(bytes)));
                                     return s.bind_text(5, added_at);
                                 });
}

Result<std::optional<IndexedFile>> get_file(Connection& conn, const std::string& sha) {
    IndexedFile f;
    QUOR_TRY(bool found, detail::select_row(
                             conn, kFileBySha, "files select", [&](Statement& s) { return s.bind_text(1, sha); },
                             [&](Statement& s) { return read_file_row(s, f); }));
    if (!found) return std::optional<IndexedFile>();
    return std::optional<IndexedFile>(std::move(f));
}

Result<std::vector<IndexedFile>> list_files(Connection& conn) {
    auto stmt = conn.prepare(kFilesNewestFirst);
    if (!stmt.ok()) return with_context("files select", stmt.error());
    std::vector<IndexedFile> files;
    QUOR_TRY_STATUS(detail::for_each_row(*stmt, "files row", "files row", [&](Statement& s) -> Status {
        IndexedFile f;
        // One unreadable row fails the whole list; the rows read so far are dropped with it.
        QUOR_TRY_STATUS(read_file_row(s, f));
        files.push_back(std::move(f));
        return {};
    }));
    return files;
}

// The foreign key cascade removes the document's chunks with the row. Vectors, edges and mentions
// carry a chunk_id without such a key, so they must be deleted before this call, while the chunks
// that lead to them still exist.
Status delete_file_row(Connection& conn, const std::string& sha) {
    return detail::run_statement(conn, "DELETE FROM files WHERE sha256=?1", "file delete",
                                 [&](Statement& s) { return s.bind_text(1, sha); });
}

Status set_index_status(const ChangeNotice& changed, Connection& conn, const std::string& sha,
                        const std::string& status, const std::optional<std::string>& error) {
    return run_status_update(changed, conn, "UPDATE files SET index_status=?2, error=?3 WHERE sha256=?1",
                             "index status",
                             [&](Statement& s) { return bind_sha_status_error(s, sha, status, error); });
}

// Shares the error column with set_index_status and set_extract_status, so the last writer's
// message, or its absence, is what remains.
Status set_graph_status(const ChangeNotice& changed, Connection& conn, const std::string& sha,
                        const std::string& status, const std::optional<std::string>& error) {
    return run_status_update(changed, conn, "UPDATE files SET graph_status=?2, error=?3 WHERE sha256=?1",
                             "graph status",
                             [&](Statement& s) { return bind_sha_status_error(s, sha, status, error); });
}

// The text goes to both extract_error and error, so that it survives in the first when a later
// index or graph status overwrites the second.
Status set_extract_status(const ChangeNotice& changed, Connection& conn, const std::string& sha,
                          const std::string& status, const std::optional<std::string>& error,
                          std::uint64_t extracted_chars, std::uint64_t extract_ms) {
    QUOR_TRY_STATUS(detail::run_statement(conn,
                                          "UPDATE files SET extract_status=?2, extract_error=?3, extracted_chars=?4, "
                                          "extract_ms=?5, error=?3 WHERE sha256=?1",
                                          "extract status", [&](Statement& s) -> Status {
                                              QUOR_TRY_STATUS(bind_sha_status_error(s, sha, status, error));
                                              QUOR_TRY_STATUS(s.bind_int64(4, as_i64(extracted_chars)));
                                              return s.bind_int64(5, as_i64(extract_ms));
                                          }));
    // The second statement's failure is of no consequence to the caller.
    (void)detail::run_statement(conn, "UPDATE files SET index_status='extract_failed' WHERE sha256=?1 AND ?2='failed'",
                                "extract status", [&](Statement& s) -> Status {
                                    QUOR_TRY_STATUS(s.bind_text(1, sha));
                                    // The test on ?2 sits in the SQL, so for any status but
                                    // 'failed' the statement matches no row and index_status keeps
                                    // its value.
                                    return s.bind_text(2, status);
                                });
    // Runs once, after both updates, so that a listener is not called between them, when a failed
    // extraction still stands beside the old index status.
    if (changed) changed();
    return {};
}

Status set_tier_stats(const ChangeNotice& changed, Connection& conn, const std::string& sha, const std::string& tier,
                      std::uint64_t total_chunks, std::uint64_t bad_chunks, std::uint64_t embed_ms) {
    return run_status_update(
        changed, conn, "UPDATE files SET index_tier=?2, total_chunks=?3, bad_chunks=?4, embed_ms=?5 WHERE sha256=?1",
        "tier stats", [&](Statement& s) -> Status {
            QUOR_TRY_STATUS(s.bind_text(1, sha));
            QUOR_TRY_STATUS(s.bind_text(2, tier));
            QUOR_TRY_STATUS(s.bind_int64(3, as_i64(total_chunks)));
            QUOR_TRY_STATUS(s.bind_int64(4, as_i64(bad_chunks)));
            return s.bind_int64(5, as_i64(embed_ms));
        });
}

// An absent tier is stored as text too, since the column is NOT NULL. tier_override_text and
// tier_override_from_text must stay inverse for the choice to survive.
Status set_tier_override(const ChangeNotice& changed, Connection& conn, const std::string& sha,
                         const std::optional<IndexTier>& tier) {
    return run_status_update(changed, conn, "UPDATE files SET tier_override=?2 WHERE sha256=?1", "tier override set",
                             [&](Statement& s) -> Status {
                                 QUOR_TRY_STATUS(s.bind_text(1, sha));
                                 return s.bind_text(2, tier_override_text(tier));
                             });
}

Result<std::optional<IndexTier>> tier_override_of(Connection& conn, const std::string& sha) {
    std::string text;
    QUOR_TRY(bool found, detail::select_row(
                             conn, "SELECT tier_override FROM files WHERE sha256=?1", "tier override",
                             [&](Statement& s) { return s.bind_text(1, sha); },
                             [&](Statement& s) -> Status {
                                 QUOR_TRY(text, s.text(0));
                                 return {};
                             }));
    // Unlike in get_file, a missing document is an error here, because an empty optional already
    // stands for a document without an override.
    if (!found) return with_context("tier override", QuorError::sqlite(SQLITE_DONE, "Query returned no rows"));
    return tier_override_from_text(text);
}

// meta holds one row per key, so a new name replaces the old one, and check_index compares it with
// kEmbedModelName at start-up.
Status write_embed_model(Connection& conn, const std::string& model) {
    QUOR_TRY(Statement stmt, conn.prepare("INSERT INTO meta(key, value) VALUES ('embed_model', ?1) "
                                          "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
    QUOR_TRY_STATUS(stmt.bind_text(1, model));
    return stmt.run();
}

// Reads the row twice, first the shared columns and then the counts, without a transaction of its
// own. Either read may find no row, and both cases give an empty optional.
Result<std::optional<IndexReport>> file_health(Connection& conn, const std::string& sha) {
    QUOR_TRY(std::optional<IndexedFile> file, get_file(conn, sha));
    if (!file) return std::optional<IndexReport>();
    IndexReport r;
    r.sha256 = sha;
    r.name = std::move(file->name);
    r.index_status = std::move(file->index_status);
    r.index_tier = std::move(file->index_tier);
    r.graph_status = std::move(file->graph_status);
    r.error = std::move(file->error);
    QUOR_TRY(
        bool found,
        detail::select_row(
            conn, "SELECT extracted_chars, total_chunks, bad_chunks, extract_ms, embed_ms FROM files WHERE sha256=?1",
            "report select", [&](Statement& s) { return s.bind_text(1, sha); },
            [&](Statement& s) -> Status {
                QUOR_TRY(r.extracted_chars, s.uint64(0));
                QUOR_TRY(r.total_chunks, s.uint64(1));
                QUOR_TRY(r.bad_chunks, s.uint64(2));
                QUOR_TRY(r.extract_ms, s.uint64(3));
                QUOR_TRY(r.embed_ms, s.uint64(4));
                return {};
            }));
    // The row read a moment ago is gone: a removal ran in between.
    if (!found) return std::optional<IndexReport>();
    r.health = health_of(r.index_status, r.extracted_chars, r.total_chunks, r.bad_chunks);
    return std::optional<IndexReport>(std::move(r));
}

}  // namespace quor_lib::ragstore::index
