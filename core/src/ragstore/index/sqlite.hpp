// A thin RAII layer over SQLite's C interface: one connection, its prepared statements,
// binding, stepping and typed column reads. Every failure is a Db error carrying SQLite's
// extended result code and its message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quor_lib::ragstore::index {

namespace fs = std::filesystem;

class Statement;

// One open database connection. Move-only; closed when destroyed. Opened without SQLite's
// per-connection mutex: use it, and every statement prepared on it, from one thread at a time.
class Connection {
public:
    // Opens (or with SQLITE_OPEN_CREATE creates) the file with the given SQLITE_OPEN_* flags.
    static Result<Connection> open(const fs::path& path, int flags);

    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Status busy_timeout(int ms);
    // Runs every statement of the text in order, discarding rows.
    Status exec(const std::string& sql);
    Result<Statement> prepare(std::string_view sql);
    std::int64_t last_insert_rowid() const;

    // The connection's current error as a Db error (code and message).
    QuorError last_error() const;
    // The raw handle, for calls this layer does not wrap. Owned by the connection.
    sqlite3* raw() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// A prepared statement. It must not outlive the connection that prepared it.
class Statement {
public:
    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    Status bind_text(int index, std::string_view text);
    Status bind_opt_text(int index, const std::optional<std::string>& text);  // nullopt binds NULL
    Status bind_int64(int index, std::int64_t value);
    Status bind_opt_int64(int index, const std::optional<std::int64_t>& value);
    Status bind_blob(int index, std::string_view bytes);

    // Advances: true when a row is ready, false when the statement has finished.
    Result<bool> step();
    // Steps to completion, discarding rows.
    Status run();
    // Makes the statement ready to run again, with every parameter back to NULL.
    void reset();

    // Columns are numbered from 0. Each read checks the stored type: a value of another type
    // is a Db error (SQLITE_MISMATCH) naming the column.
    Result<std::string> text(int col) const;                         // TEXT
    Result<std::optional<std::string>> opt_text(int col) const;      // TEXT or NULL
    Result<std::int64_t> int64(int col) const;                       // INTEGER
    Result<std::uint64_t> uint64(int col) const;                     // INTEGER, not negative
    Result<std::uint32_t> uint32(int col) const;                     // INTEGER within 0..2^32-1
    Result<std::optional<std::uint32_t>> opt_uint32(int col) const;  // the same, or NULL
    Result<double> real(int col) const;                              // REAL, or INTEGER converted
    Result<std::string> blob(int col) const;                         // BLOB, as raw bytes

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Status check_bind(int rc) const;
    QuorError type_error(int col, int expected) const;
    QuorError range_error(int col, std::int64_t value) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// The primary result code of a Db error (its extended code masked to the low byte); 0 for an
// error of any other kind.
int primary_code(const QuorError& err);

}  // namespace quor_lib::ragstore::index
