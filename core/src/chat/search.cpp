#include "chat/search.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "chat/store.hpp"
#include "chat/summaries.hpp"
#include "common/parallel.hpp"
#include "common/text.hpp"

namespace quor_lib::chat {

namespace {

// The scalar values of valid UTF-8 text (a byte that starts no valid sequence gives U+FFFD).
std::u32string chars_of(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        const std::size_t n = text::utf8_sequence_length(s.substr(i));
        if (n == 0) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        char32_t cp = b0 & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// The first character of the character's lower-case mapping, or the character itself. ASCII
// letters map to ASCII letters, without asking ICU.
char32_t fold(char32_t c) {
    if (c < 0x80) return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// The first position where q occurs in c after folding, or npos.
std::size_t locate(const std::u32string& c, const std::u32string& q) {
    if (q.size() > c.size()) return std::u32string::npos;
    for (std::size_t p = 0; p + q.size() <= c.size(); ++p) {
        std::size_t k = 0;
        while (k < q.size() && fold(c[p + k]) == fold(q[k])) ++k;
        if (k == q.size()) return p;
    }
    return std::u32string::npos;
}

// Joins the white-space-separated words with one blank each.
std::string squeeze_white_space(const std::u32string& s) {
    std::string out;
    bool pending_blank = false;
    for (char32_t c : s) {
        if (text::is_white_space(c)) {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out.push_back(' ');
        pending_blank = false;
        text::push_utf8(out, c);
    }
    return out;
}

// locate for ASCII content and query, where characters are bytes and folding is ASCII's.
std::size_t locate_ascii(std::string_view c, std::string_view q) {
    if (q.size() > c.size()) return std::string_view::npos;
    for (std::size_t p = 0; p + q.size() <= c.size(); ++p) {
        std::size_t k = 0;
        while (k < q.size() && text::ascii_lower(c[p + k]) == text::ascii_lower(q[k])) ++k;
        if (k == q.size()) return p;
    }
    return std::string_view::npos;
}

// The window [start, end) of a content of `size` characters around a match at p (npos: none).
std::pair<std::size_t, std::size_t> window(std::size_t size, std::size_t p, std::size_t q_size) {
    if (p == std::u32string::npos) return {0, std::min(size, 2 * kSnippetContext)};
    return {p > kSnippetContext ? p - kSnippetContext : 0, std::min(size, p + q_size + kSnippetContext)};
}

}  // namespace

std::string snippet(std::string_view content, std::string_view q) {
    if (text::is_ascii(content) && text::is_ascii(q)) {
        // Only the window is turned into characters: most contents are far longer than it.
        auto [start, end] = window(content.size(), locate_ascii(content, q), q.size());
        std::u32string cut;
        cut.reserve(end - start + 2);
        if (start > 0) cut += U'\u2026';
        for (std::size_t i = start; i < end; ++i) cut.push_back(static_cast<unsigned char>(content[i]));
        if (end < content.size()) cut += U'\u2026';
        return squeeze_white_space(cut);
    }
    std::u32string c = chars_of(content);
    std::u32string qc = chars_of(q);
    auto [start, end] = window(c.size(), locate(c, qc), qc.size());
    std::u32string cut;
    if (start > 0) cut += U'\u2026';
    cut.append(c, start, end - start);
    if (end < c.size()) cut += U'\u2026';
    return squeeze_white_space(cut);
}

std::string search_key(std::string_view query) { return text::to_lower(text::trim(query)); }

Result<std::vector<SearchHit>> search(const std::filesystem::path& data_root, const std::string& workspace_id,
                                      const std::string& query) {
    std::string q = search_key(query);
    if (q.empty()) return std::vector<SearchHit>{};
    QUOR_TRY(auto chats, chats_dir(data_root, workspace_id));
    const LoweredQuery lowered(q);
    std::vector<std::shared_ptr<const ConversationSummary>> listed;
    QUOR_TRY_STATUS(for_each_summary(chats, [&](const std::string&, auto c) {
        if (c.ok()) listed.push_back(std::move(c).value());
    }));
    // The conversations are tested several at once; their hits keep the listing's order.
    std::vector<std::optional<SearchHit>> found(listed.size());
    parallel::for_each_index(listed.size(), 256, 4, [&](std::size_t k) {
        const ConversationSummary& s = *listed[k];
        bool title_hit = contains(s.title_lower, q);
        std::vector<SearchMatch> matches;
        for (std::size_t i = 0; i < s.messages.size() && matches.size() < kSearchMaxMatches; ++i) {
            const MessageSummary& m = s.messages[i];
            if (!lowered.found_in(m)) continue;
            matches.push_back({i, m.role, snippet(m.content, q)});
        }
        if (!title_hit && matches.empty()) return;
        found[k] = SearchHit{s.meta.id, s.meta.title, s.meta.updated_at, s.meta.message_count, std::move(matches)};
    });
    std::vector<SearchHit> hits;
    for (auto& hit : found) {
        if (hit) hits.push_back(std::move(*hit));
    }
    sort_newest_first(hits);
    return hits;
}

}  // namespace quor_lib::chat
