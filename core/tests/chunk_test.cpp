#include "ragstore/chunk/chunk.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "common/ids.hpp"
#include "common/text.hpp"

using quor_lib::ragstore::chunk::Chunk;
using quor_lib::ragstore::chunk::chunk_text;
using quor_lib::ragstore::chunk::Chunker;
using quor_lib::ragstore::chunk::kCarryOver;
using quor_lib::ragstore::chunk::kChunkLimit;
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

// The chunks of the text handed to a Chunker in pieces of `piece` bytes.
std::vector<Chunk> in_pieces(std::string_view text, std::size_t piece) {
    Chunker chunker;
    std::vector<Chunk> out;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        chunker.add_text(text.substr(at, piece));
        for (auto& c : chunker.take()) out.push_back(std::move(c));
    }
    chunker.finish();
    for (auto& c : chunker.take()) out.push_back(std::move(c));
    return out;
}

// Every field of every chunk, in one digest.
std::string digest(const std::vector<Chunk>& chunks) {
    std::string all;
    auto page = [](std::optional<std::uint32_t> p) { return p ? std::to_string(*p) : std::string("-"); };
    for (const auto& c : chunks) {
        all += c.text + '\0' + c.heading_path + '\0' + page(c.page_start) + '\0' + page(c.page_end) + '\0' +
               std::to_string(c.seq) + '\0' + std::to_string(c.token_est) + '\1';
    }
    return quor_lib::ids::sha256_hex(all);
}

// A text of ordinary lines (none longer than the limit, every one ending in a line feed or a
// carriage return and a line feed), with every kind of line the chunker tells apart: headings of
// every level and of seven "#", page markers and lines that only look like one, row-group
// separators on their own line and inside one, blank and white-space lines, runs the limit cuts,
// lines of exactly the limit, and two-, three- and four-byte characters. The same every time.
std::string ordinary_text() {
    std::uint32_t state = 12345;
    auto next = [&](std::uint32_t n) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % n;
    };
    const std::vector<std::string> words = {"alpha",   "beta",      "caf\u00e9", "\u20ac20",   "\U0001F600",
                                            "\u3000x", "#tag",      "word",      "na\u00efve", "__QUOR_PAGE_x__",
                                            "\t",      "longerword"};
    std::string out;
    for (int i = 0; i < 4000; ++i) {
        std::string line;
        switch (next(16)) {
            case 0: line = std::string(1 + next(7), '#') + " Heading " + std::to_string(i); break;
            case 1: line = "  __QUOR_PAGE_" + std::to_string(next(3)) + "__ "; break;
            case 2: line = ""; break;
            case 3: line = " \t "; break;
            case 4: line = "cell__QUOR_CSV_ROWGROUP__cell"; break;
            case 5: line = "__QUOR_CSV_ROWGROUP__"; break;
            case 6: line = std::string(kChunkLimit, 'L'); break;
            case 7: line = repeat("\u00e9", kChunkLimit - next(3)); break;
            default: {
                const std::size_t n = 1 + next(next(4) == 0 ? 200 : 20);
                for (std::size_t w = 0; w < n; ++w) line += (w ? " " : "") + words[next(words.size())];
                if (char_count(line) > kChunkLimit) line = quor_lib::text::take_chars(line, kChunkLimit);
            }
        }
        out += line + (next(5) == 0 ? "\r\n" : "\n");
    }
    return out;
}

// The pieces a text may be handed in: single bytes, sizes that split characters, separators and
// carriage returns from their line feeds, and sizes about the limit.
const std::size_t kPieces[] = {1, 2, 3, 5, 20, 21, 22, 64, 1399, 1401, 4096};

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

