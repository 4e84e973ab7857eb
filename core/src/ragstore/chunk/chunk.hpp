// The chunker: a document's extracted text cut into runs of whole lines of about 1,400
// characters, following its headings, page markers, blank lines and CSV row groups. A line
// longer than the limit is cut inside, so that no chunk grows past what the embedder takes.
// Pure: no input or output, no failure. Characters are Unicode scalar values throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor_lib::ragstore::chunk {

// A buffer of this many characters or more (line feeds counted) is closed after its last line.
inline constexpr std::size_t kChunkLimit = 1400;
// A chunk closed by the limit hands its last this many characters to the next one.
inline constexpr std::size_t kCarryOver = 200;
// A line longer than the limit is cut where the buffer reaches the limit, or after the last
// space or tab among the buffer's last this many characters when there is one.
inline constexpr std::size_t kSpaceWindow = 100;
// Joins the headings of a chunk's path, outermost first.
inline constexpr std::string_view kHeadingJoin = " \u203A ";

struct Chunk {
    std::string text;                         // the chunk's lines, trimmed at both ends
    std::string heading_path;                 // headings above it joined with " › "; empty when none
    std::optional<std::uint32_t> page_start;  // page of its first line; absent without page markers
    std::optional<std::uint32_t> page_end;    // page current when it was closed
    std::uint32_t seq = 0;                    // 0, 1, 2, ... in document order
    std::uint32_t token_est = 1;              // characters of `text` / 4, at least 1

    bool operator==(const Chunk&) const = default;
};

// Cuts the text into chunks, in seq order. A text with no non-blank line outside headings and
// markers gives none.
//
// Lines end at a line feed (a carriage return before it stays in the line) and at a carriage
// return that no line feed follows; the text after the last line end is a line too. A line of
// at most kChunkLimit characters (a carriage return before its line feed not counted) is handled
// whole: a heading, a page marker, a blank line or a
// text line. A longer one is text: it fills the buffer, which is closed whenever it holds
// kChunkLimit characters and more of the line follows, cut after the last space or tab among
// its last kSpaceWindow characters (else where it is full, never inside a character); the next
// chunk begins with the last kCarryOver characters before the cut. So a chunk is at most
// kChunkLimit characters plus one line of at most kChunkLimit characters.
std::vector<Chunk> chunk_text(std::string_view text);

// chunk_text over a text handed in as pieces cut anywhere (inside a line, a character, a
// separator or between a carriage return and its line feed), so that the whole text never has to
// be held: the chunks come out as they are closed, the same chunks chunk_text makes of the whole
// text. What it holds is the chunk being filled, at most kChunkLimit characters of the line
// being read and a few bytes of the last piece, the heading path and the chunks not yet taken.
class Chunker {
public:
    // The next piece of the text.
    void add_text(std::string_view piece);
    // Ends the text: closes the chunk being filled.
    void finish();
    // The chunks closed since the last take, in seq order.
    std::vector<Chunk> take() { return std::exchange(chunks_, {}); }
    bool has_chunks() const { return !chunks_.empty(); }
    // Whether the text so far holds anything but white space (headings and markers count).
    bool saw_text() const { return saw_text_; }

private:
    std::size_t scan(std::string_view s);
    void line_bytes(std::string_view s);
    void line_end();
    void add_part(std::string_view line);
    void long_bytes(std::string_view s);
    void put_long(std::string_view run);
    void cut_long();
    void end_long_line();
    void close_if_full();
    void flush();

    std::vector<Chunk> chunks_;
    std::vector<std::string> headings_;
    std::string buffer_;
    std::size_t buffer_chars_ = 0;
    std::optional<std::uint32_t> page_;
    std::optional<std::uint32_t> start_page_;
    std::uint32_t seq_ = 0;
    bool saw_text_ = false;
    // The end of the last piece that the next one decides about: a carriage return, or the
    // start of a row-group separator.
    std::string held_;
    // The line being read while it is no longer than the limit.
    std::string line_;
    std::size_t line_chars_ = 0;
    // A line past the limit: the bytes of a character its last piece ended inside, and whether
    // it has shown anything but white space.
    bool long_ = false;
    std::string char_tail_;
    bool long_text_ = false;
};

// Closes the buffer into a chunk when it holds more than white space (then empties it and
// advances next_seq); in every case the buffer's start page becomes absent.
void flush_chunk(std::string& buffer, const std::vector<std::string>& headings, std::vector<Chunk>& chunks,
                 std::uint32_t& next_seq, std::optional<std::uint32_t> current_page,
                 std::optional<std::uint32_t>& start_page);

}  // namespace quor_lib::ragstore::chunk
