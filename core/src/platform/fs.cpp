#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/fault.hpp"

namespace quor_lib::platform {

namespace {

// Errors in a row after which a listing that skips unreadable entries gives up.
constexpr int kMaxListErrorsInARow = 16;

// open(2) with the Open fault checked first.
int open_checked(const fs::path& path, int flags, mode_t mode = 0) {
    if (auto f = fault::take(fault::Call::Open, path)) {
        errno = f->error;
        return -1;
    }
    return ::open(path.c_str(), flags, mode);
}

Status write_loop(int fd, std::string_view data, const fs::path& path, bool faults) {
    std::size_t off = 0;
    while (off < data.size()) {
        std::size_t want = data.size() - off;
        ssize_t n;
        auto f = faults ? fault::take(fault::Call::Write, path) : std::nullopt;
        if (f && f->error != 0) {
            n = -1;
            errno = f->error;
        } else if (f) {
            want = std::min(want, f->short_bytes);
            n = want == 0 ? 0 : ::write(fd, data.data() + off, want);
        } else {
            n = ::write(fd, data.data() + off, want);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return posix_error(path, errno);
        }
        if (n == 0) {
            error::IoError e = error::IoError::custom("failed to write whole buffer");
            e.path = path.string();
            return QuorError(std::move(e));
        }
        off += static_cast<std::size_t>(n);
    }
    return {};
}

Status sync_checked(int fd, const fs::path& path, bool faults) {
    if (faults) {
        if (auto f = fault::take(fault::Call::Sync, path)) return posix_error(path, f->error);
    }
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return posix_error(path, errno);
    }
    return {};
}

bool rename_fault(const fs::path& from, const fs::path& to) {
    auto f = fault::take(fault::Call::Rename, from);
    if (!f) f = fault::take(fault::Call::Rename, to);
    if (f) errno = f->error;
    return f.has_value();
}

}  // namespace

QuorError posix_error(const fs::path& path, int err) {
    error::IoError e = error::IoError::from_errno(err);
    e.path = path.string();
    return QuorError(std::move(e));
}

QuorError io_error(const std::error_code& ec, const fs::path& path) { return posix_error(path, ec.value()); }

Status create_dir_all(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return io_error(ec, dir);
    return {};
}

Status create_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0777) != 0) return posix_error(dir, errno);
    return {};
}

