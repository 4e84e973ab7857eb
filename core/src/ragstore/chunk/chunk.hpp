// The chunker: a document's extracted text cut into runs of whole lines of about 1,400
// characters, following its headings, page markers, blank lines and CSV row groups. Pure:
// no input or output, no failure. Characters are Unicode scalar values throughout.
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
std::vector<Chunk> chunk_text(std::string_view text);

// chunk_text over a text handed in line by line, so that the whole text never has to be held:
// the chunks come out as they are closed, the same chunks chunk_text makes of the whole text.
// What it holds is the chunk being filled, the heading path and the chunks not yet taken.
class Chunker {
public:
    // One line of the text, without its line feed (a carriage return before it stays); the text
    // after the last line feed is a line too. A row-group separator inside it ends a chunk there.
    void add_line(std::string_view line);
    // Ends the text: closes the chunk being filled.
    void finish();
    // The chunks closed since the last take, in seq order.
    std::vector<Chunk> take() { return std::exchange(chunks_, {}); }
    bool has_chunks() const { return !chunks_.empty(); }

private:
    void add_part(std::string_view line);
    void flush();

    std::vector<Chunk> chunks_;
    std::vector<std::string> headings_;
    std::string buffer_;
    std::size_t buffer_chars_ = 0;
    std::optional<std::uint32_t> page_;
    std::optional<std::uint32_t> start_page_;
    std::uint32_t seq_ = 0;
};

// Closes the buffer into a chunk when it holds more than white space (then empties it and
// advances next_seq); in every case the buffer's start page becomes absent.
void flush_chunk(std::string& buffer, const std::vector<std::string>& headings, std::vector<Chunk>& chunks,
                 std::uint32_t& next_seq, std::optional<std::uint32_t> current_page,
                 std::optional<std::uint32_t>& start_page);

}  // namespace quor_lib::ragstore::chunk
