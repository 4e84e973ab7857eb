#include "runtime/leftovers.hpp"

#include <signal.h>

#include <string>
#include <string_view>

#include "shell/log.hpp"

namespace quor_lib::runtime {

namespace {

constexpr std::string_view kServerName = "llama-server";

// The folders a leftover server's files lie in, each as given and as resolved through symbolic
// links: the data root (for its arguments) and its "runtimes" folder (for its executable).
struct Places {
    std::vector<fs::path> roots;
    std::vector<fs::path> runtimes;
};

// The folder without "." and ".." and without a trailing separator, added unless it is already
// there, relative, or the whole file system.
void add_folder(std::vector<fs::path>& to, const fs::path& folder) {
    std::string s = folder.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.empty() || s == "/" || s.front() != '/') return;
    fs::path p(std::move(s));
    for (const auto& have : to) {
        if (have == p) return;
    }
    to.push_back(std::move(p));
}

Places places_of(const fs::path& data_root) {
    Places out;
    std::error_code ec;
    add_folder(out.roots, data_root);
    fs::path resolved = fs::weakly_canonical(data_root, ec);
    if (!ec) add_folder(out.roots, resolved);
    // Resolved on its own: the runtimes folder may be a link of its own, out of the root.
    const fs::path runtimes = data_root / "runtimes";
    add_folder(out.runtimes, runtimes);
    resolved = fs::weakly_canonical(runtimes, ec);
    if (!ec) add_folder(out.runtimes, resolved);
    return out;
}

// True when the absolute `path`, with "." and ".." resolved as written, lies inside `folder`
// (made by add_folder), compared component by component: "/a/runtimes2/x" is not inside
// "/a/runtimes", and neither is "/a/runtimes" itself.
bool inside(std::string_view path, const fs::path& folder) {
    if (path.empty() || path.front() != '/') return false;
    const fs::path normal = fs::path(path).lexically_normal();
    auto at = normal.begin();
    for (const auto& component : folder) {
        if (at == normal.end() || *at != component) return false;
        ++at;
    }
    for (; at != normal.end(); ++at) {
        if (!at->empty()) return true;
    }
    return false;
}

bool inside_any(std::string_view path, const std::vector<fs::path>& folders) {
    for (const auto& folder : folders) {
        if (inside(path, folder)) return true;
    }
    return false;
}

// The test of is_leftover_server against places made once by places_of.
bool is_leftover_server(const platform::ProcessEntry& process, const Places& places, uid_t user) {
    if (process.uid != user || process.name != kServerName || process.args_cut) return false;
    std::string_view exe = process.exe;
    constexpr std::string_view kDeleted = " (deleted)";  // the runtime was replaced under it
    if (exe.size() > kDeleted.size() && exe.substr(exe.size() - kDeleted.size()) == kDeleted) {
        exe.remove_suffix(kDeleted.size());
    }
    if (fs::path(exe).filename().string() != kServerName || !inside_any(exe, places.runtimes)) return false;
    for (std::size_t i = 1; i < process.args.size(); ++i) {
        if (inside_any(process.args[i], places.roots)) return true;
    }
    return false;
}

}  // namespace

bool is_leftover_server(const platform::ProcessEntry& process, const fs::path& data_root) {
    return is_leftover_server(process, places_of(data_root), platform::real_uid());
}

std::vector<pid_t> end_leftover_servers(const fs::path& data_root) {
    std::vector<pid_t> ended;
    // Resolved once: resolving a path looks at every component of it.
    const Places places = places_of(data_root);
    const uid_t user = platform::real_uid();
    for (const auto& process : platform::readable_processes(kServerName)) {
        if (!is_leftover_server(process, places, user)) continue;
        if (!platform::signal_if_unchanged(process, SIGKILL)) continue;
        log::warn("quor_lib::runtime", "runtime: ended a server left running by an earlier run (pid {}, {})",
                  process.pid, process.exe);
        ended.push_back(process.pid);
    }
    return ended;
}

}  // namespace quor_lib::runtime
