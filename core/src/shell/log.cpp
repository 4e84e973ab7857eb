/*
 * Formats log records and sends them to standard output, an append-only file and an optional
 * observer. The free functions forward to one process-wide logger, whose mutex guards its
 * settings, file descriptor, byte count and observer. A record first passes the level filter and
 * becomes one escaped line; its length is then checked against the size limit, which may rotate
 * the file before the write. Until init is called the built-in settings apply, with no folder and
 * so no file.
 */
#include "shell/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "shell/identity.hpp"

namespace quor_lib::log {

namespace {

const char* level_word(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

class Logger {
public:
    // Drops the current file whether or not the new settings name a folder, so no later record
    // reaches the old one. A folder that cannot be created shows up as a failed open, which
    // write() tries again.
    void configure(const LogConfig& config) {
        std::lock_guard<std::mutex> g(mu_);
        close_file();
        config_ = config;
        if (config_.folder) {
            (void)platform::create_dir_all(*config_.folder);
            open_file();
        }
    }

    bool enabled(Level level) {
        std::lock_guard<std::mutex> g(mu_);
        // Smaller values are more severe: with Info (3) as the limit, Warn (2) passes and Debug
        // (4) does not.
        return level <= config_.min_level;
    }

    void set_observer(Observer o) {
        std::lock_guard<std::mutex> g(mu_);
        observer_ = std::move(o);
    }

    // The lock is held across all targets, so records from different threads keep one order
    // everywhere. The observer runs under it too and must not log, because the mutex is not
    // recursive.
    void write(Level level, std::string_view target, std::string_view message) {
        std::lock_guard<std::mutex> g(mu_);
        if (level > config_.min_level) return;
        time::Instant now = time::now();
        std::string line = format_line(level, target, message, now);
        if (config_.to_stdout) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
        if (config_.folder) {
            // With a limit of 1000000 and 999950 bytes written, a 50-byte line still fits and a
            // 60-byte line rotates first. An empty file is never rotated, so a single line longer
            // than the limit is written whole.
            if (fd_ >= 0 && size_ > 0 && size_ + line.size() > config_.max_file_bytes) rotate(now);
            if (fd_ < 0) open_file();
            if (fd_ >= 0 && platform::write_all(fd_, line).ok()) size_ += line.size();
        }
        if (observer_) observer_(level, target, escape_controls(message));
    }

private:
    fs::path file_path() const { return *config_.folder / (config_.file_name + ".log"); }

    void open_file() {
        fd_ = ::open(file_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        struct stat st {};
        // Counting starts from what the file already holds, so records of an earlier run use up
        // the limit too.
        size_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }

    void close_file() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        size_ = 0;
    }

    // Moves the full file aside. A file already holding the timestamped name moves to that
    // name with ".bak" (then ".bak.1", ".bak.2", ...) first; nothing is ever replaced.
    void rotate(const time::Instant& now) {
        close_file();
        fs::path dest = *config_.folder / rotated_name(config_.file_name, now);
        std::error_code ec;
        // The entry itself is examined, not what it points to, so a dangling link also counts as
        // holding the name.
        if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) {
            fs::path bak = dest;
            bak += ".bak";
            for (int n = 1; n < 10000; ++n) {
                Status st = platform::rename_noreplace(dest, bak);
                // A taken name alone leads to another try: if ".bak" exists, the second pass tries
                // ".bak.1".
                if (st.ok() || st.error().io() == nullptr || st.error().io()->os_code != EEXIST) break;
                bak = dest;
                bak += ".bak." + std::to_string(n);
            }
        }
        (void)platform::rename_noreplace(file_path(), dest);
        // If the rename failed, this reopens the same full file: records are still appended, and
        // the next one attempts the rotation again.
        open_file();
    }

    std::mutex mu_;
    LogConfig config_{Level::Info, true, std::nullopt, "quor", 1000000};
    int fd_ = -1;
    std::uint64_t size_ = 0;
    Observer observer_;
};

// Never destroyed: detached threads may log while the process exits.
Logger& logger() {
    static auto* l = new Logger();
    return *l;
}

}  // namespace

std::optional<fs::path> default_log_folder() {
    auto base = platform::state_home();
    if (!base) return std::nullopt;
    return *base / shell::kBundleId;
}

LogConfig app_log_config() {
    LogConfig c;
    c.folder = default_log_folder();
    return c;
}

void init(const LogConfig& config) { logger().configure(config); }

bool enabled(Level level) { return logger().enabled(level); }

void write(Level level, std::string_view target, std::string_view message) { logger().write(level, target, message); }

void set_observer(Observer observer) { logger().set_observer(std::move(observer)); }

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        // The unsigned value keeps bytes from 0x80 up, such as those of UTF-8 sequences, out of
        // the control range; they pass through unchanged.
        if (b >= 0x20 && b != 0x7f) {
            out.push_back(ch);
            continue;
        }
        switch (ch) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += fmt::format("\\x{:02x}", b); break;
        }
    }
    return out;
}

std::string format_line(Level level, std::string_view target, std::string_view message, const time::Instant& at) {
    time::Civil c = time::civil_utc(at.seconds);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, escape_controls(target), level_word(level), escape_controls(message));
}

// The name is exact to the second, so two rotations within one second ask for the same name;
// rotate() then moves the earlier file to a ".bak" name.
std::string rotated_name(std::string_view file_name, const time::Instant& at) {
    time::Civil c = time::civil_utc(at.seconds);
    return fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", file_name, c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
}

}  // namespace quor_lib::log
