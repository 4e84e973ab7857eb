// Small document fixtures built by the tests: ZIP archives written byte by byte (stored,
// deflate and Zstandard entries, with any recorded size or CRC), Word bodies, and PDF files
// with one line of text per page.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quor_test::docs {

inline std::uint32_t crc_of(std::string_view data) {
    uLong crc = crc32_z(0L, Z_NULL, 0);
    return std::uint32_t(crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// Raw deflate (no zlib header), as ZIP method 8 stores it.
inline std::string deflate_raw(std::string_view data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&zs, uLong(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

inline std::string zstd_frame(std::string_view data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress");
    out.resize(n);
    return out;
}

struct ZipEntry {
    std::string name;
    std::string data;                            // uncompressed content
    std::uint16_t method = 8;                    // 0 stored, 8 deflate, 93 Zstandard
    std::optional<std::string> compressed = {};  // the bytes to store in place of the compressed data
    std::optional<std::uint32_t> crc = {};       // the CRC to record in place of the real one
    std::optional<std::uint32_t> size = {};      // the uncompressed size to record in place of the real one
};

inline void put16(std::string& s, std::uint16_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
}
inline void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// A ZIP archive with the entries in order, local headers, central directory and end record.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    std::string out, central;
    for (const auto& e : entries) {
        std::string body = e.compressed     ? *e.compressed
                           : e.method == 8  ? deflate_raw(e.data)
                           : e.method == 93 ? zstd_frame(e.data)
                                            : e.data;
        std::uint32_t crc = e.crc.value_or(crc_of(e.data));
        std::uint32_t size = e.size.value_or(std::uint32_t(e.data.size()));
        std::uint16_t needed = e.method == 93 ? 63 : 20;
        std::uint32_t offset = std::uint32_t(out.size());
        auto common = [&](std::string& s) {
            put16(s, needed);
            put16(s, 0);  // flags
            put16(s, e.method);
            put16(s, 0);       // time
            put16(s, 0x0021);  // date: 1980-01-01
            put32(s, crc);
            put32(s, std::uint32_t(body.size()));
            put32(s, size);
            put16(s, std::uint16_t(e.name.size()));
            put16(s, 0);  // extra field length
        };
        put32(out, 0x04034b50);
        common(out);
        out += e.name;
        out += body;

        put32(central, 0x02014b50);
        put16(central, 63);  // made by
        common(central);
        put16(central, 0);  // comment length
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, offset);
        central += e.name;
    }
    std::uint32_t cd_offset = std::uint32_t(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, std::uint16_t(entries.size()));
    put16(out, std::uint16_t(entries.size()));
    put32(out, std::uint32_t(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

// A WordprocessingML document around the body's XML.
inline std::string word_document(std::string_view body) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    out += body;
    out += "</w:body></w:document>";
    return out;
}

// A paragraph of one run, with an optional style.
inline std::string para(std::string_view text, std::string_view style = {}) {
    std::string out = "<w:p>";
    if (!style.empty()) out += "<w:pPr><w:pStyle w:val=\"" + std::string(style) + "\"/></w:pPr>";
    out += "<w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r></w:p>";
    return out;
}

// A PDF of one page per text (US letter, Helvetica 12 pt, the text on one line). An empty
// text makes a page with no text at all. Texts must be printable ASCII without parentheses or
// backslashes.
inline std::string make_pdf(const std::vector<std::string>& pages) {
    std::vector<std::string> objects;  // object n is objects[n - 1]
    const std::size_t first_page = 4;
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::string content = pages[i].empty() ? "" : "BT /F1 12 Tf 72 720 Td (" + pages[i] + ") Tj ET";
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
            "/Contents " +
            std::to_string(first_page + 2 * i + 1) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace quor_test::docs
