#include "ragstore/chunk/chunk.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "ragstore/extract/markers.hpp"
#include "ragstore/strings.hpp"

namespace quor_lib::ragstore::chunk {

namespace {

// The page number of a marker line ("__QUOR_PAGE_" digits "__", an optional "+" before the
// digits, 1 to 2^32-1), or nothing for any other line.
std::optional<std::uint32_t> page_marker_number(std::string_view line) {
    std::string t = text::trim(line);
    std::string_view s = t;
    const auto& pre = extract::kPagePrefix;
    const auto& suf = extract::kPageSuffix;
    if (s.size() < pre.size() + suf.size() || !s.starts_with(pre) || !s.ends_with(suf)) return std::nullopt;
    auto page = parse_u32(s.substr(pre.size(), s.size() - pre.size() - suf.size()));
    if (!page || *page == 0) return std::nullopt;
    return page;
}

struct Heading {
    std::size_t level;
    std::string title;
};

// 1 to 6 "#" after the leading white space, then a space.
std::optional<Heading> heading_of(std::string_view line) {
    std::string_view s = trim_start(line);
    std::size_t hashes = 0;
    while (hashes < s.size() && s[hashes] == '#') ++hashes;
    if (hashes < 1 || hashes > 6 || hashes >= s.size() || s[hashes] != ' ') return std::nullopt;
    return Heading{hashes, text::trim(s.substr(hashes))};
}

// The last n scalar values of s.
std::string_view last_chars(std::string_view s, std::size_t n) {
    std::size_t i = s.size();
    std::size_t seen = 0;
    while (i > 0 && seen < n) {
        --i;
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++seen;
    }
    return s.substr(i);
}

std::string join_headings(const std::vector<std::string>& headings) {
    std::string out;
    for (std::size_t i = 0; i < headings.size(); ++i) {
        if (i > 0) out += kHeadingJoin;
        out += headings[i];
    }
    return out;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes of the UTF-8 sequence this byte starts (1 for a byte that starts none).
std::size_t sequence_length(char lead) {
    const auto c = static_cast<unsigned char>(lead);
    return c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
}

// The length of s without a character that its end cuts short.
std::size_t whole_chars(std::string_view s) {
    std::size_t i = s.size();
    for (std::size_t back = 0; i > 0 && back < 4; ++back) {
        --i;
        if (!is_continuation(s[i])) return s.size() - i < sequence_length(s[i]) ? i : s.size();
    }
    return s.size();
}

// The length of the longest end of s that a row-group separator could begin with.
std::size_t separator_start(std::string_view s) {
    const std::string_view sep = extract::kRowGroup;
    for (std::size_t k = std::min(s.size(), sep.size() - 1); k > 0; --k) {
        if (s.substr(s.size() - k) == sep.substr(0, k)) return k;
    }
    return 0;
}

}  // namespace

void flush_chunk(std::string& buffer, const std::vector<std::string>& headings, std::vector<Chunk>& chunks,
                 std::uint32_t& next_seq, std::optional<std::uint32_t> current_page,
                 std::optional<std::uint32_t>& start_page) {
    std::string t = text::trim(buffer);
    if (!t.empty()) {
        Chunk c;
        std::size_t chars = text::char_count(t);
        c.text = std::move(t);
        c.heading_path = join_headings(headings);
        c.page_start = start_page;
        c.page_end = current_page;
        c.seq = next_seq++;
        c.token_est = chars / 4 == 0 ? 1 : std::uint32_t(chars / 4);
        chunks.push_back(std::move(c));
        buffer.clear();
    }
    start_page.reset();
}

void Chunker::flush() {
    flush_chunk(buffer_, headings_, chunks_, seq_, page_, start_page_);
    buffer_chars_ = text::char_count(buffer_);
}

void Chunker::add_text(std::string_view s) {
    if (!held_.empty()) {
        // The held bytes and the start of this piece, enough to settle them: what is held again
        // lies within the bytes taken from this piece.
        const std::size_t take = std::min(s.size(), extract::kRowGroup.size());
        std::string joined = std::exchange(held_, {});
        joined.append(s.substr(0, take));
        const std::size_t kept = joined.size() - scan(joined);
        if (take == s.size()) {
            held_ = joined.substr(joined.size() - kept);
            return;
        }
        s.remove_prefix(take - kept);
    }
    held_.assign(s.substr(scan(s)));
}

std::size_t Chunker::scan(std::string_view s) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t eol = s.find_first_of("\r\n", at);
        std::string_view seg = s.substr(at, (eol == std::string_view::npos ? s.size() : eol) - at);
        // A row-group separator stands for two line feeds: the line's pieces around it become
        // lines of their own with a blank line between them.
        for (;;) {
            const std::size_t sep = seg.find(extract::kRowGroup);
            if (sep == std::string_view::npos) break;
            saw_text_ = true;
            line_bytes(seg.substr(0, sep));
            line_end();
            line_end();
            seg.remove_prefix(sep + extract::kRowGroup.size());
        }
        if (eol == std::string_view::npos) {
            const std::size_t keep = separator_start(seg);
            line_bytes(seg.substr(0, seg.size() - keep));
            return s.size() - keep;
        }
        line_bytes(seg);
        if (s[eol] == '\r') {
            if (eol + 1 == s.size()) return eol;  // the next piece tells whether a line feed follows
            if (s[eol + 1] == '\n') {
                // The carriage return stays in its line without making it a long one.
                if (long_) {
                    long_bytes("\r");
                } else {
                    line_.push_back('\r');
                    ++line_chars_;
                }
                line_end();
                at = eol + 2;
                continue;
            }
        }
        line_end();
        at = eol + 1;
    }
}

