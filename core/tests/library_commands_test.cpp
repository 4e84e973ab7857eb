// The model-library commands: the built-in catalog, the recommendations and the hardware report
// they read, and the local Ollama store.
#include <gtest/gtest.h>

#include <functional>

#include "downloads/ollama/ollama.hpp"
#include "hardware/hardware.hpp"
#include "support/dispatch_harness.hpp"

using namespace quor_test;
using quor_lib::json::Json;

TEST(OllamaStore, StatusFindsTheStoreAndCountsItsModels) {
    TempHome home;
    Harness h;
    // An inherited OLLAMA_MODELS would point the first call at a store outside the temporary home,
    // and the "not available" answer below would then depend on the machine.
    unsetenv("OLLAMA_MODELS");
    EXPECT_EQ(quor_lib::json::dump_compact(h.call("get_ollama_status").value),
              R"({"available":false,"root":null,"modelCount":0,"service":null})");

    fs::path root = home.home() / ".ollama" / "models";
    fs::path lib = root / "manifests" / "registry.ollama.ai" / "library";
    // The licence layer comes first and also carries a sha256 digest, so the digest and the size
    // of 42 can only be right if the layer is picked by its model media type and not by position.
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
    // Five manifests were written and two are counted: the one without a sha256 digest, the broken
    // one and the one nested too deep are passed over without failing the command.
    EXPECT_EQ(quor_lib::json::dump_compact(a.value),
              R"({"available":true,"root":")" + root.string() + R"(","modelCount":2,"service":null})");

    auto models = quor_lib::downloads::ollama::scan_ollama_manifests(root);
    // Directory order is unspecified, so the models are sorted by name before they are checked by
    // index.
    std::sort(models.begin(), models.end(), [](auto& x, auto& y) { return x.name < y.name; });
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].name, "llama3:8b");
    EXPECT_EQ(models[0].sha256.key(), std::string(64, 'a'));
    EXPECT_EQ(models[0].size, 42u);
    EXPECT_EQ(models[1].name, "qwen:q4_K_M");

    // Going up twice from "library" gives the "manifests" folder. It exists, so the variable now
    // wins over the home store, although the folder has no store layout of its own.
    setenv("OLLAMA_MODELS", lib.parent_path().parent_path().c_str(), 1);
    EXPECT_EQ(h.call("get_ollama_status").value["root"], lib.parent_path().parent_path().string());
    // The environment belongs to the whole process, so the value would otherwise reach later
    // tests.
    unsetenv("OLLAMA_MODELS");
}

// The page receives the whole built-in catalog, byte for byte the module's reply.
TEST(CatalogCommand, AnswersTheWholeBuiltInCatalog) {
    TempHome home;
    Harness h;
    Answer a = h.call("get_model_catalog");
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["version"], "2026.08");
    ASSERT_EQ(a.value["entries"].size(), 20u);
    EXPECT_EQ(a.value["entries"][13]["id"], "nomic-embed-text-v1.5");
    // dump_pretty ends without a newline while the recorded reply ends with one, so it is added
    // before the byte comparison.
    EXPECT_EQ(quor_lib::json::dump_pretty(a.value) + "\n",
              read_text(fs::path(QUOR_TEST_DATA_DIR) / "models" / "catalog_reply.json"));
    // Arguments are ignored.
    EXPECT_EQ(h.call("get_model_catalog", J(R"({"x":1})")).value, a.value);
}

// Each case edits one part of a valid report and states either the exact refusal or nullptr.
// Together they show which parts may be missing, unknown or given as an array, and that a refusal
// names the field or type at fault.
TEST(RecommendationsCommand, ReadsTheHardwareReportAsDetectionWritesIt) {
    TempHome home;
    Harness h;
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        const char* refusal;  // nullptr: read, and the recommendations answered
    };
    const Case cases[] = {
        {"as detected", [](Json&) {}, nullptr},
        {"without physicalCores", [](Json& r) { r["cpu"].erase("physicalCores"); }, nullptr},
        {"without the GPU's optional keys",
         [](Json& r) {
             // These keys describe one GPU and may be absent altogether, unlike "vendor", whose
             // removal is refused in a later case.
             for (const char* k : {"vramTotalBytes", "vramUsedBytes", "architecture", "temperatureC"})
                 r["gpus"][0].erase(k);
         },
         nullptr},
        {"with keys it does not know",
         [](Json& r) {
             r["extra"] = 1;
             r["cpu"]["extra"] = true;
         },
         nullptr},
        {"with a record as an array of its values",
         [](Json& r) { r["cpu"] = J(R"(["Test CPU", null, 16, 3200, "aarch64"])"); }, nullptr},
        {"without detectedAt", [](Json& r) { r.erase("detectedAt"); },
         "invalid args `report` for command `get_recommendations`: missing field `detectedAt`"},
        {"with an unknown compute class", [](Json& r) { r["computeClass"] = "huge"; },
         "invalid args `report` for command `get_recommendations`: unknown variant `huge`, expected one of `cpuOnly`, "
         "`vramLow`, `vramMid`, `vramHigh`, `vramWorkstation`"},
        {"with a GPU without vendor", [](Json& r) { r["gpus"][0].erase("vendor"); },
         "invalid args `report` for command `get_recommendations`: missing field `vendor`"},
        {"with cpu as a text", [](Json& r) { r["cpu"] = "x"; },
         "invalid args `report` for command `get_recommendations`: invalid type: string \"x\", expected struct "
         "CpuInfo"},
        {"as an empty array", [](Json& r) { r = Json::array(); },
         "invalid args `report` for command `get_recommendations`: invalid length 0, expected struct HardwareReport "
         "with 9 elements"},
    };
    for (const auto& c : cases) {
        // The sample is parsed again for every case, so a change made by one case cannot carry
        // over to the next.
        Json report = J(kSampleReport);
        c.change(report);
        Answer a = h.call("get_recommendations", {{"report", report}});
        if (c.refusal) {
            EXPECT_FALSE(a.ok) << c.what;
            // A refused argument is answered as a bare JSON string, not as an object with "code"
            // and "message".
            EXPECT_EQ(a.value, Json(c.refusal)) << c.what;
        } else {
            ASSERT_TRUE(a.ok) << c.what << ": " << a.value.dump();
            EXPECT_EQ(a.value["computeClass"], "vramMid") << c.what;
            EXPECT_EQ(a.value["fits"].size(), 28u) << c.what;
        }
    }

    // What detection writes reads back to the same record.
    auto read = quor_lib::json::decode_text(kSampleReport, quor_lib::hardware::read_report);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(quor_lib::json::dump_compact(quor_lib::hardware::to_json(*read)), kSampleReport);
    // Reading accepts a missing physicalCores, but writing an empty value keeps the key and gives
    // it null.
    read->cpu.physical_cores.reset();
    read->gpus[0].temperature_c = 61.3f;  // a 32-bit value is written as itself, not widened
    std::string written = quor_lib::json::dump_compact(quor_lib::hardware::to_json(*read));
    EXPECT_NE(written.find(R"("physicalCores":null,)"), std::string::npos) << written;
    // Widened to 64 bits, 61.3f would print as 61.29999923706055 and this search would fail.
    EXPECT_NE(written.find(R"("temperatureC":61.3,)"), std::string::npos) << written;
}
