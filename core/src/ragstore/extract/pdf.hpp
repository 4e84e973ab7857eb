// The PDF reader. The PDF parser runs in a short-lived helper process, quor-pdf-text, beside
// the application's executable, so that a crash, a hang or a runaway allocation on a hostile
// file fails that one document and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quor_lib::ragstore::extract {

namespace fs = std::filesystem;

inline constexpr std::string_view kPdfHelperName = "quor-pdf-text";

struct PdfOptions {
    fs::path helper;  // the helper's path; empty: quor-pdf-text next to the running executable
    std::chrono::milliseconds time_limit{std::chrono::minutes(5)};
    std::size_t max_output = 512u << 20;       // bytes of page text the helper may send
    std::uint64_t address_space = 4ull << 30;  // the helper's RLIMIT_AS (not set in AddressSanitizer builds)
};

// Reads the file (Io error), has the helper extract its pages, and joins them with the page
// markers: "\n__QUOR_PAGE_{n}__\n" then page n's text, from 1. No pages, or pages that hold
// nothing but white space (a scan without a text layer): empty text, since markers alone are
// no content. Any failure of the helper (its own failure text, a crash, the time limit, a cut or
// malformed reply, too much output) is Workspace "PDF extraction failed: {}".
Result<std::string> extract_pdf_text(const fs::path& path, const PdfOptions& options = {});

// The pages of a helper reply, or the text that says why there are none.
Result<std::vector<std::string>> parse_pdf_reply(std::string_view reply);

// The pages joined with their markers.
std::string join_pdf_pages(const std::vector<std::string>& pages);

}  // namespace quor_lib::ragstore::extract
