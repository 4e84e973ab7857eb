// What the conversation list and the search read of each conversation file, kept in memory
// between calls. A file's summary is reused while its identity and times are unchanged (device,
// inode, size, modification and change times, taken before it is read); a file that differs in
// any of them, or is new, is read and parsed again. Every write of a conversation replaces its
// file with a new one, so a change is always seen. Summaries of files no longer listed are
// dropped with each listing of their directory; a file that cannot be read is never kept.
// The metas of a directory, newest first, are kept beside its summaries and reused while every
// file of the listing is unchanged.
// Where the platform can watch the directory for changes (platform/dir_watch.hpp), a listing
// that found only regular files with one link, all readable, and saw no change from its start
// to its end is reused as it is, without a look at any file, until the watch sees anything
// change in the directory, the directory itself replaced or its events lost; then, and
// wherever there is no watch, every file is looked at again as above.
// Any thread; the store's mutex is held only to look entries up and put them back.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/records.hpp"
#include "error/error.hpp"

namespace quor_lib::chat {

struct MessageSummary {
    MessageRole role;
    std::string content;
    // The content lower-cased by the full Unicode mapping; left empty for pure ASCII content,
    // which is matched byte by byte without regard to ASCII case instead.
    std::string lower;
    bool ascii = false;
};

struct ConversationSummary {
    ConversationMeta meta;
    std::string title_lower;
    std::vector<MessageSummary> messages;
};

// A visit of one "*.json" entry: its name in the chats directory, and its summary or the
// Io/Json error of loading it.
using SummaryVisit = std::function<void(const std::string& name, Result<std::shared_ptr<const ConversationSummary>>)>;

// Calls visit for every "*.json" entry of the chats directory, in listing order. Io when the
// listing cannot be opened or read; nothing is visited after such an error.
Status for_each_summary(const std::filesystem::path& chats, const SummaryVisit& visit);

using MetaList = std::shared_ptr<const std::vector<ConversationMeta>>;
using UnreadableVisit = std::function<void(const std::string& name, const QuorError& error)>;

// The metas of the readable "*.json" entries of the chats directory, greatest updatedAt first,
// ties in listing order; unreadable is called for each entry that cannot be loaded. The errors
// of for_each_summary.
Result<MetaList> newest_first(const std::filesystem::path& chats, const UnreadableVisit& unreadable);

// True when a watch vouches for what is kept of the chats directory: its next listing reuses it
// without looking at any file.
bool vouched(const std::filesystem::path& chats);

// True when part occurs in text, byte for byte.
bool contains(std::string_view text, std::string_view part);

// A lower-cased query prepared once for many messages.
class LoweredQuery {
public:
    explicit LoweredQuery(std::string lower);
    const std::string& text() const { return text_; }
    // True when the query occurs in the message after lower-casing it by the full Unicode
    // mapping.
    bool found_in(const MessageSummary& m) const;

private:
    // True when the query occurs in t, ASCII letters of t compared without regard to case.
    bool occurs_in(std::string_view t) const;

    std::string text_;
    bool ascii_ = false;
};

}  // namespace quor_lib::chat
