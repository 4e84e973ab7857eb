// The user's own prompt library: one file, "prompts.json" in the data root, read afresh by
// every call and rewritten whole by every change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"

namespace quor_lib::prompts {

struct UserPrompt {
    std::string id, title, category, body, created_at;

    bool operator==(const UserPrompt&) const = default;
};

inline constexpr std::size_t kTitleMaxChars = 80;
inline constexpr std::size_t kCategoryMaxChars = 32;
inline constexpr std::size_t kBodyMaxChars = 4000;

json::Json to_json(const UserPrompt& p);
// The library as the page gets it: an array of prompts in library order.
json::Json to_json(const std::vector<UserPrompt>& prompts);
// The file's form: {"prompts": [...]}.
json::Json file_json(const std::vector<UserPrompt>& prompts);

// Every function takes the data root, works on "prompts.json" in it and is serialised with the
// others of this module within the process.

// The library in file order; a missing or unusable file reads as empty, silently.
std::vector<UserPrompt> load_user_prompts(const std::filesystem::path& root);
// Replaces the file with the list. A file that exists but could not be read is first moved
// aside to "prompts.corrupt" (or the next free "prompts.corrupt.{n}"), so that its contents
// survive.
Status write_user_prompts(const std::filesystem::path& root, const std::vector<UserPrompt>& prompts);
// Without an id: a new prompt at the front. With one: edits the first prompt of that id (an
// unknown id changes nothing). Titles and bodies empty after trimming are refused.
Result<std::vector<UserPrompt>> upsert_user_prompt(const std::filesystem::path& root,
                                                   const std::optional<std::string>& id, const std::string& title,
                                                   const std::string& category, const std::string& body);
// Removes every prompt of the id; an unknown id changes nothing.
Result<std::vector<UserPrompt>> remove_user_prompt(const std::filesystem::path& root, const std::string& id);

}  // namespace quor_lib::prompts
