/*
 * Supplies peer addresses and expected archive digests, each from an environment variable or a
 * built-in default. Each accessor keeps its value in a local static, so changing the variable
 * after the first call has no effect, and the returned reference stays valid until the program
 * exits.
 */
#include "net/settings.hpp"

#include <cstdlib>

namespace quor_lib::net {
namespace {

std::string from_env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    std::string s = (v != nullptr && *v != '\0') ? v : fallback;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string digest_from_env(const char* name, const char* fallback) {
    std::string s = from_env(name, fallback);
    // Changes only A to Z, whatever the locale.
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

}  // namespace

const std::string& hub_base() {
    static const std::string v = from_env("QUOR_HUB_BASE", "https://huggingface.co");
    return v;
}

const std::string& release_base() {
    static const std::string v = from_env("QUOR_RELEASE_BASE", "https://github.com");
    return v;
}

const std::string& runtime_sha256() {
    static const std::string v =
        digest_from_env("QUOR_RUNTIME_SHA256", "a331765c7ab782412f9ff718bfec21637b9a4ad8a59c29315f2d1f108c30f645");
    return v;
}

const std::string& vulkan_runtime_sha256() {
    static const std::string v = digest_from_env("QUOR_VULKAN_RUNTIME_SHA256",
                                                 "7fe40b82a16915b5360d2f3db8fc50003ac054259d43c7ce1ec294f0427a018e");
    return v;
}

const std::string& ollama_base() {
    static const std::string v = from_env("QUOR_OLLAMA_BASE", "http://localhost:11434");
    return v;
}

}  // namespace quor_lib::net
