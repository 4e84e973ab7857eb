#include "ragstore/chunk/chunk.hpp"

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

void Chunker::add_line(std::string_view line) {
    // A row-group separator stands for two line feeds: the line's pieces around it become lines
    // of their own with a blank line between them. The separator holds no line feed, so every
    // one of them lies inside a single line.
    for (;;) {
        std::size_t at = line.find(extract::kRowGroup);
        if (at == std::string_view::npos) break;
        add_part(line.substr(0, at));
        add_part(std::string_view());
        line.remove_prefix(at + extract::kRowGroup.size());
    }
    add_part(line);
}

void Chunker::add_part(std::string_view line) {
    if (auto p = page_marker_number(line)) {
        flush();
        page_ = *p;
    } else if (auto h = heading_of(line)) {
        flush();
        while (headings_.size() >= h->level) headings_.pop_back();
        headings_.push_back(std::move(h->title));
    } else if (!text::trim(line).empty()) {
        if (buffer_.empty()) start_page_ = page_;
        buffer_.append(line);
        buffer_.push_back('\n');
        buffer_chars_ += text::char_count(line) + 1;
        if (buffer_chars_ >= kChunkLimit) {
            std::string carry(last_chars(buffer_, kCarryOver));
            flush();
            buffer_ = std::move(carry);
            buffer_chars_ = text::char_count(buffer_);
            start_page_ = page_;
        }
    } else {
        flush();
    }
}

void Chunker::finish() { flush(); }

std::vector<Chunk> chunk_text(std::string_view input) {
    Chunker chunker;
    for (;;) {
        std::size_t nl = input.find('\n');
        if (nl == std::string_view::npos) {
            chunker.add_line(input);
            break;
        }
        chunker.add_line(input.substr(0, nl));
        input.remove_prefix(nl + 1);
    }
    chunker.finish();
    return chunker.take();
}

}  // namespace quor_lib::ragstore::chunk
