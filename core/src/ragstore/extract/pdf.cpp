/*
 * Turns a PDF into page-marked text by passing the file's bytes to a helper process and decoding
 * its framed reply. extract_pdf_text reads the file, runs the helper under time, output and
 * address-space limits, and looks at the reply only after an exit with status 0. parse_pdf_reply
 * then splits the reply into pages, and join_pdf_pages puts a marker before each. A failed file
 * read is passed on as it is; later failures carry the prefix "PDF extraction failed: ".
 */
#include "ragstore/extract/pdf.hpp"

#include <sys/wait.h>

#include <algorithm>

#include "common/text.hpp"
#include "platform/child.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "ragstore/extract/markers.hpp"
#include "ragstore/extract/pdf_protocol.hpp"
#include "ragstore/files/files.hpp"

namespace quor_lib::ragstore::extract {

namespace {

QuorError pdf_failed(const std::string& cause) { return QuorError::workspace("PDF extraction failed: " + cause); }

// The sanitizers reserve terabytes of address space; a limit would stop them from starting.
constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

}  // namespace

Result<std::vector<std::string>> parse_pdf_reply(std::string_view reply) {
    namespace proto = pdf_protocol;
    std::vector<std::string> pages;
    while (true) {
        if (reply.size() < proto::kHeaderBytes) return pdf_failed("the text extractor's reply is cut short");
        char kind = reply[0];
        std::uint64_t n = 0;
        // Little-endian: the loop starts at the highest byte, reply[8], and ends at reply[1], so
        // 2C 01 followed by six zeros gives 300. The cast keeps bytes from 0x80 up from being
        // sign-extended into the length.
        for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(reply[1 + i]);
        reply.remove_prefix(proto::kHeaderBytes);
        // substr would quietly shorten an overlong length, and a truncated page would pass for a
        // whole one.
        if (n > reply.size()) return pdf_failed("the text extractor's reply is cut short");
        std::string_view payload = reply.substr(0, n);
        reply.remove_prefix(n);
        switch (kind) {
            case proto::kPage: pages.push_back(text::sanitize_utf8(payload)); break;
            // A failure frame discards the pages collected so far; nothing after it is looked at.
            case proto::kError: return pdf_failed(text::sanitize_utf8(payload));
            case proto::kDone:
                if (n != 0 || !reply.empty()) return pdf_failed("the text extractor's reply is malformed");
                return pages;
            default: return pdf_failed("the text extractor's reply is malformed");
        }
    }
}

std::string join_pdf_pages(const std::vector<std::string>& pages) {
    std::string out;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // Blank pages get a marker too, so the numbers keep matching the PDF's pages.
        out += page_marker(std::uint32_t(i + 1));
        out += pages[i];
    }
    return out;
}

Result<std::string> extract_pdf_text(const fs::path& path, const PdfOptions& options) {
    QUOR_TRY(std::string bytes, platform::read_file(path, files::kMaxFileBytes));
    fs::path helper = options.helper;
    if (helper.empty()) {
        auto dir = platform::current_exe_dir();
        if (!dir.ok()) return pdf_failed("cannot locate the text extractor: " + dir.error().payload_text());
        helper = *dir / kPdfHelperName;
    }
    platform::BoundedLimits limits;
    limits.time_limit = options.time_limit;
    limits.max_output = options.max_output;
    limits.address_space = kSanitizedBuild ? 0 : options.address_space;
    auto run = platform::run_bounded({helper.string()}, bytes, limits);
    // Frees the PDF's bytes before the reply is parsed, which copies each page's text.
    bytes = std::string();
    if (!run.ok())
        return pdf_failed("cannot start the text extractor " + helper.string() + ": " + run.error().payload_text());
    switch (run->end) {
        case platform::BoundedEnd::TimedOut: {
            auto ms = options.time_limit.count();
            // 300000 ms reads "300 s", 1500 ms reads "1500 ms".
            std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
            return pdf_failed("the text extractor did not finish within " + limit);
        }
        case platform::BoundedEnd::OutputTooLarge:
            return pdf_failed("the text extractor's output exceeds " + std::to_string(options.max_output) + " bytes");
        case platform::BoundedEnd::Exited: break;
    }
    int st = run->wait_status;
    // Checked before parsing, so even a complete reply is refused when the helper crashed or
    // exited with another status.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        return pdf_failed("the text extractor ended abnormally (" + platform::describe_status(st) + ")");
    }
    QUOR_TRY(std::vector<std::string> pages, parse_pdf_reply(run->out));
    // all_of is true for an empty list, so a PDF without pages also gives empty text.
    if (std::all_of(pages.begin(), pages.end(), [](const std::string& p) { return text::trim(p).empty(); })) {
        return std::string();
    }
    return join_pdf_pages(pages);
}

}  // namespace quor_lib::ragstore::extract
