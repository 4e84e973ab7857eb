/*
 * Works out base directories from the environment on each call, caching nothing. The data and
 * state directories prefer their own variable and otherwise build on home_dir, so they are empty
 * when no home is found. The runtime directory has a last fallback and yields a path in every
 * case.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quor_lib::platform {

namespace {

std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no fixed limit to suggest.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    // A user without an entry gives return value 0 with a null result, so both are checked.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return std::nullopt;
    if (pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
    return fs::path(pw.pw_dir);
}

std::optional<fs::path> data_home() {
    if (auto p = absolute_env("XDG_DATA_HOME")) return p;
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

std::optional<fs::path> state_home() {
    if (auto p = absolute_env("XDG_STATE_HOME")) return p;
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "state";
}

fs::path runtime_dir() {
    if (auto p = absolute_env("XDG_RUNTIME_DIR")) return *p;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
}

}  // namespace quor_lib::platform
