/*
 * Opens the index database and brings it to a usable state before handing out the connection.
 * open_checked works in a fixed order: open, foreign keys, busy time-out, schema, missing columns,
 * vector storage, version stamp. Failures are noted in an Opening, whose SQLite code lets
 * connect_index choose between returning the error and replacing the file; open_index just returns
 * the error. check_index starts from connect_index, then tests the contents and may move the file
 * aside, which is why its own connection is closed first.
 */
#include "ragstore/index/db.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/fs.hpp"
#include "ragstore/index/errors.hpp"
#include "ragstore/vec_extension.hpp"
#include "shell/log.hpp"

namespace quor_lib::ragstore::index {

namespace {

using detail::with_context;

// NOMUTEX leaves out SQLite's lock per connection, so two threads must not use one connection at
// the same time.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// The schema, created on every open; every statement is a no-op for what already exists.
constexpr const char* kSchemaBatch = R"sql(PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT
);
CREATE TABLE IF NOT EXISTS files (
  sha256 TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  mime TEXT NOT NULL DEFAULT '',
  bytes INTEGER NOT NULL DEFAULT 0,
  added_at TEXT NOT NULL,
  extract_status TEXT NOT NULL DEFAULT 'pending',
  extract_error TEXT,
  extracted_chars INTEGER NOT NULL DEFAULT 0,
  index_status TEXT NOT NULL DEFAULT 'imported',
  index_tier TEXT NOT NULL DEFAULT 'none',
  graph_status TEXT NOT NULL DEFAULT 'none',
  error TEXT,
  total_chunks INTEGER NOT NULL DEFAULT 0,
  bad_chunks INTEGER NOT NULL DEFAULT 0,
  extract_ms INTEGER NOT NULL DEFAULT 0,
  embed_ms INTEGER NOT NULL DEFAULT 0,
  tier_override TEXT NOT NULL DEFAULT 'auto'
);
CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_sha TEXT NOT NULL REFERENCES files(sha256) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  text TEXT NOT NULL,
  heading_path TEXT NOT NULL DEFAULT '',
  token_est INTEGER NOT NULL DEFAULT 0,
  page_start INTEGER,
  page_end INTEGER
);
CREATE INDEX IF NOT EXISTS idx_chunks_file ON chunks(file_sha, seq);
CREATE TABLE IF NOT EXISTS nodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  name_norm TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS edges (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  src INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  dst INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  relation TEXT NOT NULL,
  weight REAL NOT NULL DEFAULT 1.0,
  chunk_id INTEGER NOT NULL,
  UNIQUE(src, dst, relation, chunk_id)
);
CREATE INDEX IF NOT EXISTS idx_edges_src ON edges(src);
CREATE TABLE IF NOT EXISTS mentions (
  node_id INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  chunk_id INTEGER NOT NULL,
  PRIMARY KEY(node_id, chunk_id)
);
)sql";

// The width must stay equal to kEmbeddingDims. The table is created only when missing, so a
// changed width would not reach a file that already has one.
constexpr const char* kCreateVecChunks =
    "CREATE VIRTUAL TABLE IF NOT EXISTS vec_chunks USING vec0(chunk_id INTEGER PRIMARY KEY, embedding float[768])";
constexpr const char* kCreateVecBlob =
    "CREATE TABLE IF NOT EXISTS vec_blob(chunk_id INTEGER PRIMARY KEY, embedding BLOB NOT NULL)";

// One open in progress: remembers the primary SQLite code of the failure that ended it and
// whether the file had opened, so that connect_index can tell a damaged or foreign file from a
// busy or unreachable one.
struct Opening {
    // Stays 0 until fail runs, and 0 lands in the default branch of file_at_fault, so an error
    // returned without passing through fail never condemns the file.
    int cause = 0;
    bool migrating = false;  // the file opened: what fails now is its schema or its contents

    QuorError fail(std::string_view context, const QuorError& err) {
        cause = primary_code(err);
        return with_context(context, err);
    }

    // True when the file itself is at fault: SQLite cannot read it, or it opened and its schema
    // cannot be brought to this version (another program's tables, a column of another type).
    // A busy or locked file, an I/O or permission failure, a full disk never are.
    bool file_at_fault() const {
        // CORRUPT and NOTADB condemn the file at any stage. The middle group is too general to do
        // so alone: a foreign meta table without a value column survives CREATE TABLE IF NOT
        // EXISTS, then the storage read fails with SQLITE_ERROR, and that counts against the file
        // only because migrating is already true.
        switch (cause) {
            case SQLITE_CORRUPT:
            case SQLITE_NOTADB: return true;
            case SQLITE_ERROR:
            case SQLITE_MISMATCH:
            case SQLITE_CONSTRAINT:
            case SQLITE_FORMAT: return migrating;
            default: return false;
        }
    }
};

