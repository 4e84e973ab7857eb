// Text extraction: a stored document turned into plain UTF-8 text by the reader its MIME type
// names, written to "extracted.txt" in the document's directory, with the outcome the caller
// records in the document's index row. Takes paths; holds no state. Runs on the calling thread
// (the indexing worker); the PDF reader blocks it while its helper process runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "ragstore/extract/pdf.hpp"
#include "ragstore/files/stored_copy.hpp"
#include "ragstore/index/sqlite.hpp"
#include "shell/app.hpp"

namespace quor_lib::ragstore::extract {

namespace fs = std::filesystem;

inline constexpr std::string_view kExtractedFile = "extracted.txt";
// The error text of an extraction that gave no character.
inline constexpr std::string_view kNoTextMessage =
    "no text layer found \u2014 likely a scanned PDF (OCR not supported yet)";

enum class ExtractStatus { Ok, Empty, Failed };

// "ok", "empty", "failed": the words of the index row's extract_status.
const char* status_text(ExtractStatus status);

// What one extraction leaves for the document's index row.
struct ExtractOutcome {
    ExtractStatus status = ExtractStatus::Failed;
    std::optional<std::string> error;  // Failed: the failure's display text; Empty: kNoTextMessage; Ok: none
    std::uint64_t chars = 0;           // Unicode scalar values of the text (Ok only)
    std::uint64_t millis = 0;          // time the reader took, writing not included
};

// One run: the outcome to record, and the error to return once it is recorded (the reader's
// failure for Failed, Workspace kNoTextMessage for Empty, none for Ok).
struct Extraction {
    ExtractOutcome outcome;
    std::optional<QuorError> failure;
};

struct ReaderOptions {
    PdfOptions pdf;
};

// Reads the whole file, drops a byte-order mark (EF BB BF, or FF FE) and decodes it as UTF-8
// with invalid sequences replaced by U+FFFD. Io error when it cannot be read (not a regular
// file, longer than files::kMaxFileBytes).
Result<std::string> read_text_file(const fs::path& path);

// Runs the reader for `mime` on the stored copy: "text/csv" CSV row groups, "application/pdf"
// pages, "application/json" JSON Lines, the DOCX type Word paragraphs, anything else the text
// unchanged. When the reader gives text (even none), writes it whole to "extracted.txt" in
// doc_dir; a text past kMaxExtractedBytes (formats.hpp) is the reader's failure, with the JSON and
// CSV readers' error, and nothing is written. Errors, with nothing to record: the copy of a text,
// CSV or JSON document cannot be read (Io), or Workspace "extracted.txt write: {}".
Result<Extraction> extract_document(const fs::path& doc_dir, const fs::path& stored_copy, std::string_view mime,
                                    const ReaderOptions& options = {});

// Replaces "extracted.txt" in doc_dir whole (a temporary sibling flushed and renamed over it).
// Error: Workspace "extracted.txt write: {}" with the system's error text.
Status write_extracted_text(const fs::path& doc_dir, std::string_view text);

// Extracts one stored document and records the outcome on its index row through `conn` (which
// pushes "rag://files"): "ok" with the character count, "empty" with kNoTextMessage, "failed"
// with the reader's display text (its index status becomes "extract_failed"). Returns nothing
// only for "ok"; else the reader's failure or Workspace kNoTextMessage once recorded. Errors
// with nothing recorded: a malformed sha, the document's folder or "meta.json" (files::read_meta),
// an unreadable text copy, "extracted.txt write: {}". Runs on the caller's thread. `root` is the
// data root that holds the document and the index `conn` is open on.
Status extract_file_text(const AppHandle& app, const fs::path& root, index::Connection& conn, const std::string& sha256,
                         const ReaderOptions& options = {});

// Extracts a stored document now, outside an index run (the import leaves its text "pending"):
// unless it has no index row or its row records "ok" already. Failures are recorded on the row
// or logged under "rag"; none is returned.
void extract_imported(const AppHandle& app, const fs::path& root, const std::string& sha256);

}  // namespace quor_lib::ragstore::extract
