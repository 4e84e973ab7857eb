#include "prompts/user_prompts.hpp"

#include <cerrno>
#include <mutex>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/fs.hpp"
#include "shell/log.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib::prompts {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFile = "prompts.json";

// Serialises every read-modify-write of the file within the process.
std::mutex& file_mutex() {
    static std::mutex mu;
    return mu;
}

UserPrompt read_prompt(const json::Value& v) {
    json::Object o = v.as_object("struct UserPrompt");
    UserPrompt p;
    p.id = o.required("id").as_string();
    p.title = o.required("title").as_string();
    if (auto c = o.get("category")) p.category = c->as_string();
    p.body = o.required("body").as_string();
    if (auto c = o.get("createdAt")) p.created_at = c->as_string();
    return p;
}

std::vector<UserPrompt> read_file_record(const json::Value& v) {
    json::Object o = v.as_object("struct UserPromptFile");
    std::vector<UserPrompt> out;
    if (auto list = o.get("prompts")) {
        for (const json::Value& p : list->as_array()) out.push_back(read_prompt(p));
    }
    return out;
}

struct Loaded {
    std::vector<UserPrompt> prompts;
    // Why an existing file could not be used; nullopt when it was read or is missing.
    std::optional<QuorError> unreadable;
};

Loaded load_from(const fs::path& file) {
    auto text = platform::read_file(file);
    if (!text.ok()) {
        const auto* io = text.error().io();
        if (io != nullptr && io->os_code == ENOENT) return {};
        return {{}, text.error()};
    }
    if (!text::is_valid_utf8(*text)) {
        return {{}, QuorError(error::JsonError{"the file is not valid UTF-8", 0, 0})};
    }
    auto parsed = json::decode_text(*text, read_file_record);
    if (!parsed.ok()) return {{}, parsed.error()};
    return {std::move(parsed).value(), std::nullopt};
}

// Moves an unreadable library out of the way of the next write. An earlier quarantined file
// is never replaced: the next free name "prompts.corrupt", "prompts.corrupt.1", ... is taken.
Status quarantine(const fs::path& file, const QuorError& why) {
    fs::path dir = file.parent_path();
    for (int n = 0;; ++n) {
        fs::path to = dir / (n == 0 ? std::string("prompts.corrupt") : "prompts.corrupt." + std::to_string(n));
        Status st = platform::rename_noreplace(file, to);
        if (st.ok()) {
            log::warn("prompts", "prompts.json unreadable ({}); quarantined to {}", why.to_string(),
                      text::debug_quote(to.string()));
            return {};
        }
        const auto* io = st.error().io();
        if (io != nullptr && io->os_code == ENOENT) return {};  // gone already: nothing to keep
        if (io == nullptr || io->os_code != EEXIST || n >= 1000) return st;
    }
}

Status write_unlocked(const fs::path& root, const std::vector<UserPrompt>& prompts) {
    fs::path file = root / kFile;
    Loaded current = load_from(file);
    if (current.unreadable) QUOR_TRY_STATUS(quarantine(file, *current.unreadable));
    return workspaces::write_json_atomic(file, json::dump_pretty(file_json(prompts)));
}

}  // namespace

json::Json to_json(const UserPrompt& p) {
    return json::Json{
        {"id", p.id}, {"title", p.title}, {"category", p.category}, {"body", p.body}, {"createdAt", p.created_at}};
}

json::Json to_json(const std::vector<UserPrompt>& prompts) {
    json::Json out = json::Json::array();
    for (const UserPrompt& p : prompts) out.push_back(to_json(p));
    return out;
}

json::Json file_json(const std::vector<UserPrompt>& prompts) { return json::Json{{"prompts", to_json(prompts)}}; }

Result<std::vector<UserPrompt>> load_user_prompts(const AppHandle& app) {
    QUOR_TRY(auto root, workspaces::data_root(app));
    std::lock_guard<std::mutex> g(file_mutex());
    return load_from(root / kFile).prompts;
}

Status write_user_prompts(const AppHandle& app, const std::vector<UserPrompt>& prompts) {
    QUOR_TRY(auto root, workspaces::data_root(app));
    std::lock_guard<std::mutex> g(file_mutex());
    return write_unlocked(root, prompts);
}

Result<std::vector<UserPrompt>> upsert_user_prompt(const AppHandle& app, const std::optional<std::string>& id,
                                                   const std::string& title, const std::string& category,
                                                   const std::string& body) {
    std::string t = text::trim(title);
    std::string b = text::trim(body);
    if (t.empty() || b.empty()) return QuorError::workspace("a prompt needs a title and a body");

    QUOR_TRY(auto root, workspaces::data_root(app));
    std::lock_guard<std::mutex> g(file_mutex());
    std::vector<UserPrompt> prompts = load_from(root / kFile).prompts;

    t = text::take_chars(t, kTitleMaxChars);
    std::string c = text::take_chars(text::trim(category), kCategoryMaxChars);
    b = text::take_chars(b, kBodyMaxChars);
    if (!id) {
        QUOR_TRY(std::string new_id, ids::uuid_v4());
        prompts.insert(prompts.begin(), UserPrompt{std::move(new_id), t, c, b, time::now_rfc3339()});
    } else {
        for (UserPrompt& p : prompts) {
            if (p.id == *id) {
                p.title = t;
                p.category = c;
                p.body = b;
                break;
            }
        }
    }
    QUOR_TRY_STATUS(write_unlocked(root, prompts));
    return prompts;
}

Result<std::vector<UserPrompt>> remove_user_prompt(const AppHandle& app, const std::string& id) {
    QUOR_TRY(auto root, workspaces::data_root(app));
    std::lock_guard<std::mutex> g(file_mutex());
    std::vector<UserPrompt> prompts = load_from(root / kFile).prompts;
    std::erase_if(prompts, [&](const UserPrompt& p) { return p.id == id; });
    QUOR_TRY_STATUS(write_unlocked(root, prompts));
    return prompts;
}

}  // namespace quor_lib::prompts