// Opens a file for reading only when it is a regular file. O_NONBLOCK keeps the open of a FIFO
// without a writer (or of a device that waits) from holding the caller; the kind is taken from
// the opened descriptor, so nothing swapped in after an earlier check gets through. Answers the
// descriptor, or -1 with the error in `err`.
int open_regular(const fs::path& path, QuorError& err) {
    int fd = open_checked(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        err = posix_error(path, errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        err = posix_error(path, errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        // A directory answers what reading one always has.
        err = S_ISDIR(st.st_mode) ? posix_error(path, EISDIR) : not_regular_error(path);
        ::close(fd);
        return -1;
    }
    // Reads of a regular file never wait anyway; the flag is dropped to read as usual.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

namespace {

// read(2) that retries interrupted calls; -1 with errno on failure.
ssize_t read_some(int fd, char* buf, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, buf, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// read_pieces on an open descriptor, which it closes.
Status read_pieces_fd(int fd, const fs::path& path, std::size_t piece,
                      const std::function<bool(std::string_view)>& sink) {
    std::string buf(std::max<std::size_t>(piece, 1), '\0');
    bool more = true;
    while (more) {
        std::size_t filled = 0;
        while (filled < buf.size()) {  // a piece is filled whole unless the file ends
            ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                QuorError err = posix_error(path, errno);
                ::close(fd);
                return err;
            }
            if (n == 0) {
                more = false;
                break;
            }
            filled += static_cast<std::size_t>(n);
        }
        if (filled == 0) break;
        if (!sink(std::string_view(buf.data(), filled))) break;
    }
    ::close(fd);
    return {};
}

}  // namespace

Status read_regular_pieces(const fs::path& path, std::size_t piece, const std::function<bool(std::string_view)>& sink) {
    QuorError err = not_regular_error(path);
    int fd = open_regular(path, err);
    if (fd < 0) return err;
    return read_pieces_fd(fd, path, piece, sink);
}

namespace {
constexpr const char* kNotRegular = "not a regular file";
}  // namespace

bool is_not_regular(const QuorError& err) {
    const error::IoError* io = err.io();
    return io != nullptr && ((io->os_code == 0 && io->message == kNotRegular) || io->os_code == EISDIR);
}

QuorError not_regular_error(const fs::path& path) {
    error::IoError e = error::IoError::custom(kNotRegular);
    e.path = path.string();
    return QuorError(std::move(e));
}

QuorError too_large_error(const fs::path& path, std::uint64_t max_bytes) {
    error::IoError e = error::IoError::custom("file is larger than " + std::to_string(max_bytes) + " bytes");
    e.path = path.string();
    return QuorError(std::move(e));
}

Result<BoundedRead> read_regular_file(const fs::path& path, std::uint64_t max_bytes, const std::atomic<bool>* cancel) {
    QuorError err = not_regular_error(path);
    int fd = open_regular(path, err);
    if (fd < 0) return err;
    BoundedRead out;
    struct stat st {};
    // The recorded size only sizes the buffer; what counts is what the reads deliver.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        out.bytes.reserve(std::size_t(std::min<std::uint64_t>(std::uint64_t(st.st_size), max_bytes) + 1));
    }
    constexpr std::size_t kPiece = 1 << 20;
    std::string buf(kPiece, '\0');
    for (;;) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            out.end = ReadEnd::Cancelled;
            break;
        }
        const std::uint64_t room = max_bytes + 1 - out.bytes.size();
        ssize_t n = read_some(fd, buf.data(), std::size_t(std::min<std::uint64_t>(kPiece, room)));
        if (n < 0) {
            QuorError failed = posix_error(path, errno);
            ::close(fd);
            return failed;
        }
        if (n == 0) break;
        out.bytes.append(buf.data(), std::size_t(n));
        if (out.bytes.size() > max_bytes) {
            out.end = ReadEnd::TooLarge;
            break;
        }
    }
    ::close(fd);
    return out;
}

namespace {

// read_file with a cap; UINT64_MAX for none.
Result<std::string> read_whole(const fs::path& path, std::uint64_t max_bytes) {
    QuorError err = not_regular_error(path);
    int fd = open_regular(path, err);
    if (fd < 0) return err;
    struct stat st {};
    const std::uint64_t recorded = ::fstat(fd, &st) == 0 && st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
    if (recorded > max_bytes) {
        ::close(fd);
        return too_large_error(path, max_bytes);
    }
    // Sized for what the file holds now and one byte more, so that the end shows in one read
    // and a large file is not copied as the text grows; the reads go straight into the text.
    constexpr std::uint64_t kMinGrowth = 64 * 1024;
    std::string out(std::size_t(recorded + 1), '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == out.size()) {
            const std::uint64_t grown = std::max<std::uint64_t>(std::uint64_t(out.size()) * 2, kMinGrowth);
            out.resize(std::size_t(max_bytes == UINT64_MAX ? grown : std::min(grown, max_bytes + 1)));
        }
        ssize_t n = read_some(fd, out.data() + filled, out.size() - filled);
        if (n < 0) {
            QuorError failed = posix_error(path, errno);
            ::close(fd);
            return failed;
        }
        if (n == 0) break;
        filled += std::size_t(n);
        if (filled > max_bytes) {
            ::close(fd);
            return too_large_error(path, max_bytes);
        }
    }
    ::close(fd);
    out.resize(filled);
    return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) { return read_whole(path, UINT64_MAX); }

Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) { return read_whole(path, max_bytes); }

Status read_pieces(const fs::path& path, std::size_t piece, const std::function<bool(std::string_view)>& sink) {
    return read_regular_pieces(path, piece, sink);
}

Status read_lines_backwards(const fs::path& path, const std::function<bool(std::string_view)>& line,
                            std::uint64_t max_bytes) {
    return read_lines_backwards(path, line, max_bytes, SIZE_MAX, [](std::uint64_t) { return true; });
}

