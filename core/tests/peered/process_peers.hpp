// The peers of a suite's process, one set per process: the core reads its peer settings once, so
// the release host (serving the kit's runtime archive, with the digest setting at its digest) and
// the Ollama stand-in are made, and the settings pointed at them, before the first setting is
// read. Where a test wants no Ollama, the stand-in answers its tags with 404, which the core takes
// for "not running". The hardware report reads an empty tree (QUOR_HARDWARE_ROOT): a machine
// without a GPU, so that the engine starts from the CPU runtime wherever the suite runs.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/settings.hpp"
#include "peers/library.hpp"
#include "peers/llama_server.hpp"
#include "peers/ollama_stand_in.hpp"
#include "peers/release_stand_in.hpp"

namespace quor_test::peers {

struct ProcessPeers {
    RuntimeArchive archive = runtime_archive();
    ReleaseStandIn release{archive.path};
    OllamaStandIn ollama;
    PeerSettings settings;
    ScopedEnv machine;

    ProcessPeers() {
        settings.release(release, archive.sha256).ollama(ollama);
        std::string tree = (std::filesystem::temp_directory_path() / "quor-no-gpu-XXXXXX").string();
        if (::mkdtemp(tree.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        machine.set("QUOR_HARDWARE_ROOT", tree);
    }

    // Forgets what the last test scripted; Ollama answers as not running.
    void reset() {
        for (const char* path : {kOllamaTagsPath, kOllamaPullPath, kOllamaEmbedPath, kOllamaChatPath}) {
            ollama.reset(path);
        }
        ollama.set_models({});
        ollama.clear_requests();
        ollama.set(kOllamaTagsPath, Reply::text("404 page not found", 404));
    }
};

// The process's peers, made at the first call. Throws when the settings were read first.
inline ProcessPeers& process_peers() {
    static ProcessPeers* p = [] {
        auto* made = new ProcessPeers();
        if (quor_lib::net::release_base() != made->release.base_url() ||
            quor_lib::net::ollama_base() != made->ollama.base_url()) {
            throw std::runtime_error("peer settings were read before this suite set them");
        }
        return made;
    }();
    return *p;
}

// The arguments a running process was started with, after the program; empty once it is gone.
inline std::vector<std::string> process_arguments(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

// The value that follows `option` among the arguments, or "(absent)".
inline std::string option_value(const std::vector<std::string>& args, const std::string& option) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == option) return args[i + 1];
    }
    return "(absent)";
}

// The process's peers, reset for the calling test.
inline ProcessPeers& index_peers() {
    ProcessPeers& p = process_peers();
    p.reset();
    return p;
}

}  // namespace quor_test::peers
