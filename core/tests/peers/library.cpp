#include "peers/library.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "peers/files.hpp"
#include "peers/hub_stand_in.hpp"
#include "peers/ollama_stand_in.hpp"
#include "peers/release_stand_in.hpp"

namespace quor_test::peers {

namespace fs = std::filesystem;

LibraryEntry embedder_entry() {
    LibraryEntry e;
    e.display_name = "Nomic Embed Text v1.5";
    e.entry_id = "nomic-embed-text-v1.5";
    e.quant = "F16";
    e.file_name = "nomic-embed-text-v1.5.f16.gguf";
    return e;
}

RegisteredModel register_model(const fs::path& data_root, const fs::path& model_file, const LibraryEntry& entry) {
    RegisteredModel m;
    m.sha256 = sha256_file(model_file);
    m.size_bytes = fs::file_size(model_file);
    const fs::path models = data_root / "models";
    // Also creates "models" itself on the way.
    fs::create_directories(models / ".partial");
    m.dir = models / m.sha256;
    fs::create_directories(m.dir);
    m.path = m.dir / (entry.file_name.empty() ? model_file.filename().string() : entry.file_name);
    std::error_code ec;
    // A hard link cannot be made over an existing name, so a file from an earlier registration has
    // to go first. An error here is ignored, as the next call sets ec anew.
    fs::remove(m.path, ec);
    fs::create_hard_link(model_file, m.path, ec);
    // Linking fails across file systems, for example. This copy overload throws, so a failure here
    // reaches the caller.
    if (ec) fs::copy_file(model_file, m.path, fs::copy_options::overwrite_existing);

    // An absent value becomes a JSON null; the key stays in the record.
    auto optional_text = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json record;
    record["schema"] = 1;
    record["sha256"] = m.sha256;
    record["fileName"] = m.path.filename().string();
    record["path"] = m.path.string();
    record["sizeBytes"] = m.size_bytes;
    record["displayName"] = entry.display_name;
    record["entryId"] = optional_text(entry.entry_id);
    record["quant"] = optional_text(entry.quant);
    record["source"] = entry.source;
    record["addedAt"] = entry.added_at;
    // Written last, so the record appears only once the model file is in place.
    write_file_whole(m.dir / "metadata.json", record.dump(2));
    return m;
}

ScopedEnv::~ScopedEnv() {
    // Newest first matters when a name was set twice: with A before the first call and B before
    // the second, undoing B and then A ends at A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

void ScopedEnv::remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    // Copies the text at once, because a later setenv may invalidate the pointer from getenv. An
    // unset variable is kept apart from an empty one.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
}

PeerSettings& PeerSettings::hub(const HubStandIn& hub) {
    env_.set("QUOR_HUB_BASE", hub.base_url());
    return *this;
}

PeerSettings& PeerSettings::release(const ReleaseStandIn& host, const std::string& sha) {
    env_.set("QUOR_RELEASE_BASE", host.base_url());
    env_.set("QUOR_RUNTIME_SHA256", sha);
    return *this;
}

PeerSettings& PeerSettings::ollama(const OllamaStandIn& ollama) {
    env_.set("QUOR_OLLAMA_BASE", ollama.base_url());
    return *this;
}

PeerSettings& PeerSettings::no_ollama(const ClosedPort& port) {
    env_.set("QUOR_OLLAMA_BASE", port.base_url());
    return *this;
}

}  // namespace quor_test::peers
