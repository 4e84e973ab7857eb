#include "chat/summaries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "chat/search.hpp"
#include "chat/store.hpp"
#include "common/parallel.hpp"
#include "common/text.hpp"
#include "platform/dir_watch.hpp"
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
// The readable entries of a directory in listing order, with their summaries.
using Listing = std::vector<std::pair<std::string, std::shared_ptr<const ConversationSummary>>>;

// Which directory: the path may name another one after a rename of a folder above it.
struct DirId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const DirId& o) const { return dev == o.dev && ino == o.ino; }
};

struct DirState {
    DirSnapshot entries;
    // The metas of exactly these entries, newest first; null until a listing builds it.
    MetaList newest_first;
    // The change watch on the directory `watched` (-1: none), and the events it has seen.
    int watch = -1;
    DirId watched;
    std::uint64_t changes = 0;
    // Set by a listing of the watched directory that visited only regular files with one link,
    // all of them readable, and during which the watch saw nothing: these entries, in this
    // order, are the directory as it is for as long as `changes` stays at `vouched_at`. Null
    // otherwise; cleared whenever `entries` is replaced.
    std::shared_ptr<const Listing> vouched;
    std::uint64_t vouched_at = 0;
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

// The watches of the directories in store(); used under store_mutex() only.
platform::DirWatches& watches() {
    static platform::DirWatches w;
    return w;
}

// Counts every event waiting against the directories it concerns. Under store_mutex().
void take_events() {
    watches().drain(
        [](int id, bool gone) {
            for (auto& [dir, st] : store()) {
                if (st.watch != id) continue;
                ++st.changes;
                if (gone) st.watch = -1;
            }
        },
        [] {
            for (auto& [dir, st] : store()) ++st.changes;
        });
}

// The state's vouched listing when it still holds for the directory `id`. Under store_mutex(),
// after take_events().
std::shared_ptr<const Listing> still_vouched(const DirState& st, const DirId& id) {
    if (!st.vouched || st.watch < 0 || !(st.watched == id) || st.changes != st.vouched_at) return nullptr;
    return st.vouched;
}

// The chats directory opened for one listing: the descriptor the entries are looked up beside,
// and which directory it is.
struct OpenDir {
    int fd = -1;
    int error = 0;  // of the open, when fd is -1
    DirId id;
    explicit OpenDir(const fs::path& dir) : fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd < 0) {
            error = errno;
            return;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error = errno;
            ::close(fd);
            fd = -1;
            return;
        }
        id = {st.st_dev, st.st_ino};
    }
    ~OpenDir() {
        if (fd >= 0) ::close(fd);
    }
    OpenDir(const OpenDir&) = delete;
    OpenDir& operator=(const OpenDir&) = delete;
};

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

#if defined(__x86_64__) && defined(__GNUC__)
#define QUOR_AVX2_SCAN 1

namespace {

// The loop of occurs_in thirty-two starts at a time, for processors that have AVX2: looks at the
// starts from pos while 32 remain, leaving pos at the first one not looked at.
template <class Match>
__attribute__((target("avx2"))) bool scan_avx2(const char* t, std::size_t& pos, std::size_t starts, std::size_t n,
                                               char first_byte, char last_byte, const Match& matches_at) {
    const __m256i small = _mm256_set1_epi8(0x20);
    const __m256i first = _mm256_set1_epi8(static_cast<char>(first_byte | 0x20));
    const __m256i last = _mm256_set1_epi8(static_cast<char>(last_byte | 0x20));
    for (; pos + 32 <= starts; pos += 32) {
        const auto* at = reinterpret_cast<const __m256i*>(t + pos);
        const auto* end_at = reinterpret_cast<const __m256i*>(t + pos + n - 1);
        const __m256i a = _mm256_cmpeq_epi8(_mm256_or_si256(_mm256_loadu_si256(at), small), first);
        const __m256i b = _mm256_cmpeq_epi8(_mm256_or_si256(_mm256_loadu_si256(end_at), small), last);
        for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(a, b))); mask != 0;
             mask &= mask - 1) {
            if (matches_at(pos + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
        }
    }
    return false;
}

}  // namespace
#endif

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
#if defined(QUOR_AVX2_SCAN)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && scan_avx2(t.data(), pos, starts, n, text_[0], text_[n - 1], matches_at)) return true;
#endif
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

// One "*.json" entry of a listing.
struct Slot {
    std::string name;
    Stamp stamp;
    bool stamped = false;
    // A regular file with no other name, on the directory's device.
    bool watchable = false;
    // Its summary, kept or just read (fresh); or the error of reading it.
    std::shared_ptr<const ConversationSummary> summary;
    bool fresh = false;
    std::optional<QuorError> error;
};

// Reads and summarises the slots at the given places, on up to four threads when there are many.
void load_all(const fs::path& chats, std::vector<Slot>& slots, const std::vector<std::size_t>& places) {
    parallel::for_each_index(places.size(), 64, 4, [&](std::size_t k) {
        Slot& slot = slots[places[k]];
        auto loaded = load_conversation_file(chats / slot.name);
        if (loaded.ok()) {
            slot.summary = summarise(*loaded);
            slot.fresh = true;
        } else {
            slot.error = std::move(loaded).error();
        }
    });
}

// Drops what is kept of a directory that cannot be listed.
void forget(const std::string& dir_key) {
    std::lock_guard<std::mutex> g(store_mutex());
    if (auto it = store().find(dir_key); it != store().end()) {
        if (it->second.watch >= 0) watches().disarm(it->second.watch);
        store().erase(it);
    }
}