Status read_lines_backwards(const fs::path& path, const std::function<bool(std::string_view)>& line,
                            std::uint64_t max_bytes, std::size_t max_line,
                            const std::function<bool(std::uint64_t)>& long_line) {
    constexpr std::size_t kBlock = 64 * 1024;
    QuorError opened = not_regular_error(path);
    int fd = open_regular(path, opened);
    if (fd < 0) return opened;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        QuorError err = posix_error(path, errno);
        ::close(fd);
        return err;
    }
    if (std::uint64_t(st.st_size) > max_bytes) {
        ::close(fd);
        return too_large_error(path, max_bytes);
    }
    // `pending` holds, last first, the pieces of the line that began in an earlier block and
    // follows the current block's text; they are joined once that line's start is found, so a
    // long line costs its length, not more. A line that grows past `max_line` is no longer
    // kept: only its length is counted (`pending_bytes`), until its start is found.
    std::string block(kBlock, '\0');
    std::vector<std::string> pending;
    std::uint64_t pending_bytes = 0;
    bool over = false;
    std::string joined;
    auto keep = [&](std::string_view piece) {
        pending_bytes += piece.size();
        if (!over && pending_bytes > max_line) {
            over = true;
            std::vector<std::string>().swap(pending);
        }
        if (!over) pending.emplace_back(piece);
    };
    // Hands out the line whose first bytes are `head`, followed by what is pending.
    auto hand_out = [&](std::string_view head) -> bool {
        const std::uint64_t length = head.size() + pending_bytes;
        const bool too_long = over || length > max_line;
        std::string_view text = head;
        if (!too_long && !pending.empty()) {
            joined.assign(head);
            for (auto it = pending.rbegin(); it != pending.rend(); ++it) joined += *it;
            text = joined;
        }
        pending.clear();
        pending_bytes = 0;
        over = false;
        return too_long ? long_line(length) : line(text);
    };
    auto off = static_cast<std::uint64_t>(st.st_size);
    bool at_end = true;  // nothing handed out or kept yet: the text after the last line feed
    bool stopped = false;
    while (off > 0 && !stopped) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, off));
        off -= n;
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd, block.data() + got, n - got, static_cast<off_t>(off + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                // 0: the file was cut shorter while being read.
                QuorError err = posix_error(path, r < 0 ? errno : EIO);
                ::close(fd);
                return err;
            }
            got += static_cast<std::size_t>(r);
        }
        std::string_view b(block.data(), n);
        std::size_t end = n;  // b[0, end) is not handed out yet
        while (end > 0) {
            std::size_t nl = b.rfind('\n', end - 1);
            if (nl == std::string_view::npos) break;
            std::string_view head = b.substr(nl + 1, end - nl - 1);
            const bool empty_tail = at_end && head.empty() && pending_bytes == 0;
            at_end = false;
            end = nl;
            if (empty_tail) continue;
            if (!hand_out(head)) {
                stopped = true;
                break;
            }
        }
        if (!stopped && end > 0) {
            keep(b.substr(0, end));
            at_end = false;
        }
    }
    ::close(fd);
    // The first line, which no line feed precedes.
    if (!stopped && st.st_size > 0) hand_out({});
    return {};
}

Status set_mode(const fs::path& path, unsigned mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return posix_error(path, errno);
    return {};
}

