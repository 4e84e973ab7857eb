/*
 * Wraps the SQLite C interface so that failures come back as error values carrying SQLite's code
 * and message. A Connection prepares Statements, which are bound, stepped and then read column by
 * column while a row is current. Statements keep the connection's raw handle for their error
 * texts, so the connection must stay open while they are in use. Column readers check the stored
 * type first and refuse a mismatch, where SQLite itself would convert.
 */
#include "ragstore/index/sqlite.hpp"

#include <limits>
#include <utility>

namespace quor_lib::ragstore::index {

namespace {

// The code and message describe the handle's latest call, so this must run before anything else
// uses the connection; `rc` counts only when there is no handle.
QuorError db_error(sqlite3* db, int rc) {
    if (db == nullptr) return QuorError::sqlite(rc);
    return QuorError(error::DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)});
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

Result<Connection> Connection::open(const fs::path& path, int flags) {
    const std::string& name = path.native();
    // The C call stops at the first nul, so a name such as "a\0b" would silently open "a".
    if (name.find('\0') != std::string::npos) {
        return QuorError(error::DbError{SQLITE_MISUSE, "path holds a nul byte: " + name.substr(0, name.find('\0'))});
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message belongs to the handle, so it is copied into the error before the close
        // below.
        QuorError err = db != nullptr ? QuorError(error::DbError{rc, sqlite3_errmsg(db)}) : QuorError::sqlite(rc);
        // SQLite usually hands back a handle even when opening fails, and it must be closed;
        // closing null does nothing.
        sqlite3_close_v2(db);
        return err;
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The v2 close accepts a connection that still has unfinalized statements and defers its
        // release until the last one is finalized.
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Status Connection::busy_timeout(int ms) {
    int rc = sqlite3_busy_timeout(db_, ms);
    if (rc != SQLITE_OK) return db_error(db_, rc);
    return {};
}

Status Connection::exec(const std::string& sql) {
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return db_error(db_, rc);
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The null tail argument drops whatever follows the first statement, so text holding several
    // statements belongs in exec.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return db_error(db_, rc);
    }
    // Blank or comment-only SQL prepares successfully but yields no statement.
    if (stmt == nullptr) return QuorError(error::DbError{SQLITE_MISUSE, "empty statement"});
    return Statement(db_, stmt);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

QuorError Connection::last_error() const { return db_error(db_, sqlite3_errcode(db_)); }

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::check_bind(int rc) const {
    if (rc != SQLITE_OK) return db_error(db_, rc);
    return {};
}

Status Statement::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before the
    // step.
    return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_opt_text(int index, const std::optional<std::string>& text) {
    if (!text) return check_bind(sqlite3_bind_null(stmt_, index));
    return bind_text(index, *text);
}

Status Statement::bind_int64(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_opt_int64(int index, const std::optional<std::int64_t>& value) {
    if (!value) return check_bind(sqlite3_bind_null(stmt_, index));
    return bind_int64(index, *value);
}

Status Statement::bind_blob(int index, std::string_view bytes) {
    return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return db_error(db_, rc);
}

// Rows are stepped over and discarded, so a statement that returns some still runs to its end.
Status Statement::run() {
    while (true) {
        auto row = step();
        if (!row.ok()) return std::move(row).error();
        if (!*row) return {};
    }
}

void Statement::reset() {
    // The result is ignored because it only repeats the error of the last step, already reported
    // there. Reset alone would keep the old bindings, hence the clear.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

QuorError Statement::type_error(int col, int expected) const {
    const char* name = sqlite3_column_name(stmt_, col);
    // A NULL in a text column reads "invalid column type Null at index 2 (name), expected Text".
    return QuorError(error::DbError{SQLITE_MISMATCH, std::string("invalid column type ") +
                                                         type_name(sqlite3_column_type(stmt_, col)) + " at index " +
                                                         std::to_string(col) + " (" + (name ? name : "?") +
                                                         "), expected " + type_name(expected)});
}

QuorError Statement::range_error(int col, std::int64_t value) const {
    return QuorError(error::DbError{
        SQLITE_MISMATCH, "integer " + std::to_string(value) + " out of range at index " + std::to_string(col)});
}

Result<std::string> Statement::text(int col) const {
    // The type is tested before the value is fetched, since fetching may convert it and make the
    // type meaningless.
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return type_error(col, SQLITE_TEXT);
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    // Asked for after the text pointer, so the length is that of the UTF-8 form; using it keeps
    // embedded nul bytes.
    int n = sqlite3_column_bytes(stmt_, col);
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
    QUOR_TRY(std::string t, text(col));
    return std::optional<std::string>(std::move(t));
}

Result<std::int64_t> Statement::int64(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return type_error(col, SQLITE_INTEGER);
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::uint64_t> Statement::uint64(int col) const {
    QUOR_TRY(std::int64_t v, int64(col));
    // SQLite integers are signed, so a stored -1 is refused here and does not wrap to a huge
    // count.
    if (v < 0) return range_error(col, v);
    return static_cast<std::uint64_t>(v);
}

Result<std::uint32_t> Statement::uint32(int col) const {
    QUOR_TRY(std::int64_t v, int64(col));
    // 4294967295 passes and 4294967296 is refused, where a bare cast would give 0.
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return range_error(col, v);
    return static_cast<std::uint32_t>(v);
}

Result<std::optional<std::uint32_t>> Statement::opt_uint32(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::uint32_t>();
    QUOR_TRY(std::uint32_t v, uint32(col));
    return std::optional<std::uint32_t>(v);
}

Result<double> Statement::real(int col) const {
    int type = sqlite3_column_type(stmt_, col);
    // Integers are accepted too, so a stored 3 reads as 3.0.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return type_error(col, SQLITE_FLOAT);
    return sqlite3_column_double(stmt_, col);
}

Result<std::string> Statement::blob(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return type_error(col, SQLITE_BLOB);
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    // SQLite returns a null pointer for a zero-length blob, which is a valid empty value.
    if (p == nullptr || n == 0) return std::string();
    return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

int primary_code(const QuorError& err) {
    const error::DbError* db = err.db();
    // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
    // SQLITE_BUSY. An error that is not from the database gives 0.
    return db != nullptr ? (db->code & 0xff) : 0;
}

}  // namespace quor_lib::ragstore::index
