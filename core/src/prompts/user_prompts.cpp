/*
 * Keeps a list of prompts in one JSON file through a shared RecordFile. Reads go through
 * read_file_record, writes through file_text, and both use the same {"prompts": [...]} form.
 * Adding, editing and removing are done as callbacks to update, which change the loaded list in
 * place. New text is trimmed, checked and cut before the file is involved.
 */
#include "prompts/user_prompts.hpp"

#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib::prompts {

namespace {

namespace fs = std::filesystem;

UserPrompt read_prompt(const json::Value& v) {
    json::Object o = v.as_object("struct UserPrompt");
    UserPrompt p;
    p.id = o.required("id").as_string();
    p.title = o.required("title").as_string();
    // A record without category or createdAt is still accepted, with the field left empty; id,
    // title and body are required.
    if (auto c = o.get("category")) p.category = c->as_string();
    p.body = o.required("body").as_string();
    if (auto c = o.get("createdAt")) p.created_at = c->as_string();
    return p;
}

std::vector<UserPrompt> read_file_record(const json::Value& v) {
    json::Object o = v.as_object("struct UserPromptFile");
    std::vector<UserPrompt> out;
    // An object without "prompts" reads as an empty library, but one malformed prompt in the list
    // fails the whole record.
    if (auto list = o.get("prompts")) {
        for (const json::Value& p : list->as_array()) out.push_back(read_prompt(p));
    }
    return out;
}

std::string file_text(const std::vector<UserPrompt>& prompts) { return json::dump_pretty(file_json(prompts)); }

// "prompts.json"; a library there that cannot be read is set aside first ("prompts.corrupt", ...).
workspaces::RecordFile<std::vector<UserPrompt>>& file() {
    static workspaces::RecordFile<std::vector<UserPrompt>> f("prompts.json", read_file_record, file_text, "prompts",
                                                             workspaces::kMaxPromptsFileBytes);
    return f;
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

std::vector<UserPrompt> load_user_prompts(const fs::path& root) { return file().load(root); }

Status write_user_prompts(const fs::path& root, const std::vector<UserPrompt>& prompts) {
    return file().save(root, prompts);
}

Result<std::vector<UserPrompt>> upsert_user_prompt(const fs::path& root, const std::optional<std::string>& id,
                                                   const std::string& title, const std::string& category,
                                                   const std::string& body) {
    std::string t = text::trim(title);
    std::string b = text::trim(body);
    // Refused before update is called, so the file isn't touched. The category may be empty.
    if (t.empty() || b.empty()) return QuorError::workspace("a prompt needs a title and a body");

    // Cutting after the trim means leading blanks don't use up the limit.
    t = text::take_chars(t, kTitleMaxChars);
    std::string c = text::take_chars(text::trim(category), kCategoryMaxChars);
    b = text::take_chars(b, kBodyMaxChars);
    return file().update(root, [&](std::vector<UserPrompt>& prompts) -> Result<bool> {
        if (!id) {
            // If no id can be made, the error leaves the callback before the list is changed.
            QUOR_TRY(std::string new_id, ids::uuid_v4());
            prompts.insert(prompts.begin(), UserPrompt{std::move(new_id), t, c, b, time::now_rfc3339()});
            return true;
        }
        for (UserPrompt& p : prompts) {
            // An edit keeps the prompt's id, its creation time and its place in the list.
            if (p.id == *id) {
                p.title = t;
                p.category = c;
                p.body = b;
                break;
            }
        }
        // Reached for an unknown id too, with the list unchanged and no error.
        return true;
    });
}

Result<std::vector<UserPrompt>> remove_user_prompt(const fs::path& root, const std::string& id) {
    return file().update(root, [&](std::vector<UserPrompt>& prompts) -> Result<bool> {
        // Removes duplicates of the id as well, whereas an edit stops at the first match.
        std::erase_if(prompts, [&](const UserPrompt& p) { return p.id == id; });
        return true;
    });
}

}  // namespace quor_lib::prompts
