#include <utility>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "downloads/library.hpp"
#include "downloads/ollama/ollama.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"
#include "shell/log.hpp"

namespace quor_lib::downloads::ollama {

namespace {

constexpr const char* kLog = "dl";
constexpr std::size_t kReadPiece = 1 << 20;

// What one pass over a blob found: whether it starts with the GGUF magic, and its SHA-256
// (lower-case hex) when it does.
struct BlobCheck {
    bool gguf = false;
    std::string sha256;
};

// Reads the blob once, stopping after the first piece when it is not GGUF. A blob that cannot
// be read to its end counts as not GGUF.
BlobCheck check_blob(const fs::path& blob) {
    BlobCheck c;
    bool first = true;
    ids::Sha256 hash;
    // A FIFO or a device named as a blob is refused when opened, never waited on or read.
    auto read = platform::read_regular_pieces(blob, kReadPiece, [&](std::string_view piece) {
        if (first) {
            first = false;
            c.gguf = piece.substr(0, 4) == "GGUF";
            if (!c.gguf) return false;
        }
        hash.update(piece);
        return true;
    });
    if (!read.ok() || !c.gguf) return {};
    c.sha256 = hash.hex_digest();
    return c;
}

// The quantisation named by a tag: "q4_K_M" gives "Q4_K_M"; a tag not starting with q gives none.
std::optional<std::string> quant_of(const std::string& name) {
    const auto colon = name.rfind(':');
    std::string tag = colon == std::string::npos ? name : name.substr(colon + 1);
    if (tag.empty() || (tag[0] != 'q' && tag[0] != 'Q')) return std::nullopt;
    for (char& ch : tag) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return tag;
}

// A digest as a skip message shows it: at most 80 characters, quoted.
std::string shown_digest(const std::string& digest) {
    constexpr std::size_t kShown = 80;
    std::string cut = text::take_chars(digest, kShown);
    return text::debug_quote(cut) + (cut.size() < digest.size() ? "\u2026" : "");
}

// "llama3:8b" gives "llama3-8b.gguf".
std::string import_file_name(const std::string& name) {
    std::string out = name;
    for (char& ch : out) {
        if (ch == '/' || ch == ':' || ch == '\\') ch = '-';
    }
    return out + ".gguf";
}

// Places the model's file in its library directory and answers the path the record names: a
// hard link to the blob, or the blob itself where linking fails (another file system). A file
// already there is kept only when it is the blob (same inode) or has the blob's size; any other
// is replaced by a fresh link, or removed when the blob must be used in place, so that nothing
// but the blob is ever found under the model's name.
Result<fs::path> place(const fs::path& dir, const std::string& file_name, const fs::path& blob,
                       const platform::FileId& blob_id) {
    const fs::path target = dir / file_name;
    auto existing = platform::file_id(target);
    if (!existing.ok()) return platform::hard_link(blob, target).ok() ? target : blob;
    const bool same_inode = existing->device == blob_id.device && existing->inode == blob_id.inode;
    if (same_inode || existing->size == blob_id.size) return target;

    const fs::path fresh = platform::temp_sibling(target, "link");
    (void)platform::remove_file(fresh);  // left by an earlier run that stopped half-way
    if (platform::hard_link(blob, fresh).ok()) {
        auto moved = platform::rename_replacing(fresh, target);
        if (!moved.ok()) {
            (void)platform::remove_file(fresh);
            return std::move(moved).error();
        }
        return target;
    }
    QUOR_TRY_STATUS(platform::remove_file(target));
    return blob;
}

}  // namespace

Result<ImportSummary> import(const fs::path& root) {
    ImportSummary summary;
    auto store = ollama_store_root();
    if (!store) return summary;
    const auto models = scan_ollama_manifests(*store);
    summary.found = models.size();
    QUOR_TRY(auto library, list_library(root));
    QUOR_TRY_STATUS(models_dir(root));

    for (const auto& model : models) {
        // The digest names the blob and the library directory: anything but a digest skips
        // this model only.
        if (!model.sha256.valid()) {
            // Quoted in lower case, as the import has always shown a manifest's digest.
            summary.skipped.push_back(model.name +
                                      ": invalid sha256: " + shown_digest(text::ascii_lower(model.sha256.sent())));
            continue;
        }
        // Library keys are lower-case digests, as the store names its blobs.
        const std::string& sha = model.sha256.key();
        bool known = false;
        for (const auto& m : library) known = known || m.sha256 == sha;
        if (known) {
            ++summary.already_in_library;
            continue;
        }
        const fs::path blob = *store / "blobs" / ("sha256-" + sha);
        auto blob_id = platform::file_id(blob);
        if (!blob_id.ok()) {
            summary.skipped.push_back(model.name + ": blob missing");
            continue;
        }
        const BlobCheck check = check_blob(blob);
        if (!check.gguf) {
            summary.skipped.push_back(model.name + ": not a GGUF (safetensors or other format)");
            continue;
        }
        const auto quant = quant_of(model.name);
        QUOR_TRY(auto dir, model_dir(root, sha));
        // The digest is the library's key: a blob whose content does not match its name would
        // enter the library under a wrong one.
        if (check.sha256 != sha) {
            summary.skipped.push_back(model.name + ": blob digest mismatch");
            continue;
        }
        QUOR_TRY_STATUS(platform::create_dir_all(dir));
        const std::string file_name = import_file_name(model.name);
        QUOR_TRY(auto installed, place(dir, file_name, blob, *blob_id));

        LibraryModel record;
        record.sha256 = sha;
        record.file_name = file_name;
        record.path = text::sanitize_utf8(installed.string());
        auto installed_id = platform::file_id(installed);
        record.size_bytes = installed_id.ok() ? installed_id->size : model.size;
        record.display_name = model.name;
        record.quant = quant;
        record.source = "ollama";
        record.added_at = time::now_rfc3339();
        QUOR_TRY_STATUS(write_metadata(root, record));
        log::info(kLog, "imported from Ollama: {} ({})", model.name, sha);
        ++summary.imported;
    }
    return summary;
}

}  // namespace quor_lib::downloads::ollama