TEST(Chunk, ALineLongerThanTheLimitIsCutWhereTheBufferIsFull) {
    // Without a space: the buffer ("head" and its line feed, then the line) is closed at 1,400
    // characters; each next chunk begins with the 200 before the cut.
    const std::string line(5000, 'x');
    auto chunks = chunk_text("head\n" + line + "\nnext\n");
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(chunks[0].text, "head\n" + std::string(kChunkLimit - 5, 'x'));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(chunks[i].text, std::string(kChunkLimit, 'x'));
    // 5000 - 1395 - 3 * 1200 = 5 characters left, after the 200 carried.
    EXPECT_EQ(chunks[4].text, std::string(200 + 5, 'x') + "\nnext");
    for (const auto& c : chunks) EXPECT_EQ(c.page_start, std::nullopt);

    // A line of exactly the limit is not cut: it closes the buffer whole, as before.
    chunks = chunk_text("head\n" + std::string(kChunkLimit, 'x') + "\nnext");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].text, "head\n" + std::string(kChunkLimit, 'x'));

    // Headings, markers and separators around a long line keep their meaning.
    chunks = chunk_text("# H\n__QUOR_PAGE_4__\n" + std::string(4900, 'x') + "__QUOR_CSV_ROWGROUP__after\n## Sub\ntail");
    ASSERT_EQ(chunks.size(), 6u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chunks[i].heading_path, "H");
        EXPECT_EQ(chunks[i].page_start, 4u);
        EXPECT_EQ(chunks[i].page_end, 4u);
        EXPECT_EQ(chunks[i].seq, i);
    }
    EXPECT_EQ(chunks[3].text, std::string(200 + 1100, 'x'));
    EXPECT_EQ(chunks[4].text, "after");
    EXPECT_EQ(chunks[5].text, "tail");
    EXPECT_EQ(chunks[5].heading_path, "H \u203A Sub");
}

TEST(Chunk, LongLinesStayWithinTheLimitCutAtSpacesAndWholeCharacters) {
    struct Case {
        const char* what;
        std::string text;
        bool spaces;  // every cut falls after a space
    };
    std::string prose;
    for (int i = 0; prose.size() < 20000; ++i) prose += "word" + std::to_string(i % 97) + (i % 5 ? " " : ", ");
    std::string mixed;
    for (int i = 0; i < 3000; ++i) mixed += i % 3 == 0 ? "\u00e9" : i % 3 == 1 ? "\u20ac" : "\U0001F600";
    const std::vector<Case> cases = {
        {"20 KB of prose on one line", prose, true},
        {"two-, three- and four-byte characters without a space", mixed, false},
        {"one long word after the last space", "a " + std::string(4000, 'z'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, c.text.size()}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            const auto chunks = in_pieces(c.text, piece);
            ASSERT_GT(chunks.size(), 2u);
            // Where each chunk lies in the line: the first at its start, each next one at the
            // last 200 characters before the cut that closed the one before (the cut falls
            // after the space that follows that chunk, when there is one).
            const std::string& line = c.text;
            auto chars_back = [&](std::size_t pos, std::size_t n) {
                while (n > 0 && pos > 0) {
                    --pos;
                    if ((static_cast<unsigned char>(line[pos]) & 0xC0) != 0x80) --n;
                }
                return pos;
            };
            std::size_t at = 0;  // the end of the chunk before
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                const std::string& t = chunks[i].text;
                EXPECT_LE(char_count(t), kChunkLimit) << i;
                EXPECT_TRUE(quor_lib::text::is_valid_utf8(t)) << i;
                std::size_t start = 0;
                if (i > 0) {
                    std::size_t cut = at;
                    while (cut < line.size() && line[cut] == ' ') ++cut;
                    start = chars_back(cut, kCarryOver);
                    while (line[start] == ' ') ++start;
                }
                ASSERT_EQ(line.compare(start, t.size(), t), 0) << "chunk " << i;
                at = start + t.size();
                if (c.spaces && i + 1 < chunks.size()) {
                    EXPECT_EQ(line[at], ' ') << i;
                    EXPECT_GE(char_count(t), kChunkLimit - quor_lib::ragstore::chunk::kSpaceWindow - 1) << i;
                }
            }
            EXPECT_EQ(at, c.text.find_last_not_of(' ') + 1);
        }
    }
}

