#include "chat/search.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "chat/store.hpp"
#include "chat/summaries.hpp"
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

// The first character of the character's lower-case mapping, or the character itself.
char32_t fold(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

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

}  // namespace

std::string snippet(std::string_view content, std::string_view q) {
    std::u32string c = chars_of(content);
    std::u32string qc = chars_of(q);
    std::size_t p = locate(c, qc);
    std::size_t start = 0;
    std::size_t end = std::min(c.size(), 2 * kSnippetContext);
    if (p != std::u32string::npos) {
        start = p > kSnippetContext ? p - kSnippetContext : 0;
        end = std::min(c.size(), p + qc.size() + kSnippetContext);
    }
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
    std::vector<SearchHit> hits;
    QUOR_TRY_STATUS(for_each_summary(chats, [&](const std::filesystem::path&, auto c) {
        if (!c.ok()) return;
        const ConversationSummary& s = **c;
        bool title_hit = s.title_lower.find(q) != std::string::npos;
        std::vector<SearchMatch> matches;
        for (std::size_t i = 0; i < s.messages.size() && matches.size() < kSearchMaxMatches; ++i) {
            const MessageSummary& m = s.messages[i];
            if (!lowered.found_in(m)) continue;
            matches.push_back({i, m.role, snippet(m.content, q)});
        }
        if (!title_hit && matches.empty()) return;
        hits.push_back({s.meta.id, s.meta.title, s.meta.updated_at, s.meta.message_count, std::move(matches)});
    }));
    sort_newest_first(hits);
    return hits;
}

}  // namespace quor_lib::chat
