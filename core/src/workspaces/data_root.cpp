/*
 * Locates the data root and supplies the file steps behind the record store: replacing a file
 * whole, reading text within a size cap, and moving an unusable file aside with a logged reason.
 */
#include "workspaces/data_root.hpp"

#include "common/text.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "shell/log.hpp"

namespace quor_lib::workspaces {

Result<fs::path> data_root() {
    auto base = platform::data_home();
    if (!base) return QuorError::path("unknown path");
    fs::path root = *base / shell::kBundleId;
    QUOR_TRY_STATUS(platform::create_dir_all(root / "workspaces"));
    return root;
}

Status write_json_atomic(const fs::path& target, std::string_view bytes) {
    return platform::write_file_durable(target, bytes);
}

Result<std::optional<std::string>> read_text_file(const fs::path& file, std::uint64_t max_bytes) {
    auto text = platform::read_file(file, max_bytes);
    if (!text.ok()) {
        // Absence is a normal result, not an error, so callers use the default record and have
        // nothing to set aside.
        if (text.error().is_not_found()) return std::optional<std::string>();
        return std::move(text).error();
    }
    if (!text::is_valid_utf8(*text)) return QuorError(error::JsonError{"the file is not valid UTF-8", 0, 0});
    return std::optional<std::string>(std::move(text).value());
}

Status set_aside_unreadable(const fs::path& file, const QuorError& why, std::string_view log_target,
                            const std::string& aside) {
    // The default name drops the last extension: "coach.json" goes to "coach.corrupt". An error
    // other than a missing file is returned, which stops replace_record_file() before it
    // overwrites anything.
    auto to = platform::set_aside(file, aside.empty() ? file.stem().string() + ".corrupt" : aside);
    if (!to.ok()) {
        if (to.error().is_not_found()) return {};  // gone already: nothing to keep
        return std::move(to).error();
    }
    log::warn(log_target, "{} unreadable ({}); quarantined to {}", text::sanitize_utf8(file.filename().string()),
              why.to_string(), text::debug_quote(to->string()));
    return {};
}

}  // namespace quor_lib::workspaces
