// A regular file held open for reading, so that it can be read from its start more than once and
// every reading sees the same file, even when its path is replaced or removed meanwhile.
#pragma once

#include <cstddef>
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
    // not_regular_error (platform/fs.hpp). Errors name the path.
    static Result<OpenedFile> open(const fs::path& path);
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();

    // From the file's start, pieces of `piece` bytes (only the last may be shorter) handed to
    // `sink` in order; stops early, successfully, when `sink` answers false.
    Status read_pieces(std::size_t piece, const std::function<bool(std::string_view)>& sink) const;

private:
    OpenedFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    fs::path path_;
};

}  // namespace quor_lib::platform
