// The DOCX reader: the ZIP entry "word/document.xml" (stored, deflate or Zstandard) read under
// a size cap, then its paragraphs, runs, tabs, heading styles and table rows turned into text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quor_lib::ragstore::extract {

namespace fs = std::filesystem;

inline constexpr std::string_view kDocxEntry = "word/document.xml";
// Most bytes "word/document.xml" may hold uncompressed.
inline constexpr std::uint64_t kMaxDocxXmlBytes = 256ull << 20;
// Above kExpansionFloor bytes, an entry may be at most this many times its compressed size.
inline constexpr std::uint64_t kMaxDocxExpansion = 100;
inline constexpr std::uint64_t kExpansionFloor = 16ull << 20;
// How deep elements of "word/document.xml" may nest (real documents stay far below).
inline constexpr std::size_t kMaxDocxXmlDepth = 1024;

// Reads the file (Io error, also for one that is not a regular file or is longer than
// files::kMaxFileBytes), then extract_docx_bytes.
Result<std::string> extract_docx_text(const fs::path& path);

// The document's text, trimmed at both ends. The XML is parsed as it is decompressed, never
// held whole. Workspace errors: "docx open: {}" (not a ZIP archive), "docx has no document.xml:
// {}", "docx read: {}" (unreadable entry, over the size cap or the expansion limit, recorded
// size or CRC not matching the data, not UTF-8, elements nested deeper than kMaxDocxXmlDepth),
// "DOCX contains no readable text".
Result<std::string> extract_docx_bytes(std::string_view bytes);

// The text of a WordprocessingML body, untrimmed. Element names are compared as written,
// prefix included ("w:p"). Malformed XML ends the reading where the fault is: the paragraphs
// completed before it are the result. Errors: Workspace "docx read: word/document.xml nests
// elements more than 1024 levels deep", "docx read: stream did not contain valid UTF-8".
Result<std::string> docx_xml_text(std::string_view xml);

}  // namespace quor_lib::ragstore::extract
