// A model's role read from its own file: the kit's tiny BERT embedder and tiny chat model taken
// in from an Ollama store as the import lays them (and one added by hand, without a catalog
// entry), listed with their roles, and the embedder refused wherever a chat model is asked for
// (the workspace's model, a chat turn, the benchmark) with the library's sentence.
#include <gtest/gtest.h>

#include <map>

#include "common/ids.hpp"
#include "ops/ops.hpp"
#include "peers/files.hpp"
#include "peers/library.hpp"
#include "peers/tiny_models.hpp"
#include "support/dispatch_harness.hpp"
#include "workspaces/store.hpp"

namespace {

using namespace quor_test;
using namespace quor_test::peers;
using quor_lib::json::Json;

// Ollama's usual layout: manifests/registry.ollama.ai/library/{model}/{tag}, blobs/sha256-{digest}.
std::string add_to_store(const fs::path& store, const std::string& model, const std::string& tag,
                         const fs::path& weights) {
    const std::string digest = sha256_file(weights);
    Json layers = Json::array();
    layers.push_back({{"mediaType", "application/vnd.ollama.image.model"},
                      {"digest", "sha256:" + digest},
                      {"size", fs::file_size(weights)}});
    layers.push_back({{"mediaType", "application/vnd.ollama.image.license"}, {"digest", "sha256:00"}, {"size", 2}});
    write_text(store / "manifests" / "registry.ollama.ai" / "library" / model / tag,
               Json({{"schemaVersion", 2}, {"layers", layers}}).dump());
    fs::create_directories(store / "blobs");
    fs::copy_file(weights, store / "blobs" / ("sha256-" + digest));
    return digest;
}

std::string refusal(const std::string& name) {
    return name + " is an embedding model: it searches documents and cannot answer a chat; choose a chat model";
}

TEST(ModelRole, ImportedAndHandAddedModelsAreJudgedByTheirFileAndAnEmbedderAnswersNoChat) {
    TempHome home;
    const fs::path root = home.data_root();
    const fs::path store = home.home() / ".ollama" / "models";
    const std::string minilm = add_to_store(store, "all-minilm", "latest", tiny_embed_model());
    const std::string chat = add_to_store(store, "tinychat", "q8_0", tiny_chat_model());
    // Added by hand: no catalog entry, or one the catalog does not know.
    EmbedModelOptions small;
    small.n_embd = 64;
    small.n_head = 4;
    small.n_ff = 64;
    small.context_length = 64;
    small.name = "hand-bert";
    const fs::path hand_file = home.home() / "hand-bert.gguf";
    write_embed_model(hand_file, small);
    LibraryEntry hand_entry;
    hand_entry.display_name = "Hand BERT";
    const std::string hand = register_model(root, hand_file, hand_entry).sha256;
    LibraryEntry unknown_entry;
    unknown_entry.display_name = "Unknown Entry Chat";
    unknown_entry.entry_id = "no-such-entry";
    // The chat model under another name (a copy with one byte of the name changed would be
    // another file): the header decides, whatever the entry says.
    const fs::path unknown_file = home.home() / "unknown.gguf";
    ChatModelOptions other;
    other.name = "tiny-other-llama";
    write_chat_model(unknown_file, other);
    register_model(root, unknown_file, unknown_entry);

    Harness h;
    Answer imported = h.call("import_ollama");
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["imported"], 2) << imported.value.dump();

    Answer listed = h.call("list_library");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    std::map<std::string, std::string> roles;
    for (const auto& m : listed.value) {
        roles[m["displayName"].get<std::string>()] = m["role"].get<std::string>();
        // The role is the answer's last key and is not stored.
        EXPECT_EQ(std::prev(m.end()).key(), "role");
        EXPECT_EQ(
            Json::parse(read_text(root / "models" / m["sha256"].get<std::string>() / "metadata.json")).count("role"),
            0u);
    }
    EXPECT_EQ(roles, (std::map<std::string, std::string>{{"all-minilm:latest", "embedding"},
                                                         {"tinychat:q8_0", "chat"},
                                                         {"Hand BERT", "embedding"},
                                                         {"Unknown Entry Chat", "chat"}}));

    Answer created =
        h.call("create_workspace", {{"name", "Daily"}, {"purpose", ""}, {"accentHue", 120}, {"glyph", "D"}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    const std::string ws = created.value["id"];

    // The workspace's model: an embedder is refused and the earlier choice kept.
    ASSERT_TRUE(h.call("set_workspace_model", {{"id", ws}, {"sha256", chat}}).ok);
    for (const auto& [sha, name] :
         {std::pair{minilm, std::string("all-minilm:latest")}, std::pair{hand, std::string("Hand BERT")}}) {
        Answer refused = h.call("set_workspace_model", {{"id", ws}, {"sha256", sha}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["message"], "workspace error: " + refusal(name)) << refused.value.dump();
    }
    EXPECT_EQ(quor_lib::workspaces::read_manifest(root / "workspaces" / ws).value().active_model, chat);

    // A workspace that holds one already (chosen before it was refused) gets no reply from it.
    ASSERT_TRUE(quor_lib::workspaces::set_model(root, ws, quor_lib::ids::Digest(minilm)).ok());
    Answer turn = h.call("chat_send", {{"workspaceId", ws}, {"message", "Hello?"}});
    EXPECT_FALSE(turn.ok);
    EXPECT_EQ(turn.value["message"], "chat error: " + refusal("all-minilm:latest") + " for this workspace")
        << turn.value.dump();
    EXPECT_FALSE(fs::exists(root / "workspaces" / ws / "chats") && !fs::is_empty(root / "workspaces" / ws / "chats"));

    // The benchmark refuses it before its operation begins.
    Answer bench = h.call("run_benchmark", {{"modelSha", minilm}, {"modelName", "all-minilm:latest"}});
    EXPECT_FALSE(bench.ok);
    EXPECT_EQ(bench.value["message"], "chat error: " + refusal("all-minilm:latest")) << bench.value.dump();
    EXPECT_TRUE(h.state<quor_lib::ops::Ops>().snapshot().empty());
    EXPECT_FALSE(fs::exists(root / "benchmarks.json"));
}

}  // namespace
