// Conversation search: the conversations of one workspace whose title or message contents
// contain a text, ignoring letter case by the full Unicode lower-case mapping, each with up to
// four snippets around the places the text occurs. Each file is read again only when it has
// changed since the last list or search (chat/summaries.hpp). Any thread; no lock is taken.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "chat/records.hpp"
#include "error/error.hpp"

namespace quor_lib::chat {

inline constexpr std::size_t kSearchMaxMatches = 4;
inline constexpr std::size_t kSnippetContext = 40;

// The snippet of a content for the lower-cased query q: up to 40 characters either side of the
// first place where q occurs character by character after folding each character to the first
// character of its lower-case mapping (the first 80 characters when there is none), "…" where
// the content was cut, and every run of white space made one blank. Counts are in characters
// of the content as stored.
std::string snippet(std::string_view content, std::string_view q);

// The query as it is matched: trimmed of white space, then lower-cased. An empty key finds
// nothing, so callers may answer [] without resolving anything.
std::string search_key(std::string_view query);

// The hits of the workspace for the query, newest updatedAt first. A query that is empty after
// trimming answers an empty list without touching the disk. Files that cannot be read or parsed
// are skipped silently; the errors of chats_dir and of the listing pass through.
Result<std::vector<SearchHit>> search(const std::filesystem::path& data_root, const std::string& workspace_id,
                                      const std::string& query);

}  // namespace quor_lib::chat
