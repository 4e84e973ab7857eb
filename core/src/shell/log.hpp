// The log facility: records of info level and above go to standard output and to
// "quor.log" in the log folder, one line each: [2026-08-01][14:03:09][rag][INFO] text.
// A file that a record would take past the size limit is moved aside under a timestamped
// name first; no log file is ever overwritten or deleted.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"

namespace quor_lib::log {

namespace fs = std::filesystem;

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct LogConfig {
    Level min_level = Level::Info;
    bool to_stdout = true;
    std::optional<fs::path> folder;  // no file target when empty
    std::string file_name = "quor";  // ".log" is added
    std::uint64_t max_file_bytes = 1000000;
};

// $XDG_STATE_HOME/com.quor.app (default ~/.local/state/com.quor.app); nullopt without a home.
std::optional<fs::path> default_log_folder();
// The settings of the application: info, stdout and the "quor" file in the default folder.
LogConfig app_log_config();

// Installs the configuration (creating the folder); records before it go to stdout only.
void init(const LogConfig& config);

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// The text with every control character (C0 and DEL) written as a backslash escape: a
// newline as \n, a carriage return as \r, a tab as \t, any other as \x followed by two hex
// digits. Logged values may hold user text; escaped, each record stays one line.
std::string escape_controls(std::string_view text);
// The line for a record, with its trailing newline; target and message are escaped.
std::string format_line(Level level, std::string_view target, std::string_view message, const time::Instant& at);
// "quor_2026-08-01_14-03-09.log" for the moment of rotation.
std::string rotated_name(std::string_view file_name, const time::Instant& at);

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

// Tests: every record that passes the level filter is also handed to the observer, with its
// message escaped as in the file.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_observer(Observer observer);

}  // namespace quor_lib::log