// The meta "storage" value: nullopt when there is no row; a value that is not text fails.
Result<std::optional<std::string>> read_storage_meta(Connection& conn) {
    auto stmt = conn.prepare("SELECT value FROM meta WHERE key='storage'");
    if (!stmt.ok()) return std::move(stmt).error();
    QUOR_TRY(bool row, stmt->step());
    if (!row) return std::optional<std::string>();
    QUOR_TRY(std::string value, stmt->text(0));
    return std::optional<std::string>(std::move(value));
}

// Text other than the two known modes gives nullopt, the same as no row, so open_checked chooses a
// mode afresh and overwrites the stored text.
Result<std::optional<StorageMode>> recorded_mode(Connection& conn, Opening& op) {
    auto value = read_storage_meta(conn);
    if (!value.ok()) return op.fail("storage meta read", value.error());
    if (*value == "vec0") return std::optional<StorageMode>(StorageMode::Vec0);
    if (*value == "blob") return std::optional<StorageMode>(StorageMode::Blob);
    return std::optional<StorageMode>();
}

bool vec_answers(Connection& conn) {
    auto stmt = conn.prepare("SELECT vec_version()");
    if (!stmt.ok()) return false;
    return stmt->step().ok();
}

// SQLite has no ADD COLUMN IF NOT EXISTS, and adding a column twice is an error, so the name is
// looked up first, in column 1 of table_info.
Status ensure_column(Connection& conn, const std::string& column, const std::string& alter_sql, Opening& op) {
    auto stmt = conn.prepare("PRAGMA table_info(chunks)");
    if (!stmt.ok()) return op.fail("table_info prepare", stmt.error());
    bool present = false;
    Status rows = detail::for_each_row(*stmt, "table_info query", "table_info row", [&](Statement& s) -> Status {
        QUOR_TRY(std::string name, s.text(1));
        if (name == column) present = true;
        return {};
    });
    // The file passed the schema batch, so a failed listing is returned without its code.
    if (!rows.ok()) return rows;
    if (present) return {};
    Status st = conn.exec(alter_sql);
    if (!st.ok()) return op.fail("chunks column " + column, st.error());
    return {};
}

Result<Connection> open_checked(const fs::path& path, Opening& op) {
    auto opened = Connection::open(path, kOpenFlags);
    if (!opened.ok()) return op.fail("index.db open", opened.error());
    Connection conn = std::move(opened).value();
    int fk = 0;
    // Foreign keys are a setting of each SQLite connection, and the schema's ON DELETE CASCADE
    // clauses do nothing without them. The call reports the resulting state in fk, which is
    // checked as well as the return code.
    if (sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk) != SQLITE_OK || fk != 1) {
        return op.fail("index.db open", conn.last_error());
    }
    Status st = conn.busy_timeout(kBusyTimeoutMs);
    if (!st.ok()) return op.fail("index.db busy_timeout", st.error());
    // From here an SQLITE_ERROR means that the contents do not fit, not that the file could not be
    // opened, so this must come before the batch.
    op.migrating = true;
    st = conn.exec(kSchemaBatch);
    if (!st.ok()) return op.fail("index.db migrate failed", st.error());

    std::int64_t version = 0;
    {
        auto stmt = conn.prepare("PRAGMA user_version");
        if (!stmt.ok()) return op.fail("user_version read", stmt.error());
        auto row = stmt->step();
        if (!row.ok()) return op.fail("user_version read", row.error());
        if (*row) {
            auto v = stmt->int64(0);
            if (!v.ok()) return op.fail("user_version read", v.error());
            version = *v;
        }
    }
    // A new file also reads version 0 and enters here; the batch has just created both columns, so
    // ensure_column finds them and alters nothing. Only an older chunks table, which the batch
    // left as it was, gains them.
    if (version < kSchemaVersion) {
        QUOR_TRY_STATUS(ensure_column(conn, "page_start", "ALTER TABLE chunks ADD COLUMN page_start INTEGER", op));
        QUOR_TRY_STATUS(ensure_column(conn, "page_end", "ALTER TABLE chunks ADD COLUMN page_end INTEGER", op));
    }

    QUOR_TRY(std::optional<StorageMode> recorded, recorded_mode(conn, op));
    // A recorded mode wins over what the connection can do, so that vectors already stored are
    // looked for in the table they were written to.
    StorageMode mode = recorded ? *recorded : (vec_answers(conn) ? StorageMode::Vec0 : StorageMode::Blob);
    if (mode == StorageMode::Vec0) {
        Status vt = conn.exec(kCreateVecChunks);
        if (!vt.ok()) {
            log::warn("rag", "vec0 table creation failed ({}); falling back to BLOB storage",
                      vt.error().payload_text());
            // Both steps below follow from this: the BLOB table is created and, as recorded now
            // differs from mode, "blob" is written to meta.
            mode = StorageMode::Blob;
        }
    }
    if (mode == StorageMode::Blob) {
        st = conn.exec(kCreateVecBlob);
        if (!st.ok()) return op.fail("vec_blob table failed", st.error());
    }
    if (recorded != mode) {
        auto stmt = conn.prepare(
            "INSERT INTO meta(key, value) VALUES ('storage', ?1) "
            "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
        if (!stmt.ok()) return op.fail("storage meta", stmt.error());
        st = stmt->bind_text(1, storage_mode_text(mode));
        if (st.ok()) st = stmt->run();
        if (!st.ok()) return op.fail("storage meta", st.error());
    }
    if (version != kSchemaVersion) {
        // The stamp comes last: an open that fails earlier leaves the old version, and the next
        // one repeats the column step. The literal must equal kSchemaVersion, or each open would
        // write it again.
        st = conn.exec("PRAGMA user_version = 2;");
        if (!st.ok()) return op.fail("user_version", st.error());
    }
    return conn;
}

}  // namespace

