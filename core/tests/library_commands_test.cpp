// The model-library commands over the local Ollama store.
#include <gtest/gtest.h>

#include "downloads/ollama/ollama.hpp"
#include "support/dispatch_harness.hpp"

using namespace quor_test;
using quor_lib::json::Json;

TEST(OllamaStore, StatusFindsTheStoreAndCountsItsModels) {
    TempHome home;
    Harness h;
    unsetenv("OLLAMA_MODELS");
    EXPECT_EQ(quor_lib::json::dump_compact(h.call("get_ollama_status").value),
              R"({"available":false,"root":null,"modelCount":0})");

    fs::path root = home.home() / ".ollama" / "models";
    fs::path lib = root / "manifests" / "registry.ollama.ai" / "library";
    auto manifest = [](const std::string& digest) {
        return R"({"schemaVersion":2,"layers":[{"mediaType":"application/vnd.ollama.image.license","digest":"sha256:11"},)"
               R"({"mediaType":"application/vnd.ollama.image.model","digest":")" +
               digest + R"(","size":42}]})";
    };
    write_text(lib / "llama3" / "8b", manifest("sha256:" + std::string(64, 'a')));
    write_text(lib / "qwen" / "q4_K_M", manifest("sha256:" + std::string(64, 'b')));
    write_text(lib / "other" / "md5", manifest("md5:abc"));                 // no sha256 digest
    write_text(lib / "broken" / "latest", "{not json");                     // unreadable manifest
    write_text(lib / "a" / "b" / "c" / "too-deep", manifest("sha256:cc"));  // five folders below "manifests"

    setenv("OLLAMA_MODELS", (home.home() / "missing").c_str(), 1);  // falls back to the home store
    Answer a = h.call("get_ollama_status");
    EXPECT_EQ(quor_lib::json::dump_compact(a.value),
              R"({"available":true,"root":")" + root.string() + R"(","modelCount":2})");

    auto models = quor_lib::downloads::ollama::scan_ollama_manifests(root);
    std::sort(models.begin(), models.end(), [](auto& x, auto& y) { return x.name < y.name; });
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].name, "llama3:8b");
    EXPECT_EQ(models[0].sha256, std::string(64, 'a'));
    EXPECT_EQ(models[0].size, 42u);
    EXPECT_EQ(models[1].name, "qwen:q4_K_M");

    setenv("OLLAMA_MODELS", lib.parent_path().parent_path().c_str(), 1);
    EXPECT_EQ(h.call("get_ollama_status").value["root"], lib.parent_path().parent_path().string());
    unsetenv("OLLAMA_MODELS");
}