void Chunker::line_bytes(std::string_view s) {
    if (s.empty()) return;
    if (long_) {
        long_bytes(s);
        return;
    }
    const std::size_t n = text::char_count(s);
    if (line_chars_ + n <= kChunkLimit) {
        line_.append(s);
        line_chars_ += n;
        return;
    }
    // Longer than a chunk may be: a text line, cut into the buffer as it comes.
    long_ = true;
    long_text_ = false;
    if (buffer_.empty()) start_page_ = page_;
    const std::string head = std::exchange(line_, {});
    line_chars_ = 0;
    long_bytes(head);
    long_bytes(s);
}

void Chunker::line_end() {
    if (long_) {
        end_long_line();
        return;
    }
    add_part(line_);
    line_.clear();
    line_chars_ = 0;
}

void Chunker::add_part(std::string_view line) {
    if (auto p = page_marker_number(line)) {
        saw_text_ = true;
        flush();
        page_ = *p;
    } else if (auto h = heading_of(line)) {
        saw_text_ = true;
        flush();
        while (headings_.size() >= h->level) headings_.pop_back();
        headings_.push_back(std::move(h->title));
    } else if (!trim_start(line).empty()) {
        saw_text_ = true;
        if (buffer_.empty()) start_page_ = page_;
        buffer_.append(line);
        buffer_.push_back('\n');
        buffer_chars_ += text::char_count(line) + 1;
        close_if_full();
    } else {
        flush();
    }
}

void Chunker::close_if_full() {
    if (buffer_chars_ < kChunkLimit) return;
    std::string carry(last_chars(buffer_, kCarryOver));
    flush();
    buffer_ = std::move(carry);
    buffer_chars_ = text::char_count(buffer_);
    start_page_ = page_;
}

void Chunker::long_bytes(std::string_view s) {
    if (!char_tail_.empty()) {
        // The character the last piece ended inside, completed by this one's first bytes.
        const std::size_t want = sequence_length(char_tail_[0]);
        std::size_t k = 0;
        while (char_tail_.size() + k < want && k < s.size() && is_continuation(s[k])) ++k;
        char_tail_.append(s.substr(0, k));
        s.remove_prefix(k);
        if (char_tail_.size() < want && s.empty()) return;
        const std::string whole = std::exchange(char_tail_, {});
        put_long(whole);
    }
    const std::size_t whole = whole_chars(s);
    put_long(s.substr(0, whole));
    char_tail_.assign(s.substr(whole));
}

void Chunker::put_long(std::string_view run) {
    if (!long_text_ && !trim_start(run).empty()) {
        long_text_ = true;
        saw_text_ = true;
    }
    while (!run.empty()) {
        const std::size_t room = buffer_chars_ < kChunkLimit ? kChunkLimit - buffer_chars_ : 0;
        // The bytes of the run's first `room` characters.
        std::size_t at = 0;
        std::size_t chars = 0;
        for (; at < run.size(); ++at) {
            if (is_continuation(run[at])) continue;
            if (chars == room) break;
            ++chars;
        }
        buffer_.append(run.substr(0, at));
        buffer_chars_ += chars;
        run.remove_prefix(at);
        if (!run.empty()) cut_long();
    }
}

void Chunker::cut_long() {
    // After the last space, tab or line feed among the last kSpaceWindow characters, else here.
    std::size_t cut = buffer_.size();
    std::size_t seen = 0;
    for (std::size_t i = buffer_.size(); i > 0 && seen < kSpaceWindow;) {
        --i;
        const char c = buffer_[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            cut = i + 1;
            break;
        }
        if (!is_continuation(c)) ++seen;
    }
    std::string rest = buffer_.substr(cut);
    buffer_.resize(cut);
    std::string carry(last_chars(buffer_, kCarryOver));
    flush();
    buffer_ = std::move(carry);
    buffer_ += rest;
    buffer_chars_ = text::char_count(buffer_);
    start_page_ = page_;
}

void Chunker::end_long_line() {
    if (!char_tail_.empty()) {
        const std::string tail = std::exchange(char_tail_, {});
        put_long(tail);
    }
    long_ = false;
    if (!long_text_) {
        // A blank line. The chunk before it was closed when the line filled the buffer; what
        // the buffer holds now is that chunk's carry-over and white space.
        buffer_.clear();
        buffer_chars_ = 0;
        start_page_.reset();
        return;
    }
    buffer_.push_back('\n');
    ++buffer_chars_;
    close_if_full();
}

void Chunker::finish() {
    const std::string rest = std::exchange(held_, {});
    if (rest == "\r") {
        line_end();
    } else {
        line_bytes(rest);
    }
    line_end();  // the text after the last line end is a line too
    flush();
}

std::vector<Chunk> chunk_text(std::string_view input) {
    Chunker chunker;
    chunker.add_text(input);
    chunker.finish();
    return chunker.take();
}

}  // namespace quor_lib::ragstore::chunk