Result<fs::path> index_db_path(const fs::path& data_root) {
    fs::path dir = data_root / "rag";
    QUOR_TRY_STATUS(platform::create_dir_all(dir));
    return dir / "index.db";
}

Result<Connection> open_index(const fs::path& path) {
    Opening op;
    return open_checked(path, op);
}

Result<Connection> connect_index(const fs::path& data_root) {
    register_vec_extension();
    QUOR_TRY(fs::path path, index_db_path(data_root));
    Opening op;
    auto first = open_checked(path, op);
    if (first.ok()) return first;
    if (op.cause == SQLITE_BUSY || op.cause == SQLITE_LOCKED) return first;
    // Something that is not a file (a directory) where the index belongs is set aside like a
    // damaged file: nothing else can be done with it and nothing in it is ours to read.
    std::error_code ec;
    // Opening a directory gives a code that file_at_fault does not count, hence the separate test.
    // If is_directory itself fails it answers false, and the code alone decides.
    const bool not_a_file = fs::is_directory(path, ec);
    if (!op.file_at_fault() && !not_a_file) return first;
    log::error("rag", "index.db open failed ({}); quarantining + recreating", first.error().to_string());
    quarantine_index(path);
    return open_index(path);
}

void quarantine_index(const fs::path& db_path) {
    auto target = platform::set_aside(db_path, fmt::format("index.db.corrupt-{}", time::unix_seconds()));
    // If the database stays, its log must stay with it: committed pages may exist only in the -wal
    // file, and parting the two would lose them.
    if (!target.ok()) return;
    log::warn("rag", "quarantined unreadable index.db to {}", text::debug_quote(target->string()));
    // The log and shared-memory files go with it: a fresh index must never replay an old log.
    for (const char* suffix : {"-wal", "-shm"}) {
        // The suffix goes on the name the database really got, which may differ from the one asked
        // for: index.db.corrupt-1000 is joined by index.db.corrupt-1000-wal, so the set still
        // belongs together.
        fs::path from = db_path;
        from += suffix;
        (void)platform::set_aside(from, target->filename().string() + suffix);
    }
}

IndexCheck check_index(const fs::path& data_root) {
    IndexCheck found;
    std::optional<std::string> verdict;
    {
        auto conn = connect_index(data_root);
        if (!conn.ok()) return found;
        auto answer = [&]() -> Result<std::string> {
            QUOR_TRY(Statement stmt, conn->prepare("PRAGMA quick_check"));
            QUOR_TRY(bool row, stmt.step());
            if (!row) return std::string();
            return stmt.text(0);
        }();
        if (!answer.ok()) log::warn("rag", "index.db quick_check failed: {}", answer.error().payload_text());
        // Only the first row is read: an undamaged file answers the single row "ok", so any other
        // first row is enough. A check that could not run is logged above and does not condemn the
        // file.
        if (answer.ok() && *answer != "ok") {
            verdict = *answer;
        } else {
            auto model = [&]() -> Result<std::optional<std::string>> {
                QUOR_TRY(Statement stmt, conn->prepare("SELECT value FROM meta WHERE key='embed_model'"));
                QUOR_TRY(bool row, stmt.step());
                if (!row) return std::optional<std::string>();
                return stmt.opt_text(0);
            }();
            // A failed read, a missing row and a NULL value all pass without a warning; only
            // stored text that differs is reported.
            if (model.ok() && *model && **model != kEmbedModelName) {
                log::warn("rag", "embed model changed ({} -> {}); vectors stale — reindex offered in Files view",
                          **model, kEmbedModelName);
                found.stale_model = **model;
            }
        }
    }  // the connection is closed before its file is moved
    if (!verdict) return found;
    log::warn("rag", "index.db quick_check: {} — quarantine + rebuild scheduled", *verdict);
    if (auto path = index_db_path(data_root); path.ok()) {
        quarantine_index(*path);
        found.quarantined = true;
    }
    return found;
}

// Makes the same choice as open_checked but writes nothing. The Opening is there only because
// recorded_mode needs one.
Result<StorageMode> storage_mode(Connection& conn) {
    Opening op;
    QUOR_TRY(std::optional<StorageMode> recorded, recorded_mode(conn, op));
    if (recorded) return *recorded;
    return vec_answers(conn) ? StorageMode::Vec0 : StorageMode::Blob;
}

}  // namespace quor_lib::ragstore::index
