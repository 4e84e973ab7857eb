// The test-side helpers: model registration in a data root, settings, closed ports, and the
// tiny model generators.
#include "peers/library.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "http_client.hpp"
#include "peers/files.hpp"
#include "peers/hub_stand_in.hpp"
#include "peers/ollama_stand_in.hpp"
#include "peers/release_stand_in.hpp"
#include "peers/tiny_models.hpp"

namespace quor_test::peers {
namespace {

namespace fs = std::filesystem;

// Owns a temporary directory and deletes it with all its contents on leaving the scope, also when
// a failed ASSERT returns early.
class TempDir {
public:
    TempDir() : path_(make_temp_dir("quor-peers")) {}
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(Library, RegistersAModelLikeAFinishedDownload) {
    TempDir tmp;
    const fs::path source = tmp.path() / "source.gguf";
    write_file_whole(source, "GGUF model bytes");
    const fs::path root = tmp.path() / "data";
    LibraryEntry entry;
    entry.display_name = "Tiny Chat";
    entry.entry_id = "tiny-chat";
    entry.quant = "Q4_K_M";
    entry.file_name = "tiny-chat.Q4_K_M.gguf";
    RegisteredModel m = register_model(root, source, entry);

    // The digest of the file's content names its directory under "models", so the same bytes lead
    // to the same place whatever the entry says.
    EXPECT_EQ(m.sha256, sha256_hex("GGUF model bytes"));
    EXPECT_EQ(m.dir, root / "models" / m.sha256);
    EXPECT_EQ(m.path, m.dir / "tiny-chat.Q4_K_M.gguf");
    EXPECT_EQ(read_file(m.path), "GGUF model bytes");
    EXPECT_TRUE(fs::is_directory(root / "models" / ".partial"));
    // Compared as text, not as parsed JSON, so key order, indentation and the missing final
    // newline are all fixed by this test. sizeBytes is 16 because "GGUF model bytes" has 16
    // characters.
    EXPECT_EQ(read_file(m.dir / "metadata.json"),
              "{\n"
              "  \"schema\": 1,\n"
              "  \"sha256\": \"" +
                  m.sha256 +
                  "\",\n"
                  "  \"fileName\": \"tiny-chat.Q4_K_M.gguf\",\n"
                  "  \"path\": \"" +
                  m.path.string() +
                  "\",\n"
                  "  \"sizeBytes\": 16,\n"
                  "  \"displayName\": \"Tiny Chat\",\n"
                  "  \"entryId\": \"tiny-chat\",\n"
                  "  \"quant\": \"Q4_K_M\",\n"
                  "  \"source\": \"huggingface\",\n"
                  "  \"addedAt\": \"2025-01-01T00:00:00+00:00\"\n"
                  "}");

    // An import-like record: no entry id or quant, the source's own file name.
    LibraryEntry imported;
    imported.display_name = "tiny:latest";
    imported.source = "ollama";
    // Root and source bytes are the same as before, so the digest is too. The record read back
    // must show this entry's values, not those of the first.
    RegisteredModel i = register_model(root, source, imported);
    auto record = nlohmann::json::parse(read_file(i.dir / "metadata.json"));
    EXPECT_EQ(record["fileName"], "source.gguf");
    EXPECT_TRUE(record["entryId"].is_null());
    EXPECT_TRUE(record["quant"].is_null());
    EXPECT_EQ(record["source"], "ollama");

    EXPECT_EQ(embedder_entry().entry_id, "nomic-embed-text-v1.5");
    EXPECT_EQ(embedder_entry().quant, "F16");
}

TEST(Settings, PointAtTheStandInsAndRestoreAfterwards) {
    ::setenv("QUOR_HUB_BASE", "http://before", 1);
    ::unsetenv("QUOR_OLLAMA_BASE");
    HubStandIn hub;
    ReleaseStandIn release(std::string("x"));
    OllamaStandIn ollama;
    {
        // The inner block ends the life of the settings, and the checks after it see what their
        // destructor left behind.
        PeerSettings settings;
        settings.hub(hub).release(release, std::string(64, 'a')).ollama(ollama);
        EXPECT_EQ(std::string(std::getenv("QUOR_HUB_BASE")), hub.base_url());
        EXPECT_EQ(std::string(std::getenv("QUOR_RELEASE_BASE")), release.base_url());
        EXPECT_EQ(std::string(std::getenv("QUOR_RUNTIME_SHA256")), std::string(64, 'a'));
        EXPECT_EQ(std::string(std::getenv("QUOR_OLLAMA_BASE")), ollama.base_url());
    }
    // The two variables cover both ways back: one had a value, which must return, and the other
    // was unset.
    EXPECT_EQ(std::string(std::getenv("QUOR_HUB_BASE")), "http://before");
    // Compared with nullptr because the variable must be gone, not set to an empty string.
    EXPECT_EQ(std::getenv("QUOR_OLLAMA_BASE"), nullptr);
    ::unsetenv("QUOR_HUB_BASE");
}

TEST(Settings, NoOllamaIsAPortThatRefusesConnections) {
    ClosedPort closed;
    PeerSettings settings;
    settings.no_ollama(closed);
    EXPECT_EQ(std::string(std::getenv("QUOR_OLLAMA_BASE")), closed.base_url());
    HttpResult r = http(closed.base_url() + "/api/tags");
    // This code means the connection itself failed. A port that accepted and then stayed silent
    // would give a timeout instead.
    EXPECT_EQ(r.code, CURLE_COULDNT_CONNECT);
}

TEST(TinyModels, AreDeterministicGgufFiles) {
    TempDir tmp;
    write_chat_model(tmp.path() / "a.gguf");
    write_chat_model(tmp.path() / "b.gguf");
    std::string a = read_file(tmp.path() / "a.gguf");
    // Two separate runs with the same defaults must agree byte for byte, so a timestamp or
    // unseeded random value in the generator would fail here.
    EXPECT_EQ(a, read_file(tmp.path() / "b.gguf"));
    EXPECT_EQ(a.substr(0, 4), "GGUF");
    // The version follows the four magic bytes, so its lowest byte is at index 4.
    EXPECT_EQ(a[4], 3);  // version 3, little-endian
    EXPECT_EQ(a.size() % 32, 0u);
    EXPECT_LT(a.size(), 1'000'000u);

    ChatModelOptions other;
    // The seed is the only option changed, so the difference in the files must come from it.
    other.seed = 43;
    write_chat_model(tmp.path() / "c.gguf", other);
    EXPECT_NE(a, read_file(tmp.path() / "c.gguf"));

    // The shared copies are generated once and then reused.
    fs::path chat = tiny_chat_model();
    // Ties the shared copy to the default options: changing the defaults of one and not the other
    // fails here.
    EXPECT_EQ(read_file(chat), a);
    // A repeated call must give the same path back.
    EXPECT_EQ(tiny_chat_model(), chat);
    fs::path embed = tiny_embed_model();
    // A lower limit, unlike the chat model, which must stay under a million bytes.
    EXPECT_GT(fs::file_size(embed), 10'000'000u);
    EXPECT_EQ(read_file(embed).substr(0, 4), "GGUF");

    // Words are joined by single spaces, with none at the end.
    EXPECT_EQ(words_text(3), "the of and");
}

}  // namespace
}  // namespace quor_test::peers
