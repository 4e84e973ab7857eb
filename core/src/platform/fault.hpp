// Fault injection for tests: a switch that makes one file-system call of this layer fail the way
// the device would (a failing flush, a full disk, a short write), so that the callers' failure
// paths run on real files. Nothing is armed unless a test arms it; an unarmed check costs one
// atomic load. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quor_lib::platform::fault {

// The calls that can be made to fail.
enum class Call {
    Open,     // opening a file for reading, writing or appending
    Write,    // one write(2) on a file being written or appended
    Sync,     // fsync(2) of a file or a directory
    Rename,   // renaming a file or directory
    ReadDir,  // reading one entry of a directory listing
};

struct Fault {
    Call call = Call::Write;
    // The error number the call fails with. 0 with Call::Write makes a short write instead: the
    // call writes at most `short_bytes` bytes and reports that many (0 means "nothing written").
    int error = 5;  // EIO
    std::size_t short_bytes = 0;
    // Only calls on a path containing this text match; empty matches every path.
    std::string path_part;
    // Matching calls let through before the fault fires.
    int skip = 0;
};

// A call of that kind on a path containing `path_part` fails with `error`.
inline Fault failing(Call call, int error, std::string path_part = {}) {
    Fault f;
    f.call = call;
    f.error = error;
    f.path_part = std::move(path_part);
    return f;
}
// A write on such a path accepts at most `bytes` bytes (0: nothing at all).
inline Fault short_write(std::size_t bytes, std::string path_part = {}) {
    Fault f = failing(Call::Write, 0, std::move(path_part));
    f.short_bytes = bytes;
    return f;
}

// Arms a fault; it fires once, at the first matching call after `skip` others, then disarms.
void arm(Fault f);
// Disarms every fault.
void clear();

// Arms a fault for its lifetime and disarms every fault when it ends.
class Scoped {
public:
    explicit Scoped(Fault f) { arm(std::move(f)); }
    ~Scoped() { clear(); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
};

// For this layer's own calls: the fault to apply to a call of that kind on that path, if one
// fires now (it is then disarmed).
std::optional<Fault> take(Call call, const std::filesystem::path& path);

}  // namespace quor_lib::platform::fault