TEST(Chunk, ALoneCarriageReturnEndsALine) {
    // The line ends there and the carriage return is not kept; before a line feed it stays.
    EXPECT_EQ(texts(chunk_text("a\rb\r\rc\r")), (std::vector<std::string>{"a\nb", "c"}));
    EXPECT_EQ(texts(chunk_text("a\r\nb\r\n\r\nc")), (std::vector<std::string>{"a\r\nb", "c"}));
    EXPECT_EQ(texts(chunk_text("# T\r__QUOR_PAGE_2__\rx")), (std::vector<std::string>{"x"}));
    EXPECT_EQ(chunk_text("# T\r__QUOR_PAGE_2__\rx")[0].heading_path, "T");
    EXPECT_EQ(chunk_text("# T\r__QUOR_PAGE_2__\rx")[0].page_start, 2u);

    // 100 KB of an old export: paragraphs of short lines, each ended by a carriage return.
    std::string text;
    for (int p = 0; text.size() < 100000; ++p) {
        for (int l = 0; l < 60; ++l) text += "Line " + std::to_string(l) + " of paragraph " + std::to_string(p) + ".\r";
        text += "\r";
    }
    const auto chunks = chunk_text(text);
    ASSERT_GT(chunks.size(), 50u);
    for (const auto& c : chunks) {
        EXPECT_LE(char_count(c.text), kChunkLimit + 30);
        EXPECT_EQ(c.text.find('\r'), std::string::npos);
    }
    EXPECT_EQ(chunks[0].text.substr(0, 30), "Line 0 of paragraph 0.\nLine 1 ");
}

TEST(Chunk, OrdinaryLinesChunkAsTheyAlwaysHave) {
    // The chunks of ordinary_text() as the chunker made them when it cut only at line feeds.
    const std::string text = ordinary_text();
    const std::string kBefore = "4ea99c4a2ec56eefa0c296641a32fa5d9d0e1b8f79772ebe6661e49bf386044b";
    const auto whole = chunk_text(text);
    ASSERT_GT(whole.size(), 500u);
    EXPECT_EQ(digest(whole), kBefore);
}

TEST(Chunk, PiecesOfAnySizeGiveTheChunksOfTheWholeText) {
    // Long lines, lone carriage returns and separators that the pieces cut, beside ordinary lines.
    std::string text = ordinary_text().substr(0, 60000);
    text += "# Long\r" + repeat("sp\u00e4t ", 900) + "\r\r" + repeat("\u20ac", 3000) + "\r\n";
    text += "x__QUOR_CSV_ROWGROUP__" + std::string(2000, 'y') + "__QUOR_CSV_ROWGROUP__\r";
    text += std::string(1500, ' ') + "\nafter blank\n" + std::string(1450, ' ') + "z\n";
    text += "__QUOR_CSV_ROWGRO\r__QUOR_CSV_ROWGROUP____QUOR_CSV_ROWGROUP__QUOR_CSV_ROWGROUP__\rend\r";
    const auto whole = chunk_text(text);
    for (std::size_t piece : kPieces) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        EXPECT_EQ(in_pieces(text, piece), whole);
    }
    // Only white space: nothing, and nothing seen.
    Chunker blank;
    blank.add_text(" \r\n\t\r" + std::string(3000, ' ') + "\u3000");
    blank.finish();
    EXPECT_FALSE(blank.saw_text());
    EXPECT_FALSE(blank.has_chunks());
}

TEST(Chunk, ALongBlankLineEndsTheChunkBeforeIt) {
    const auto chunks = chunk_text("one\ntwo\n" + std::string(3000, ' ') + "\nthree\n");
    EXPECT_EQ(texts(chunks), (std::vector<std::string>{"one\ntwo", "three"}));
    EXPECT_EQ(chunks[1].seq, 1u);
}

TEST(Chunk, TokenEstimates) {
    struct Case {
        std::size_t chars;
        std::uint32_t tokens;
    };
    for (auto c : {Case{1, 1}, Case{3, 1}, Case{4, 1}, Case{8, 2}, Case{1401, 350}}) {
        // Two lines (the larger chunks then pass the limit and leave a carry-over behind them).
        const std::size_t first = c.chars / 2;
        auto chunks = chunk_text(std::string(first, 'x') + "\n" + std::string(c.chars - first - 1, 'y'));
        if (c.chars == 1) chunks = chunk_text("x");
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
