// Tells the engine's browser tests where the peer kit's pieces are: prints one JSON line with
// the tiny chat and embedding models' paths and the runtime archive's path and SHA-256
// (generating the models on first use).
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>

#include "peers/llama_server.hpp"
#include "peers/tiny_models.hpp"

int main() {
    try {
        auto archive = quor_test::peers::runtime_archive();
        nlohmann::json out = {{"model", quor_test::peers::tiny_chat_model().string()},
                              {"embedModel", quor_test::peers::tiny_embed_model().string()},
                              {"archive", archive.path.string()},
                              {"sha256", archive.sha256}};
        std::puts(out.dump().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
