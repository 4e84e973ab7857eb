#include "ragstore/chunk/chunk.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

using quor_lib::ragstore::chunk::Chunk;
using quor_lib::ragstore::chunk::chunk_text;
using quor_lib::text::char_count;

namespace {

std::vector<std::string> texts(const std::vector<Chunk>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) out.push_back(c.text);
    return out;
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

}  // namespace

TEST(Chunk, NothingToChunk) {
    for (const char* text : {"", "\n\n  \n", "# A\n## B\n__QUOR_PAGE_1__\n\n__QUOR_PAGE_2__\n",
                             "__QUOR_CSV_ROWGROUP____QUOR_CSV_ROWGROUP__"}) {
        EXPECT_TRUE(chunk_text(text).empty()) << text;
    }
}

TEST(Chunk, HeadingPaths) {
    auto chunks = chunk_text("# A\nx\n## B\ny\n");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].text, "x");
    EXPECT_EQ(chunks[0].heading_path, "A");
    EXPECT_EQ(chunks[1].text, "y");
    EXPECT_EQ(chunks[1].heading_path, "A \u203A B");
    EXPECT_EQ(chunks[1].seq, 1u);

    // A deeper heading with nothing above it, then a shallower one replacing the whole path.
    chunks = chunk_text("## B\none\n# C\ntwo\n### D\nthree");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].heading_path, "B");
    EXPECT_EQ(chunks[1].heading_path, "C");
    EXPECT_EQ(chunks[2].heading_path, "C \u203A D");

    // Same level replaces the last entry; titles are trimmed; leading white space is allowed.
    chunks = chunk_text("# Top\n## One\na\n   ##   Notes  \nb\n\u3000# Wide space\nc");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].heading_path, "Top \u203A One");
    EXPECT_EQ(chunks[1].heading_path, "Top \u203A Notes");
    EXPECT_EQ(chunks[2].heading_path, "Wide space");
}

TEST(Chunk, LinesThatAreNotHeadings) {
    // "#" followed by a letter, seven "#", a tab after the run, a bare "#": ordinary text, one chunk.
    auto chunks = chunk_text("#tag\n####### seven\n#\tTabbed\n#\n");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].text, "#tag\n####### seven\n#\tTabbed\n#");
    EXPECT_EQ(chunks[0].heading_path, "");
    // "# " is a heading with an empty title.
    chunks = chunk_text("# \nx");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].heading_path, "");
}

TEST(Chunk, BlankLinesEndChunks) {
    auto chunks = chunk_text("a\n\nb");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(texts(chunks), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(chunks[0].seq, 0u);
    EXPECT_EQ(chunks[1].seq, 1u);
    // White-space-only lines and CRLF line ends: the carriage return belongs to the line.
    chunks = chunk_text("a\r\n \t\r\nb\r\nc");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].text, "b\r\nc");
}

TEST(Chunk, PageSpans) {
    auto chunks = chunk_text("before\n__QUOR_PAGE_1__\nx\n__QUOR_PAGE_2__\ny\n  __QUOR_PAGE_+3__  \nz1\n\nz2\n");
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(chunks[0].text, "before");
    EXPECT_EQ(chunks[0].page_start, std::nullopt);
    EXPECT_EQ(chunks[0].page_end, std::nullopt);
    EXPECT_EQ(chunks[1].text, "x");
    EXPECT_EQ(chunks[1].page_start, 1u);
    EXPECT_EQ(chunks[1].page_end, 1u);
    EXPECT_EQ(chunks[2].page_start, 2u);
    EXPECT_EQ(chunks[2].page_end, 2u);
    EXPECT_EQ(chunks[3].page_start, 3u);
    EXPECT_EQ(chunks[4].page_start, 3u);
    EXPECT_EQ(chunks[4].page_end, 3u);
}

TEST(Chunk, LinesThatLookLikePageMarkers) {
    for (const char* line : {"__QUOR_PAGE_0__", "__QUOR_PAGE_abc__", "__QUOR_PAGE___", "__QUOR_PAGE__",
                             "__QUOR_PAGE_4294967296__", "__QUOR_PAGE_-1__", "__QUOR_PAGE_++1__", "__QUOR_PAGE_1_"}) {
        auto chunks = chunk_text(line);
        ASSERT_EQ(chunks.size(), 1u) << line;
        EXPECT_EQ(chunks[0].text, line);
        EXPECT_EQ(chunks[0].page_start, std::nullopt);
    }
    auto chunks = chunk_text("__QUOR_PAGE_4294967295__\nlast page");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].page_start, 4294967295u);
}

