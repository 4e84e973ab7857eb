#include "runtime/leftovers.hpp"

#include <signal.h>

#include <string>
#include <string_view>

#include "shell/log.hpp"

namespace quor_lib::runtime {

namespace {

// The root as given and as resolved, each with a trailing separator.
std::vector<std::string> root_prefixes(const fs::path& data_root) {
    std::vector<std::string> out;
    auto add = [&](const fs::path& p) {
        std::string s = p.lexically_normal().string();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        if (s.empty() || s == "/" || s.front() != '/') return;  // never the whole file system
        s += '/';
        for (const auto& have : out) {
            if (have == s) return;
        }
        out.push_back(std::move(s));
    };
    add(data_root);
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(data_root, ec);
    if (!ec) add(resolved);
    return out;
}

// True when the path, with "." and ".." resolved as written, lies under `prefix`.
bool under(std::string_view path, const std::string& prefix) {
    if (path.empty() || path.front() != '/') return false;
    std::string normal = fs::path(path).lexically_normal().string();
    return normal.compare(0, prefix.size(), prefix) == 0;
}

// The test of is_leftover_server against prefixes made once by root_prefixes.
bool is_leftover_server(const platform::ProcessEntry& process, const std::vector<std::string>& roots) {
    std::string_view exe = process.exe;
    constexpr std::string_view kDeleted = " (deleted)";  // the runtime was replaced under it
    if (exe.size() > kDeleted.size() && exe.substr(exe.size() - kDeleted.size()) == kDeleted) {
        exe.remove_suffix(kDeleted.size());
    }
    bool exe_ours = false;
    bool arg_ours = false;
    for (const auto& root : roots) {
        if (under(exe, root + "runtimes/")) exe_ours = true;
        for (std::size_t i = 1; i < process.args.size(); ++i) {
            if (under(process.args[i], root)) arg_ours = true;
        }
    }
    return exe_ours && arg_ours;
}

}  // namespace

bool is_leftover_server(const platform::ProcessEntry& process, const fs::path& data_root) {
    return is_leftover_server(process, root_prefixes(data_root));
}

std::vector<pid_t> end_leftover_servers(const fs::path& data_root) {
    std::vector<pid_t> ended;
    // Resolved once: resolving the root looks at every component of its path.
    const auto roots = root_prefixes(data_root);
    for (const auto& process : platform::readable_processes()) {
        if (!is_leftover_server(process, roots)) continue;
        if (!platform::signal_if_unchanged(process, SIGKILL)) continue;
        log::warn("quor_lib::runtime", "runtime: ended a server left running by an earlier run (pid {}, {})",
                  process.pid, process.exe);
        ended.push_back(process.pid);
    }
    return ended;
}

}  // namespace quor_lib::runtime
