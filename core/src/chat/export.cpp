#include "chat/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "chat/store.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"
#include "shell/log.hpp"

namespace quor_lib::chat {

namespace fs = std::filesystem;

namespace {

constexpr int kTempAttempts = 8;

const std::string& label_of(const std::string& role) {
    static const std::string you = "You";
    static const std::string assistant = "Assistant";
    if (role == "user") return you;
    if (role == "assistant") return assistant;
    return role;
}

// A new file beside dest, opened for writing; EEXIST on a clash is retried under a new name.
Result<int> create_temp(const fs::path& dir, fs::path& temp) {
    for (int attempt = 0;; ++attempt) {
        QUOR_TRY(std::string id, ids::uuid_v4());
        temp = dir / (".quor-export-" + id + ".tmp");
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST || attempt + 1 == kTempAttempts) return QuorError::last_os_error();
    }
}

// Writes the bytes into the open file, flushes it and takes over the mode of the file it replaces.
Status fill(int fd, const fs::path& target, std::string_view bytes) {
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0) {
        return QuorError::last_os_error();
    }
    QUOR_TRY_STATUS(platform::write_all(fd, bytes));
    return platform::sync_fd(fd);
}

}  // namespace

std::string fixed1(double v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string to_markdown(const Conversation& c) {
    std::size_t n = c.messages.size();
    std::string out = "# " + c.title + "\n\n";
    out += "> " + std::to_string(n) + " message" + (n == 1 ? "" : "s") + " \u00B7 updated " + c.updated_at + "\n\n";
    for (const ChatMessage& m : c.messages) {
        out += "## " + label_of(m.role) + "\n\n" + text::trim(m.content) + "\n\n";
        if (!m.stats) continue;
        const GenStats& s = *m.stats;
        out += "> " + fixed1(static_cast<double>(s.ttft_ms) / 1000.0) + "s to first token \u00B7 " +
               fixed1(s.predicted_per_second) + " tok/s \u00B7 " + std::to_string(s.context_used) + " ctx" +
               (s.gpu_active ? "" : " \u00B7 CPU") + "\n\n";
    }
    return out;
}

Status write_file_replacing(const fs::path& dest, std::string_view bytes) {
    fs::path target = dest;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(dest, ec))) {
        fs::path resolved = fs::weakly_canonical(dest, ec);
        if (!ec) target = resolved;
    }
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    fs::path temp;
    QUOR_TRY(int fd, create_temp(dir, temp));
    Status st = fill(fd, target, bytes);
    if (::close(fd) != 0 && st.ok()) st = QuorError::last_os_error();
    if (st.ok() && ::rename(temp.c_str(), target.c_str()) != 0) st = QuorError::last_os_error();
    if (!st.ok()) {
        ::unlink(temp.c_str());
        return st;
    }
    // The new file is in place; a failed directory flush only weakens durability.
    (void)platform::sync_dir(dir);
    return {};
}

Status export_(const fs::path& data_root, const std::string& workspace_id, const std::string& conversation_id,
               const std::string& format, const std::string& dest) {
    QUOR_TRY(Conversation c, get(data_root, workspace_id, conversation_id));
    std::string bytes = format == "json" ? to_file_text(c) : to_markdown(c);
    QUOR_TRY_STATUS(write_file_replacing(dest, bytes));
    log::info("chat", "exported conversation {} as {} to {}", conversation_id, format, dest);
    return {};
}

}  // namespace quor_lib::chat
