/*
 * Finds the local Ollama store, lists the models its manifests name, and gives the JSON forms of
 * the status and the import summary. ollama_store_root() picks the directory;
 * scan_ollama_manifests() walks the "manifests" folder below it, passes each file's text to
 * parse_manifest() and keeps those with a usable model layer. status() joins the two. An entry
 * that cannot be read or parsed is passed over without an error. Nothing is kept between calls, so
 * each scan reads the disk again.
 */
#include "downloads/ollama/ollama.hpp"

#include <cstdlib>
#include <utility>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace quor_lib::downloads::ollama {

json::Json to_json(const ImportSummary& s) {
    json::Json j = json::Json::object();
    j["found"] = s.found;
    j["imported"] = s.imported;
    j["alreadyInLibrary"] = s.already_in_library;
    j["skipped"] = s.skipped;
    return j;
}

json::Json to_json(const OllamaStatus& s) {
    json::Json j = json::Json::object();
    j["available"] = s.available;
    j["root"] = json::opt(s.root);
    j["modelCount"] = s.model_count;
    j["service"] = json::opt(s.service);
    return j;
}

std::optional<fs::path> ollama_store_root() {
    std::error_code ec;
    // A variable that is set but not UTF-8, or names a missing path, falls through to the home
    // directory. With `ec` passed, a failed lookup counts as absent instead of throwing.
    if (const char* env = std::getenv("OLLAMA_MODELS")) {
        std::string value = env;
        if (text::is_valid_utf8(value) && fs::exists(fs::path(value), ec)) return fs::path(value);
    }
    if (auto home = platform::home_dir()) {
        fs::path p = *home / ".ollama" / "models";
        if (fs::exists(p, ec)) return p;
    }
    return std::nullopt;
}

namespace {

// Far above any real manifest (a few kilobytes).
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

struct Layer {
    std::string media_type;
    std::string digest;
    std::uint64_t size = 0;
};

// A manifest without "layers" gives an empty list, while a failed decode gives none; the scan
// skips both. Fields a layer lacks keep their defaults, so one without "mediaType" can never match
// as the model.
std::optional<std::vector<Layer>> parse_manifest(const std::string& text) {
    auto layers = json::decode_text(text, [](const json::Value& v) {
        json::Object o = v.as_object("struct Manifest");
        std::vector<Layer> out;
        if (auto list = o.get("layers")) {
            for (const auto& item : list->as_array()) {
                json::Object lo = item.as_object("struct Layer");
                Layer l;
                if (auto m = lo.get("mediaType")) l.media_type = m->as_string();
                if (auto d = lo.get("digest")) l.digest = d->as_string();
                if (auto s = lo.get("size")) l.size = s->as<std::uint64_t>();
                out.push_back(std::move(l));
            }
        }
        return out;
    });
    if (!layers.ok()) return std::nullopt;
    return std::move(layers).value();
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<OllamaModel> scan_ollama_manifests(const fs::path& root) {
    std::vector<OllamaModel> out;
    // Folders still to read, each with its depth below "manifests"; the last one pushed is read
    // first, so the result has no sorted order.
    std::vector<std::pair<fs::path, int>> stack{{root / "manifests", 0}};
    while (!stack.empty()) {
        auto [dir, depth] = stack.back();
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path path = it->path();
            std::error_code sec;
            auto st = fs::status(path, sec);  // follows symbolic links
            if (sec) continue;
            if (fs::is_directory(st)) {
                // Folders at depth 4 are still read, but theirs are not. Since links are followed,
                // this bound is also what ends a link loop.
                if (depth < 4) stack.emplace_back(path, depth + 1);
                continue;
            }
            // A manifest is a small regular file: a FIFO or a device there must not hold the
            // caller (the status runs on the window's thread), nor a huge file swell it.
            auto text = platform::read_regular_file(path, kMaxManifestBytes);
            if (!text.ok() || text->end != platform::ReadEnd::Complete) continue;
            auto layers = parse_manifest(text->bytes);
            if (!layers) continue;
            const Layer* model = nullptr;
            for (const auto& l : *layers) {
                // The first matching layer wins. `model` points into `layers`, so it is valid only
                // within this pass.
                if (l.media_type.size() >= 11 && ends_with(l.media_type, "image.model")) {
                    model = &l;
                    break;
                }
            }
            if (model == nullptr || model->digest.rfind("sha256:", 0) != 0) continue;
            OllamaModel m;
            m.name = text::sanitize_utf8(path.parent_path().filename().string()) + ":" +
                     text::sanitize_utf8(path.filename().string());
            // Drops the 7 characters of "sha256:". The rest is not checked here: import() tests
            // valid() before using it.
            m.sha256 = ids::Digest(model->digest.substr(7));
            m.size = model->size;
            out.push_back(std::move(m));
        }
    }
    return out;
}

OllamaStatus status() {
    OllamaStatus s;
    auto root = ollama_store_root();
    if (!root) return s;
    s.available = true;
    s.root = text::sanitize_utf8(root->string());
    s.model_count = scan_ollama_manifests(*root).size();
    return s;
}

}  // namespace quor_lib::downloads::ollama
