// Small file-system layer, through which the core's stores reach the operating system's file
// functions: whole reads, appends, flushes, directory listings, kinds, renames and removals.
// Every failure is an Io error that names the path the failing call was about (IoError::path);
// a missing file is one for which QuorError::is_not_found() holds. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quor_lib::platform {

namespace fs = std::filesystem;

// The Io error of a call on `path` that failed with the error number `err`.
QuorError posix_error(const fs::path& path, int err);
QuorError io_error(const std::error_code& ec, const fs::path& path = {});

// Creates the directory and its missing parents (0777 before the umask); existing is fine.
Status create_dir_all(const fs::path& dir);
// Creates one directory (0777 before the umask); EEXIST when anything is there already.
Status create_dir(const fs::path& dir);

// Every reader of this layer opens its file without blocking (O_NONBLOCK, O_NOCTTY) and judges
// it by the opened descriptor: a FIFO, a device or a socket, also behind a link, also one
// swapped in after an earlier check, is refused at once with not_regular_error, never waited on
// or read without end; a directory with the Io error of EISDIR. Links are followed.

// Opens a regular file for reading as the readers here do: the descriptor, or -1 with `err` set
// (a FIFO, device or socket gives not_regular_error; a directory the Io error of EISDIR).
int open_regular(const fs::path& path, QuorError& err);
// Reads a regular file whole.
Result<std::string> read_file(const fs::path& path);
// Reads a regular file whole, refusing with too_large_error one whose recorded size is past
// `max_bytes` (before reading) or that proves longer while it is read (at most `max_bytes` + 1
// bytes are ever read).
Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes);
// Reads a regular file from its start in pieces of `piece` bytes (only the last may be shorter),
// handing each to `sink` in order; stops early, successfully, when `sink` answers false.
Status read_pieces(const fs::path& path, std::size_t piece, const std::function<bool(std::string_view)>& sink);
// The Io error "not a regular file" naming the path: what the readers answer for a FIFO, a
// device or a socket. is_not_regular holds for it and for the EISDIR of a directory.
QuorError not_regular_error(const fs::path& path);
bool is_not_regular(const QuorError& err);
// The Io error "file is larger than {max_bytes} bytes" naming the path: what the capped readers
// answer for a file past their cap.
QuorError too_large_error(const fs::path& path, std::uint64_t max_bytes);

// How a bounded read ended.
enum class ReadEnd { Complete, TooLarge, Cancelled };
struct BoundedRead {
    std::string bytes;  // what was read: the whole file when Complete
    ReadEnd end = ReadEnd::Complete;
};
// Reads a regular file whole, but never more than `max_bytes` + 1 bytes: as soon as the file
// proves longer than `max_bytes` (whatever its recorded size said), the read stops as TooLarge;
// when `cancel` is set (looked at between pieces) it stops as Cancelled.
Result<BoundedRead> read_regular_file(const fs::path& path, std::uint64_t max_bytes,
                                      const std::atomic<bool>* cancel = nullptr);
// The same as read_pieces.
Status read_regular_pieces(const fs::path& path, std::size_t piece, const std::function<bool(std::string_view)>& sink);
// Hands the lines of a file to `line` from the last to the first, each without its line feed,
// reading fixed-size blocks backwards from the end: the cost follows what is read, not the
// file's length. The text after the last line feed (a line still being written) comes first;
// a file that ends with a line feed gives no empty line there. Stops when `line` answers false.
// The views are valid only during the call. A file whose size is past `max_bytes` is refused
// with too_large_error before anything is read.
Status read_lines_backwards(const fs::path& path, const std::function<bool(std::string_view)>& line,
                            std::uint64_t max_bytes = UINT64_MAX);
// The same, but a line longer than `max_line` bytes is never held: it is read past and handed
// to `long_line` as its length instead (which answers, as `line` does, whether to go on), so
// the memory a read takes stays within a block and one line of `max_line` bytes.
Status read_lines_backwards(const fs::path& path, const std::function<bool(std::string_view)>& line,
                            std::uint64_t max_bytes, std::size_t max_line,
                            const std::function<bool(std::uint64_t)>& long_line);
// Sets a file's permission bits (chmod, following links).
Status set_mode(const fs::path& path, unsigned mode);
// Appends the text to the file in one append-mode open, creating it (0666 before the umask)
// when missing. Not flushed to the device.
Status append_text(const fs::path& path, std::string_view text);

// Writes every byte, continuing after partial writes and retrying interrupted ones; a write that
// accepts nothing fails with "failed to write whole buffer".
Status write_all(int fd, std::string_view data);
// The same for a file of this layer's own: errors name `path`, and test faults may fire.
Status write_all(int fd, std::string_view data, const fs::path& path);
// Flushes a file to the storage device, retrying when interrupted.
Status sync_fd(int fd);
Status sync_fd(int fd, const fs::path& path);
// Flushes a directory, so that renames inside it survive a power loss.
Status sync_dir(const fs::path& dir);

// Renames, replacing an existing target in one step (a link at the target is replaced, never
// followed).
Status rename_replacing(const fs::path& from, const fs::path& to);
// Renames without ever replacing an existing target (EEXIST when it exists).
Status rename_noreplace(const fs::path& from, const fs::path& to);
// Moves an unusable file out of the way under the first free name of `aside_name`,
// "{aside_name}.1", "{aside_name}.2", ... in its own directory; answers the new path. An earlier
// file set aside is never replaced. Not found when the file is gone already.
Result<fs::path> set_aside(const fs::path& file, const std::string& aside_name);

// Removes a file, or a symbolic link itself.
Status remove_file(const fs::path& path);
// Removes a tree without following symbolic links: a link or a file goes itself, a directory
// with everything below it. A missing path is not an error.
Status remove_tree(const fs::path& path);

// Makes `link` a new hard link to the file `target`: EEXIST when anything is at `link`, EXDEV
// when the two are on different file systems.
Status hard_link(const fs::path& target, const fs::path& link);

// Which file a path names (following links) and its size: two paths with the same device and
// inode are one file.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
};
Result<FileId> file_id(const fs::path& path);

enum class FileKind { Directory, Regular, Symlink, Other };
enum class Links { Follow, NoFollow };
// The kind of file at the path; with Links::NoFollow a symbolic link is reported as one.
Result<FileKind> file_kind(const fs::path& path, Links links);

struct ListOptions {
    // NoFollow: a symbolic link at `dir` is refused (ELOOP) instead of listed through.
    Links links = Links::Follow;
    // False: an entry that cannot be read fails the listing. True: that entry is skipped and
    // the listing goes on (it stops, with what it has, after many errors in a row).
    bool skip_unreadable = false;
};
// The names in a directory, in the order the system gives them, without "." and "..".
Result<std::vector<std::string>> list_dir(const fs::path& dir, const ListOptions& options = {});

// What a listing says of an entry's type, without looking at the entry itself: Other for a
// link, a directory or anything else, Unknown where the file system does not tell.
enum class EntryType { Regular, Other, Unknown };
struct ListedEntry {
    std::string name;
    EntryType type = EntryType::Unknown;
};
// The entries of the directory open at dir_fd, as list_dir gives them (an unreadable entry fails
// the listing); errors name `dir`. The descriptor stays open and is not moved.
Result<std::vector<ListedEntry>> list_dir_at(int dir_fd, const fs::path& dir);

}  // namespace quor_lib::platform