Status append_text(const fs::path& path, std::string_view text) {
    int fd = open_checked(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return posix_error(path, errno);
    Status st = write_loop(fd, text, path, true);
    ::close(fd);
    return st;
}

Status write_all(int fd, std::string_view data) { return write_loop(fd, data, {}, false); }

Status write_all(int fd, std::string_view data, const fs::path& path) { return write_loop(fd, data, path, true); }

Status sync_fd(int fd) { return sync_checked(fd, {}, false); }

Status sync_fd(int fd, const fs::path& path) { return sync_checked(fd, path, true); }

Status sync_dir(const fs::path& dir) {
    const fs::path where = dir.empty() ? fs::path(".") : dir;
    int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return posix_error(where, errno);
    Status st = sync_checked(fd, where, true);
    ::close(fd);
    return st;
}

Status rename_replacing(const fs::path& from, const fs::path& to) {
    if (rename_fault(from, to) || ::rename(from.c_str(), to.c_str()) != 0) return posix_error(from, errno);
    return {};
}

Status rename_noreplace(const fs::path& from, const fs::path& to) {
    if (rename_fault(from, to)) return posix_error(from, errno);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return posix_error(errno == EEXIST ? to : from, errno);
    // The file system cannot rename without replacing: link then unlink never replaces.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    if (errno != EPERM) return posix_error(errno == EEXIST ? to : from, errno);
    // A directory cannot be linked: rename it when nothing is at the target (a directory
    // appearing there in between could still be replaced; nothing of ours makes one).
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return posix_error(to, EEXIST);
    if (errno != ENOENT) return posix_error(to, errno);
    if (::rename(from.c_str(), to.c_str()) != 0) return posix_error(from, errno);
    return {};
}

Result<fs::path> set_aside(const fs::path& file, const std::string& aside_name) {
    const fs::path dir = file.parent_path();
    for (int n = 0; n <= 1000; ++n) {
        fs::path to = dir / (n == 0 ? aside_name : aside_name + "." + std::to_string(n));
        Status st = rename_noreplace(file, to);
        if (st.ok()) return to;
        const auto* io = st.error().io();
        if (io == nullptr || io->os_code != EEXIST) return std::move(st).error();
    }
    return posix_error(file, EEXIST);
}

Status remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return posix_error(path, errno);
    return {};
}

Status remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);  // never follows links, at the top or below it
    if (ec) return io_error(ec, path);
    return {};
}

Status hard_link(const fs::path& target, const fs::path& link) {
    if (::link(target.c_str(), link.c_str()) != 0) return posix_error(link, errno);
    return {};
}

Result<FileId> file_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return posix_error(path, errno);
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size)};
}

Result<FileKind> file_kind(const fs::path& path, Links links) {
    struct stat st {};
    int r = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r != 0) return posix_error(path, errno);
    if (S_ISDIR(st.st_mode)) return FileKind::Directory;
    if (S_ISREG(st.st_mode)) return FileKind::Regular;
    if (S_ISLNK(st.st_mode)) return FileKind::Symlink;
    return FileKind::Other;
}

namespace {

// Reads the listing of the directory open at fd (a descriptor it takes over and closes), calling
// take for each entry other than "." and "..".
Status read_listing(int fd, const fs::path& dir, bool skip_unreadable, const std::function<void(const dirent&)>& take) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        QuorError err = posix_error(dir, errno);
        ::close(fd);
        return err;
    }
    int errors_in_a_row = 0;
    while (true) {
        auto f = fault::take(fault::Call::ReadDir, dir);
        errno = 0;
        dirent* e = ::readdir(d);
        int err = errno;
        if (f) {
            e = nullptr;  // the entry just read counts as unreadable
            err = f->error;
        }
        if (e == nullptr) {
            if (err == 0) break;
            if (!skip_unreadable) {
                ::closedir(d);
                return posix_error(dir, err);
            }
            if (++errors_in_a_row >= kMaxListErrorsInARow) break;
            continue;
        }
        errors_in_a_row = 0;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        take(*e);
    }
    ::closedir(d);
    return {};
}

}  // namespace

Result<std::vector<std::string>> list_dir(const fs::path& dir, const ListOptions& options) {
    const int nofollow = options.links == Links::NoFollow ? O_NOFOLLOW : 0;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
    if (fd < 0) return posix_error(dir, errno);
    std::vector<std::string> names;
    QUOR_TRY_STATUS(
        read_listing(fd, dir, options.skip_unreadable, [&](const dirent& e) { names.emplace_back(e.d_name); }));
    return names;
}

Result<std::vector<ListedEntry>> list_dir_at(int dir_fd, const fs::path& dir) {
    // A listing of its own: the caller's descriptor keeps its offset and stays open.
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return posix_error(dir, errno);
    std::vector<ListedEntry> entries;
    QUOR_TRY_STATUS(read_listing(fd, dir, false, [&](const dirent& e) {
        const EntryType type = e.d_type == DT_REG       ? EntryType::Regular
                               : e.d_type == DT_UNKNOWN ? EntryType::Unknown
                                                        : EntryType::Other;
        entries.push_back({e.d_name, type});
    }));
    return entries;
}

}  // namespace quor_lib::platform
