#include "platform/desktop.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.hpp"

namespace quor_lib::platform {

namespace {

// The opener's standard error is kept in memory, in a file of fixed size: writes past its end
// fail (EPERM) rather than block or raise SIGPIPE, so a file manager that inherits the
// descriptor and outlives the opener can go on writing to it harmlessly.
constexpr off_t kStderrBytes = 16 * 1024;

// A descriptor for the child's standard error, or -1 when none can be made (the child then
// writes to the null device and only its exit status is known).
int stderr_file() {
    int fd = ::memfd_create("opener-stderr", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (::ftruncate(fd, kStderrBytes) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The last non-empty line the child wrote to `fd` (which shares its file offset with the
// child's descriptor), trimmed; empty when it wrote nothing.
std::string last_line(int fd) {
    off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end <= 0) return {};
    std::string text(static_cast<std::size_t>(end), '\0');
    ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::string_view view(text);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
    while (!view.empty() && blank(view.back())) view.remove_suffix(1);
    std::size_t start = view.find_last_of('\n');
    if (start != std::string_view::npos) view.remove_prefix(start + 1);
    while (!view.empty() && blank(view.front())) view.remove_prefix(1);
    return std::string(view);
}

}  // namespace

Result<FolderOpened> open_folder(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
    const auto failed = [&](const std::string& why) {
        return error::IoError::custom("could not open " + dir.string() + " in the file manager: " + why);
    };
    int err = stderr_file();
    SpawnOptions options;
    options.null_stdio = true;
    options.stderr_fd = err;
    auto started = spawn({"xdg-open", dir.string()}, options);
    if (!started.ok()) {
        if (err >= 0) ::close(err);
        return failed(started.error().payload_text());
    }
    Child child = started.value();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Quick looks first (an opener that hands the folder over ends within milliseconds), then
    // every 100 ms.
    std::chrono::milliseconds pause{5};
    while (!try_wait(child) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    if (!child.reaped()) {
        // Still running: most likely a file manager in the foreground showing the folder.
        if (err >= 0) ::close(err);
        reap_in_background(child);
        return FolderOpened::StillRunning;
    }
    const int status = *child.status;
    std::string said = err >= 0 ? last_line(err) : std::string();
    if (err >= 0) ::close(err);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return FolderOpened::Done;
    return failed(said.empty() ? "xdg-open ended with " + describe_status(status) : said);
}

}  // namespace quor_lib::platform
