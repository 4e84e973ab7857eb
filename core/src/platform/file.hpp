// An open file written at its end (a download growing on disk), and the free space of the file
// system that holds a path. Errors are Io errors naming the path; the test faults of
// platform/fault apply (Open, Write, Sync). Any thread; one OutFile is used by one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error/error.hpp"

namespace quor_lib::platform {

namespace fs = std::filesystem;

class OutFile {
public:
    enum class Mode {
        Append,    // an existing file, written after its last byte; a missing one is not found
        Truncate,  // created (0666 before the umask) or emptied
    };
    static Result<OutFile> open(const fs::path& path, Mode mode);

    OutFile(OutFile&& o) noexcept;
    OutFile& operator=(OutFile&& o) noexcept;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile();  // closes without flushing to the device

    // Writes every byte at the end of the file.
    Status write(std::string_view data);
    // Flushes the file to the storage device.
    Status sync();
    const fs::path& path() const { return path_; }

private:
    OutFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    fs::path path_;
};

// Bytes an unprivileged writer may still use on the file system holding `path` (statvfs:
// available blocks times the fragment size).
Result<std::uint64_t> available_space(const fs::path& path);

}  // namespace quor_lib::platform
