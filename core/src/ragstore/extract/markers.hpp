// The structure markers that extraction writes into a document's text and the chunker reads
// back out of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor_lib::ragstore::extract {

// A page marker line, "__QUOR_PAGE_{n}__", stands before each PDF page's text.
inline constexpr std::string_view kPagePrefix = "__QUOR_PAGE_";
inline constexpr std::string_view kPageSuffix = "__";
// Ends each group of CSV rows.
inline constexpr std::string_view kRowGroup = "__QUOR_CSV_ROWGROUP__";

// "\n__QUOR_PAGE_{page}__\n", pages counted from 1.
inline std::string page_marker(std::uint32_t page) {
    std::string out = "\n";
    out += kPagePrefix;
    out += std::to_string(page);
    out += kPageSuffix;
    out += "\n";
    return out;
}

}  // namespace quor_lib::ragstore::extract
