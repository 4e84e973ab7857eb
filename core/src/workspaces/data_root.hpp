// The data root and the file conventions every store under it shares: the routine that replaces
// a JSON file whole, the reading of a record file that sets an unusable one aside before it is
// replaced, so that nothing the user had is lost unseen, and the one-file store built on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "error/error.hpp"
#include "shell/identity.hpp"

namespace quor_lib::workspaces {

namespace fs = std::filesystem;

// Resolves the data root afresh ($XDG_DATA_HOME or ~/.local/share, then the bundle id) and
// creates its "workspaces" directory with every missing parent. Path "unknown path" when no
// home directory can be found; Io when the directories cannot be created.
Result<fs::path> data_root();

// Replaces the file whole through a fresh temporary sibling ("{stem}.{unique}.tmp~"), flushed to
// the device before the rename (platform::write_file_durable). Does not create directories.
Status write_json_atomic(const fs::path& target, std::string_view bytes);

// A record read from its file, and why an existing file could not be used (nullopt when it was
// read or is missing).
template <class T>
struct Loaded {
    T value{};
    std::optional<QuorError> unreadable;
};

// Caps on what is read of the data root's one-file records: a file longer is unusable.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 1ull << 20;  // preferences, coach, metrics settings
inline constexpr std::uint64_t kMaxPromptsFileBytes = 64ull << 20;  // the prompt library
inline constexpr std::uint64_t kMaxResultsFileBytes = 16ull << 20;  // the benchmark results

// The file's text; nullopt when the file is missing; an error when it exists but cannot be read
// (not a regular file, longer than `max_bytes`: platform::read_file) or is not valid UTF-8.
Result<std::optional<std::string>> read_text_file(const fs::path& file, std::uint64_t max_bytes);

// Reads a record file of at most `max_bytes` with `read` (which throws json::DecodeError). A
// missing file gives the default record silently; an unusable one gives the default record and
// the reason.
template <class T, class Read>
Loaded<T> read_record_file(const fs::path& file, Read read, std::uint64_t max_bytes) {
    auto text = read_text_file(file, max_bytes);
    if (!text.ok()) return {T{}, text.error()};
    if (!text.value()) return {};
    auto parsed = json::decode_text(**text, read);
    if (!parsed.ok()) return {T{}, parsed.error()};
    return {std::move(parsed).value(), std::nullopt};
}

// Moves an unusable file out of the way of the next write, to the first free name of
// "{aside}", "{aside}.1", ... beside it (never replacing an earlier one; `aside` is
// "{stem}.corrupt" unless given), and logs "{name} unreadable ({why}); quarantined to {path}" at
// warning level under `log_target`. A file that is gone already is not an error.
Status set_aside_unreadable(const fs::path& file, const QuorError& why, std::string_view log_target,
                            const std::string& aside = {});

// Replaces a record file whole with `bytes`; a file there that does not read as a record (with
// `read`) is first set aside as above. A failed set-aside fails the call and writes nothing.
template <class Read>
Status replace_record_file(const fs::path& file, Read read, std::uint64_t max_bytes, std::string_view bytes,
                           std::string_view log_target) {
    using Record = decltype(read(std::declval<json::Value>()));
    Loaded<Record> current = read_record_file<Record>(file, read, max_bytes);
    if (current.unreadable) QUOR_TRY_STATUS(set_aside_unreadable(file, *current.unreadable, log_target));
    return write_json_atomic(file, bytes);
}

// One record file of the data root ("coach.json", "preferences.json", "prompts.json") of at most
// `max_bytes`, with the lock that serialises its reads and read-modify-writes within the process. An unusable file
// reads as the default record and is set aside (as above) before the next write replaces it.
// Keep one object per file for the life of the process (a function-local static); any thread.
template <class T>
class RecordFile {
public:
    using Read = T (*)(const json::Value&);      // throws json::DecodeError
    using FileText = std::string (*)(const T&);  // the file's bytes for a record

    RecordFile(std::string name, Read read, FileText file_text, std::string log_target, std::uint64_t max_bytes)
        : name_(std::move(name)),
          read_(read),
          file_text_(file_text),
          log_target_(std::move(log_target)),
          max_bytes_(max_bytes) {}

    // The stored record, or the default one when the file is missing or unusable. Never writes;
    // never fails.
    T load(const fs::path& root) {
        std::lock_guard<std::mutex> g(mu_);
        return load_unlocked(root);
    }

    Status save(const fs::path& root, const T& record) {
        std::lock_guard<std::mutex> g(mu_);
        return save_unlocked(root, record);
    }

    // Loads the record, lets `change` alter it and saves it, under the one lock. `change`
    // answers whether to write (Result<bool>; its error writes nothing). Answers the record as
    // it then stands.
    template <class Change>
    Result<T> update(const fs::path& root, Change change) {
        std::lock_guard<std::mutex> g(mu_);
        T record = load_unlocked(root);
        QUOR_TRY(bool write, change(record));
        if (write) QUOR_TRY_STATUS(save_unlocked(root, record));
        return record;
    }

private:
    T load_unlocked(const fs::path& root) const { return read_record_file<T>(root / name_, read_, max_bytes_).value; }
    Status save_unlocked(const fs::path& root, const T& record) const {
        return replace_record_file(root / name_, read_, max_bytes_, file_text_(record), log_target_);
    }

    const std::string name_;
    const Read read_;
    const FileText file_text_;
    const std::string log_target_;
    const std::uint64_t max_bytes_;
    std::mutex mu_;
};

}  // namespace quor_lib::workspaces