// The directory's vouched listing, when it still holds.
std::shared_ptr<const Listing> vouched_listing(const std::string& dir_key, const OpenDir& dir, DirSnapshot* entries,
                                               MetaList* newest) {
    std::lock_guard<std::mutex> g(store_mutex());
    take_events();
    auto it = store().find(dir_key);
    if (it == store().end()) return nullptr;
    auto listing = still_vouched(it->second, dir.id);
    if (listing) {
        if (entries) *entries = it->second.entries;
        if (newest) *newest = it->second.newest_first;
    }
    return listing;
}

Result<Walk> walk(const fs::path& chats, const OpenDir& dir, const SummaryVisit& visit) {
    const std::string dir_key = chats.native();
    if (dir.fd < 0) {
        forget(dir_key);
        return platform::posix_error(chats, dir.error);
    }
    if (DirSnapshot entries; auto listing = vouched_listing(dir_key, dir, &entries, nullptr)) {
        for (const auto& [name, summary] : *listing) visit(name, summary);
        return Walk{std::move(entries), true};
    }

    DirSnapshot known;
    std::uint64_t changes_at_start = 0;
    int watch = -1;
    {
        std::lock_guard<std::mutex> g(store_mutex());
        DirState& st = store()[dir_key];
        known = st.entries;
        // Armed before the listing it is to vouch for: whatever changes from here on is seen.
        if (st.watch < 0 || !(st.watched == dir.id)) {
            if (st.watch >= 0) watches().disarm(st.watch);
            st.watch = watches().arm(dir.fd);
            st.watched = dir.id;
            ++st.changes;
        }
        watch = st.watch;
        changes_at_start = st.changes;
    }

    auto listed = platform::list_dir_at(dir.fd, chats);
    if (!listed.ok()) {
        forget(dir_key);
        return std::move(listed).error();
    }
    // Every entry is stamped first; the files that are new or changed are then read, on
    // several threads when there are many; the entries are visited last, in listing order.
    std::vector<Slot> slots;
    slots.reserve(listed->size());
    std::vector<std::size_t> to_load;
    std::vector<DirEntries::const_iterator> reused;
    reused.reserve(known ? known->size() : 0);
    for (platform::ListedEntry& entry : *listed) {
        if (!has_json_extension(entry.name)) continue;
        Slot& slot = slots.emplace_back();
        slot.name = std::move(entry.name);
        struct stat st {};
        // The stamp is taken before the file is read: a change in between makes the next call
        // read it again. A link's stamp is its target's.
        slot.stamped = ::fstatat(dir.fd, slot.name.c_str(), &st, 0) == 0;
        slot.stamp = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
        // A write through a link, or through another name of the file elsewhere, passes the
        // watch by.
        slot.watchable =
            slot.stamped && entry.type == platform::EntryType::Regular && st.st_nlink == 1 && st.st_dev == dir.id.dev;
        if (slot.stamped && known) {
            auto it = known->find(slot.name);
            if (it != known->end() && it->second.stamp == slot.stamp) {
                reused.push_back(it);
                slot.summary = it->second.summary;
                continue;
            }
        }
        to_load.push_back(slots.size() - 1);
    }
    load_all(chats, slots, to_load);

    Walk out;
    // Whether the watch can vouch for what this listing visits.
    bool vouchable = watch >= 0;
    Listing listing;
    std::vector<std::pair<std::string, Entry>> fresh;
    for (std::size_t k = 0; k < slots.size(); ++k) {
        Slot& slot = slots[k];
        vouchable = vouchable && slot.watchable;
        if (slot.error) {
            // Read again, and reported again, at every listing.
            vouchable = false;
            visit(slot.name, std::move(*slot.error));
            continue;
        }
        if (slot.fresh) {
            if (slot.stamped) {
                fresh.emplace_back(slot.name, Entry{slot.stamp, slot.summary});
            } else {
                out.complete = false;
            }
        }
        visit(slot.name, slot.summary);
        if (vouchable) listing.emplace_back(std::move(slot.name), std::move(slot.summary));
    }

    std::lock_guard<std::mutex> g(store_mutex());
    take_events();
    DirState& st = store()[dir_key];
    if (known && fresh.empty() && reused.size() == known->size()) {
        // Every file as it was: the snapshot stands as it is.
        out.snapshot = std::move(known);
    } else {
        auto kept = std::make_shared<DirEntries>();
        kept->reserve(reused.size() + fresh.size());
        for (auto it : reused) kept->emplace(it->first, it->second);
        for (auto& [name, entry] : fresh) kept->emplace(std::move(name), std::move(entry));
        out.snapshot = kept;
        st.entries = std::move(kept);
        st.newest_first = nullptr;
        st.vouched = nullptr;
    }
    // Nothing changed from before the listing to its end: it holds until the watch sees a change.
    if (vouchable && out.complete && st.entries == out.snapshot && st.watch == watch && st.watched == dir.id &&
        st.changes == changes_at_start) {
        st.vouched = std::make_shared<const Listing>(std::move(listing));
        st.vouched_at = changes_at_start;
    }
    return out;
}

}  // namespace

Status for_each_summary(const fs::path& chats, const SummaryVisit& visit) {
    const OpenDir dir(chats);
    QUOR_TRY_STATUS(walk(chats, dir, visit));
    return {};
}

bool vouched(const fs::path& chats) {
    const OpenDir dir(chats);
    return dir.fd >= 0 && vouched_listing(chats.native(), dir, nullptr, nullptr) != nullptr;
}

Result<MetaList> newest_first(const fs::path& chats, const UnreadableVisit& unreadable) {
    const OpenDir dir(chats);
    if (dir.fd >= 0) {
        MetaList kept;
        if (vouched_listing(chats.native(), dir, nullptr, &kept) && kept) return kept;
    }
    std::vector<std::shared_ptr<const ConversationSummary>> seen;
    QUOR_TRY(Walk w, walk(chats, dir, [&](const std::string& name, auto c) {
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
