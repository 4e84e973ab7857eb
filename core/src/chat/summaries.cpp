#include "chat/summaries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "chat/search.hpp"
#include "chat/store.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"

namespace quor_lib::chat {

namespace {

namespace fs = std::filesystem;

// What identifies one version of a file: a replaced file has another inode, a rewritten one
// other times or another size.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    bool operator==(const Stamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct Entry {
    Stamp stamp;
    std::shared_ptr<const ConversationSummary> summary;
};

using DirEntries = std::unordered_map<std::string, Entry>;
using DirSnapshot = std::shared_ptr<const DirEntries>;

struct DirState {
    DirSnapshot entries;
    // The metas of exactly these entries, newest first; null until a listing builds it.
    MetaList newest_first;
};

std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

// Summaries by directory, then by file name. A listing works on the snapshot it took and puts
// a new one back, so two listings of one directory never wait for each other's reading.
std::unordered_map<std::string, DirState>& store() {
    static std::unordered_map<std::string, DirState> s;
    return s;
}

// What one listing saw: the snapshot that now holds its summaries, and whether that snapshot
// holds every readable entry it visited (an entry whose stamp could not be taken is visited but
// not kept).
struct Walk {
    DirSnapshot snapshot;
    bool complete = true;
};

std::shared_ptr<const ConversationSummary> summarise(const Conversation& c) {
    auto s = std::make_shared<ConversationSummary>();
    s->meta = {c.id, c.title, c.updated_at, c.messages.size()};
    s->title_lower = text::to_lower(c.title);
    s->messages.reserve(c.messages.size());
    for (const ChatMessage& m : c.messages) {
        MessageSummary ms;
        ms.role = m.role;
        ms.content = m.content;
        ms.ascii = text::is_ascii(m.content);
        if (!ms.ascii) ms.lower = text::to_lower(m.content);
        s->messages.push_back(std::move(ms));
    }
    return s;
}

}  // namespace

bool contains(std::string_view text, std::string_view part) {
    if (part.empty()) return true;
    return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

LoweredQuery::LoweredQuery(std::string lower) : text_(std::move(lower)), ascii_(text::is_ascii(text_)) {}

bool LoweredQuery::found_in(const MessageSummary& m) const {
    // Lower-casing ASCII text yields ASCII text, so a query with any other character cannot occur.
    if (m.ascii && !ascii_) return false;
    // The lower-cased copy holds no ASCII capitals: searching it without regard to ASCII case
    // finds what an exact search would.
    return occurs_in(m.ascii ? m.content : m.lower);
}

bool LoweredQuery::occurs_in(std::string_view t) const {
    const std::size_t n = text_.size();
    if (n == 0) return true;
    if (t.size() < n) return false;
    const auto matches_at = [&](std::size_t pos) {
        for (std::size_t k = 0; k < n; ++k) {
            if (text::ascii_lower(t[pos + k]) != text_[k]) return false;
        }
        return true;
    };
    const std::size_t starts = t.size() - n + 1;
    std::size_t pos = 0;
#if defined(__SSE2__)
    // Sixteen starts at a time. With 0x20 set in every byte ASCII capitals become small letters,
    // so a start where the query occurs has its first and last bytes equal to the query's after
    // that; each such start is then compared whole.
    const __m128i small = _mm_set1_epi8(0x20);
    const __m128i first = _mm_set1_epi8(static_cast<char>(text_[0] | 0x20));
    const __m128i last = _mm_set1_epi8(static_cast<char>(text_[n - 1] | 0x20));
    for (; pos + 16 <= starts; pos += 16) {
        const auto* at = reinterpret_cast<const __m128i*>(t.data() + pos);
        const auto* end_at = reinterpret_cast<const __m128i*>(t.data() + pos + n - 1);
        const __m128i a = _mm_cmpeq_epi8(_mm_or_si128(_mm_loadu_si128(at), small), first);
        const __m128i b = _mm_cmpeq_epi8(_mm_or_si128(_mm_loadu_si128(end_at), small), last);
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(a, b))); mask != 0; mask &= mask - 1) {
            if (matches_at(pos + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
        }
    }
#endif
    for (; pos < starts; ++pos) {
        if (matches_at(pos)) return true;
    }
    return false;
}

