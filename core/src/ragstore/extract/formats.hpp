// Readers of the plain-text formats: byte-order marks, CSV row groups, JSON Lines. Pure
// functions of the document's text; the CSV and JSON readers fail only past their size limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quor_lib::ragstore::extract {

// Rows per CSV group; every group repeats the header line.
inline constexpr std::size_t kCsvGroupRows = 60;
// Most bytes of one document's extracted text, whatever its reader: pretty-printing and
// repeated headers make the JSON and CSV readers' text larger than the document, without end for
// a hostile one; replacement characters and a PDF's page text can make others' larger too.
inline constexpr std::uint64_t kMaxExtractedBytes = 256ull << 20;
// Workspace "extracted text is above the limit of 268435456 bytes".
QuorError extracted_text_too_long();

// Drops a UTF-8 byte-order mark (EF BB BF, when the text is longer than two bytes) or else
// FF FE, then decodes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_text_bytes(std::string_view bytes);
// The same, reusing the bytes' own storage when they are valid UTF-8 (no second copy).
std::string decode_text_bytes(std::string&& bytes);

// Each non-blank line that is exactly one JSON value becomes that value written pretty (two
// spaces, object keys in ascending byte order) and a line feed; any other non-blank line is
// kept as it is, with a line feed. Blank lines are dropped. Values are written as they are
// parsed, without building a tree. Workspace "extracted text is above the limit of 268435456
// bytes" when the text would pass kMaxExtractedBytes.
Result<std::string> extract_json_text(std::string_view text);

// The first line is the header; the other non-blank lines go out in groups of at most 60,
// each group as the header, its rows and the row-group separator. No rows: empty text. The same
// limit as extract_json_text, with the same error.
Result<std::string> extract_csv_text(std::string_view text);

// Appends one group (header, line feed, rows joined by line feeds, "\n\n__QUOR_CSV_ROWGROUP__\n")
// when it holds rows, and empties the list.
void flush_csv_group(std::string& out, std::string_view header, std::vector<std::string_view>& rows);

}  // namespace quor_lib::ragstore::extract
