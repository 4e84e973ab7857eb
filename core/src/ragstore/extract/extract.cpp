/*
 * Turns a stored document into a text file in its directory and records the result in the index.
 * The import entry point opens the index and passes over files already done; the next step finds
 * the stored copy and its MIME type; extract_document then picks a reader, checks the size and
 * writes the text. Failures travel two ways: one held inside an Extraction still gets recorded,
 * while an error returned in place of an Extraction ends the run before the index is updated.
 */
#include "ragstore/extract/extract.hpp"

#include <chrono>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"
#include "ragstore/extract/docx.hpp"
#include "ragstore/extract/formats.hpp"
#include "ragstore/files/files.hpp"
#include "ragstore/index/index.hpp"
#include "shell/log.hpp"

namespace quor_lib::ragstore::extract {

namespace {

using Clock = std::chrono::steady_clock;

enum class Reader { Csv, Pdf, Json, Docx, Text };

// The whole string must match, case included: "text/csv; charset=utf-8" is read as plain text,
// like every type not listed here.
Reader reader_for(std::string_view mime) {
    if (mime == "text/csv") return Reader::Csv;
    if (mime == "application/pdf") return Reader::Pdf;
    if (mime == "application/json") return Reader::Json;
    if (mime == files::kDocxMime) return Reader::Docx;
    return Reader::Text;
}

}  // namespace

const char* status_text(ExtractStatus status) {
    switch (status) {
        case ExtractStatus::Ok: return "ok";
        case ExtractStatus::Empty: return "empty";
        case ExtractStatus::Failed: return "failed";
    }
    return "failed";
}

Result<std::string> read_text_file(const fs::path& path) {
    QUOR_TRY(std::string bytes, platform::read_file(path, files::kMaxFileBytes));
    return decode_text_bytes(std::move(bytes));
}

Status write_extracted_text(const fs::path& doc_dir, std::string_view text) {
    Status st = platform::write_file_durable(doc_dir / kExtractedFile, text);
    if (!st.ok()) return QuorError::workspace("extracted.txt write: " + st.error().payload_text());
    return {};
}

Result<Extraction> extract_document(const fs::path& doc_dir, const fs::path& stored_copy, std::string_view mime,
                                    const ReaderOptions& options) {
    const auto start = Clock::now();
    Result<std::string> text = std::string();
    // For CSV, JSON and plain text, a failed read of the stored copy returns at once with no
    // outcome. The PDF and DOCX readers take the path themselves, so their read errors become a
    // Failed outcome.
    switch (reader_for(mime)) {
        case Reader::Csv: {
            QUOR_TRY(std::string raw, read_text_file(stored_copy));
            text = extract_csv_text(raw);
            break;
        }
        case Reader::Json: {
            QUOR_TRY(std::string raw, read_text_file(stored_copy));
            text = extract_json_text(raw);
            break;
        }
        case Reader::Text: {
            QUOR_TRY(std::string raw, read_text_file(stored_copy));
            text = std::move(raw);
            break;
        }
        case Reader::Pdf: text = extract_pdf_text(stored_copy, options.pdf); break;
        case Reader::Docx: text = extract_docx_text(stored_copy); break;
    }
    // Every reader keeps to the limit that an index run reads the text within.
    if (text.ok() && text->size() > kMaxExtractedBytes) text = extracted_text_too_long();
    const auto end = Clock::now();
    // A negative span cast to unsigned would turn into a huge number, hence the zero. Fractions
    // are dropped: 1.9 ms is recorded as 1.
    std::uint64_t millis =
        end < start ? 0 : std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());

    Extraction run;
    run.outcome.millis = millis;
    // An overlong text arrives here as an error too, and returning now skips the write below.
    if (!text.ok()) {
        run.outcome.status = ExtractStatus::Failed;
        // The message is taken before the next line moves the error away.
        run.outcome.error = text.error().to_string();
        run.failure = std::move(text).error();
        return run;
    }
    std::uint64_t chars = text::char_count(*text);
    // Saved before the outcome is returned for recording, so a failed write cannot end in an "ok"
    // row. Empty text is written as well.
    QUOR_TRY_STATUS(write_extracted_text(doc_dir, *text));
    run.outcome.chars = chars;
    if (chars > 0) {
        run.outcome.status = ExtractStatus::Ok;
    } else {
        run.outcome.status = ExtractStatus::Empty;
        run.outcome.error = std::string(kNoTextMessage);
        run.failure = QuorError::workspace(std::string(kNoTextMessage));
    }
    return run;
}

Status extract_file_text(const AppHandle& app, const fs::path& root, index::Connection& conn, const std::string& sha256,
                         const ReaderOptions& options) {
    QUOR_TRY(fs::path dir, files::file_dir(root, ids::Digest(sha256)));
    QUOR_TRY(auto stored, files::read_meta(dir));
    QUOR_TRY(Extraction run, extract_document(dir, stored.first, stored.second, options));
    const ExtractOutcome& o = run.outcome;
    // Recorded before the run's failure is returned, so a caller that gets an error may still find
    // the row updated. If the update itself fails, its error is returned instead.
    QUOR_TRY_STATUS(index::set_extract_status(index::files_changed(app, root), conn, dir.filename().string(),
                                              status_text(o.status), o.error, o.chars, o.millis));
    if (run.failure) return std::move(*run.failure);
    return {};
}

void extract_imported(const AppHandle& app, const fs::path& root, const std::string& sha256) {
    // The lambda gives the steps a Status to return early with; the outer function returns nothing
    // and only logs a failure.
    auto run = [&]() -> Status {
        const ids::Digest sha(sha256);
        QUOR_TRY(index::Connection conn, index::connect_index(root));
        QUOR_TRY(auto row, index::get_file(conn, sha.key()));
        // Rows marked "failed" or "empty" are tried again on each call; a file without a row is
        // left alone.
        if (!row || row->extract_status == status_text(ExtractStatus::Ok)) return {};
        return extract_file_text(app, root, conn, sha.key());
    };
    Status st = run();
    if (!st.ok()) log::warn("rag", "extraction of {}: {}", sha256, st.error().to_string());
}

}  // namespace quor_lib::ragstore::extract