namespace {

Result<Walk> walk(const fs::path& chats, const SummaryVisit& visit) {
    const std::string dir_key = chats.native();
    auto names = platform::list_dir(chats);
    if (!names.ok()) {
        std::lock_guard<std::mutex> g(store_mutex());
        store().erase(dir_key);
        return std::move(names).error();
    }
    DirSnapshot known;
    {
        std::lock_guard<std::mutex> g(store_mutex());
        if (auto it = store().find(dir_key); it != store().end()) known = it->second.entries;
    }
    // Names are looked up beside the directory's descriptor: no walk of the whole path per file.
    const int dir_fd = ::open(chats.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Walk out;
    std::vector<DirEntries::const_iterator> reused;
    reused.reserve(known ? known->size() : 0);
    std::vector<std::pair<std::string, Entry>> fresh;
    for (const std::string& name : *names) {
        if (!has_json_extension(name)) continue;
        struct stat st {};
        // The stamp is taken before the file is read: a change in between makes the next call
        // read it again.
        const bool stamped = dir_fd >= 0 && ::fstatat(dir_fd, name.c_str(), &st, 0) == 0;
        const Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
        if (stamped && known) {
            auto it = known->find(name);
            if (it != known->end() && it->second.stamp == stamp) {
                reused.push_back(it);
                visit(name, it->second.summary);
                continue;
            }
        }
        auto loaded = load_conversation_file(chats / name);
        if (!loaded.ok()) {
            visit(name, std::move(loaded).error());
            continue;
        }
        auto summary = summarise(*loaded);
        if (stamped) {
            fresh.emplace_back(name, Entry{stamp, summary});
        } else {
            out.complete = false;
        }
        visit(name, std::move(summary));
    }
    if (dir_fd >= 0) ::close(dir_fd);
    // Every file as it was: the snapshot stands as it is.
    if (known && fresh.empty() && reused.size() == known->size()) {
        out.snapshot = std::move(known);
        return out;
    }
    auto kept = std::make_shared<DirEntries>();
    kept->reserve(reused.size() + fresh.size());
    for (auto it : reused) kept->emplace(it->first, it->second);
    for (auto& [name, entry] : fresh) kept->emplace(std::move(name), std::move(entry));
    out.snapshot = kept;
    std::lock_guard<std::mutex> g(store_mutex());
    store()[dir_key] = DirState{std::move(kept), nullptr};
    return out;
}

}  // namespace

Status for_each_summary(const fs::path& chats, const SummaryVisit& visit) {
    QUOR_TRY_STATUS(walk(chats, visit));
    return {};
}

Result<MetaList> newest_first(const fs::path& chats, const UnreadableVisit& unreadable) {
    std::vector<std::shared_ptr<const ConversationSummary>> seen;
    QUOR_TRY(Walk w, walk(chats, [&](const std::string& name, auto c) {
                 if (c.ok()) {
                     seen.push_back(std::move(c).value());
                 } else {
                     unreadable(name, c.error());
                 }
             }));
    const std::string dir_key = chats.native();
    if (w.complete) {
        std::lock_guard<std::mutex> g(store_mutex());
        auto it = store().find(dir_key);
        if (it != store().end() && it->second.entries == w.snapshot && it->second.newest_first) {
            return it->second.newest_first;
        }
    }
    auto metas = std::make_shared<std::vector<ConversationMeta>>();
    metas->reserve(seen.size());
    for (const auto& c : seen) metas->push_back(c->meta);
    sort_newest_first(*metas);
    MetaList list = std::move(metas);
    if (w.complete) {
        // Kept only beside the snapshot it was built from: a listing that put another one back
        // meanwhile builds its own.
        std::lock_guard<std::mutex> g(store_mutex());
        auto it = store().find(dir_key);
        if (it != store().end() && it->second.entries == w.snapshot) it->second.newest_first = list;
    }
    return list;
}

}  // namespace quor_lib::chat