TEST(Chunk, CarryOverAtTheLimit) {
    // 30 lines of 60 characters: the 23rd line brings the buffer to 23 * 61 = 1,403 characters.
    std::vector<std::string> lines;
    std::string text;
    for (int i = 0; i < 30; ++i) {
        std::string line = std::string(2, char('a' + i % 26)) + repeat("0123456789", 5) + "........";
        ASSERT_EQ(line.size(), 60u);
        lines.push_back(line);
        text += line + "\n";
    }
    auto chunks = chunk_text(text);
    ASSERT_EQ(chunks.size(), 2u);
    std::string first_buffer;
    for (int i = 0; i < 23; ++i) first_buffer += lines[i] + "\n";
    EXPECT_EQ(chunks[0].text, first_buffer.substr(0, first_buffer.size() - 1));
    std::string carry = first_buffer.substr(first_buffer.size() - 200);
    std::string rest;
    for (int i = 23; i < 30; ++i) rest += lines[i] + "\n";
    EXPECT_EQ(chunks[1].text, quor_lib::text::trim(carry + rest));
    EXPECT_TRUE(chunks[1].text.starts_with(carry.substr(0, 20)));
}

TEST(Chunk, CharactersAreScalarValuesNotBytes) {
    // 23 lines of 60 two- and three-byte characters reach the limit exactly as ASCII would; the
    // carry-over is 200 characters, never a cut inside a character.
    std::string text;
    for (int i = 0; i < 23; ++i) text += repeat(i % 2 == 0 ? "\u00e9" : "\u20ac", 60) + "\n";
    text += "tail\n";
    auto chunks = chunk_text(text);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(char_count(chunks[0].text), 23u * 61u - 1u);
    EXPECT_EQ(chunks[0].token_est, (23u * 61u - 1u) / 4u);
    EXPECT_TRUE(quor_lib::text::is_valid_utf8(chunks[1].text));
    // The carry-over (200 characters ending in a line feed), then "tail".
    EXPECT_EQ(char_count(chunks[1].text), 200u + 4u);
    EXPECT_TRUE(chunks[1].text.ends_with("\ntail"));

    // A line of 22 characters of 4 bytes each stays below the limit although it is 88 bytes.
    chunks = chunk_text(repeat("\U0001F600", 22));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].token_est, 5u);
}

TEST(Chunk, LongLineIsOneChunk) {
    std::string line(5000, 'x');
    auto chunks = chunk_text("head\n" + line + "\nnext\n");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].text, "head\n" + line);
    EXPECT_EQ(chunks[1].text, std::string(199, 'x') + "\nnext");
}

TEST(Chunk, TokenEstimates) {
    struct Case {
        std::size_t chars;
        std::uint32_t tokens;
    };
    for (auto c : {Case{1, 1}, Case{3, 1}, Case{4, 1}, Case{8, 2}, Case{1401, 350}}) {
        // The first chunk (a line past the limit also leaves a carry-over behind it).
        auto chunks = chunk_text(std::string(c.chars, 'x'));
        ASSERT_FALSE(chunks.empty());
        ASSERT_EQ(chunks[0].text.size(), c.chars);
        EXPECT_EQ(chunks[0].token_est, c.tokens) << c.chars;
    }
}

TEST(Chunk, RowGroupsNeverJoin) {
    std::string text = "h\nr1\nr2\n\n__QUOR_CSV_ROWGROUP__\nh\nr3\n\n__QUOR_CSV_ROWGROUP__\n";
    EXPECT_EQ(texts(chunk_text(text)), (std::vector<std::string>{"h\nr1\nr2", "h\nr3"}));
    // Even without the blank line the separator produces: the separator alone splits.
    EXPECT_EQ(texts(chunk_text("a__QUOR_CSV_ROWGROUP__b")), (std::vector<std::string>{"a", "b"}));
}

TEST(Chunk, PageMarkerClosesTheChunkBeforeIt) {
    // A chunk carried over by the limit keeps the page current at the cut as its start page.
    std::string page1;
    for (int i = 0; i < 25; ++i) page1 += std::string(59, 'p') + "\n";
    auto chunks = chunk_text("__QUOR_PAGE_1__\n" + page1 + "__QUOR_PAGE_2__\nsecond\n");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].page_start, 1u);
    EXPECT_EQ(chunks[0].page_end, 1u);
    EXPECT_EQ(chunks[1].page_start, 1u);
    EXPECT_EQ(chunks[1].page_end, 1u);
    EXPECT_EQ(chunks[2].text, "second");
    EXPECT_EQ(chunks[2].page_start, 2u);
}
