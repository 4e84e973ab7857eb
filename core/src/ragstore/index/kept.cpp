/*
 * Ties a connection to the identity of its file and decides, just before closing, whether SQLite
 * may still checkpoint into it.
 */
#include "ragstore/index/kept.hpp"

#include "platform/fs.hpp"

namespace quor_lib::ragstore::index {

Result<KeptFile> KeptFile::at(const fs::path& path) {
    QUOR_TRY(platform::FileId id, platform::file_id(path));
    return KeptFile{path, id.device, id.inode};
}

bool KeptFile::at_path() const {
    auto now = at(path);
    return now.ok() && *now == *this;
}

void keep_log_on_close(Connection& conn) {
    int persist = 1;
    (void)sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    (void)conn.exec("PRAGMA journal_size_limit = 0");
}

void close_kept(Connection conn, const KeptFile& file, bool untouched) {
    // A failed lookup counts as having left the path; the flag must be set before `conn` is
    // destroyed.
    if (untouched || !file.at_path()) {
        (void)sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
}  // `conn` closes here

}  // namespace quor_lib::ragstore::index
