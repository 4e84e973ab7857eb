// A regular file held open for reading, so that it can be read from its start more than once and
// every reading sees the same file, even when its path is replaced or removed meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "error/error.hpp"

namespace quor_lib::platform {

namespace fs = std::filesystem;

// Closed when destroyed. One thread at a time.
class OpenedFile {
public:
    // Opens the file; anything but a regular file (also behind a link) is refused at once with
    // not_regular_error (platform/fs.hpp), and so is one whose recorded size is past `max_bytes`
    // with too_large_error. Errors name the path.
    static Result<OpenedFile> open(const fs::path& path, std::uint64_t max_bytes = UINT64_MAX);
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();

    // From the file's start, pieces of `piece` bytes (only the last may be shorter) handed to
    // `sink` in order; stops early, successfully, when `sink` answers false. A file that proves
    // longer than the cap it was opened with (it grew) ends the reading with too_large_error
    // before the piece that passes the cap is handed over.
    Status read_pieces(std::size_t piece, const std::function<bool(std::string_view)>& sink) const;

private:
    OpenedFile(int fd, fs::path path, std::uint64_t max_bytes)
        : fd_(fd), path_(std::move(path)), max_bytes_(max_bytes) {}
    int fd_ = -1;
    fs::path path_;
    std::uint64_t max_bytes_ = UINT64_MAX;
};

}  // namespace quor_lib::platform
