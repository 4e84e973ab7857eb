#include "ragstore/extract/docx.hpp"

#include <expat.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "common/text.hpp"
#include "platform/fs.hpp"
#include "ragstore/strings.hpp"

namespace quor_lib::ragstore::extract {

namespace {

constexpr std::int32_t kZstdMethod = 93;

QuorError docx_read_error(const std::string& cause) { return QuorError::workspace("docx read: " + cause); }

const std::string kEntryName(kDocxEntry);

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct DStreamFree {
    void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};
struct ParserFree {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

std::string zip_error_text(zip_error_t* e) { return zip_error_strerror(e); }

// Collects an entry's uncompressed bytes, refusing more than the entry records of itself.
class EntrySink {
public:
    explicit EntrySink(const zip_stat_t& st) : st_(st) { out_.reserve(std::min<std::uint64_t>(st.size, 16u << 20)); }

    Status append(const char* data, std::size_t n) {
        if (out_.size() + n > st_.size) {
            return docx_read_error(kEntryName + " holds more data than its recorded size of " +
                                   std::to_string(st_.size) + " bytes");
        }
        out_.append(data, n);
        return {};
    }

    Result<std::string> finish() && {
        if (out_.size() != st_.size) {
            return docx_read_error(kEntryName + " ended after " + std::to_string(out_.size()) + " of its recorded " +
                                   std::to_string(st_.size) + " bytes");
        }
        uLong crc = crc32_z(0L, Z_NULL, 0);
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(out_.data()), out_.size());
        if (std::uint32_t(crc) != st_.crc) return docx_read_error("CRC mismatch in " + kEntryName);
        return std::move(out_);
    }

private:
    const zip_stat_t& st_;
    std::string out_;
};

// Refuses, before any byte is decompressed, an entry that says it is too large or expands too far.
Status check_recorded_sizes(const zip_stat_t& st) {
    const zip_uint64_t need = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if ((st.valid & need) != need) return docx_read_error(kEntryName + " has no recorded sizes");
    if (st.size > kMaxDocxXmlBytes) {
        return docx_read_error(kEntryName + " is " + std::to_string(st.size) +
                               " bytes uncompressed, above the limit of " + std::to_string(kMaxDocxXmlBytes) +
                               " bytes");
    }
    if (st.size > kExpansionFloor && st.size / std::max<zip_uint64_t>(st.comp_size, 1) > kMaxDocxExpansion) {
        return docx_read_error(kEntryName + " expands " +
                               std::to_string(st.size / std::max<zip_uint64_t>(st.comp_size, 1)) +
                               "-fold, above the limit of " + std::to_string(kMaxDocxExpansion));
    }
    return {};
}

// Entries libzip decodes itself (stored, deflate and whatever else it was built with).
Result<std::string> read_decoded(zip_t* za, zip_uint64_t index, const zip_stat_t& st) {
    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, index, 0));
    if (!zf) return docx_read_error(zip_error_text(zip_get_error(za)));
    EntrySink sink(st);
    char buf[65536];
    for (;;) {
        zip_int64_t n = zip_fread(zf.get(), buf, sizeof buf);
        if (n < 0) return docx_read_error(zip_error_text(zip_file_get_error(zf.get())));
        if (n == 0) break;
        QUOR_TRY_STATUS(sink.append(buf, std::size_t(n)));
    }
    return std::move(sink).finish();
}

// Zstandard entries (method 93), which libzip 1.7 cannot decode: read raw, decoded here.
Result<std::string> read_zstd(zip_t* za, zip_uint64_t index, const zip_stat_t& st) {
    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
    if (!zf) return docx_read_error(zip_error_text(zip_get_error(za)));
    std::unique_ptr<ZSTD_DStream, DStreamFree> ds(ZSTD_createDStream());
    if (!ds) return docx_read_error("cannot allocate a Zstandard decoder");
    EntrySink sink(st);
    std::vector<char> in(ZSTD_DStreamInSize());
    std::vector<char> out(ZSTD_DStreamOutSize());
    std::size_t pending = 1;  // 0 once the last frame read was complete
    bool any = false;
    for (;;) {
        zip_int64_t n = zip_fread(zf.get(), in.data(), in.size());
        if (n < 0) return docx_read_error(zip_error_text(zip_file_get_error(zf.get())));
        if (n == 0) break;
        any = true;
        ZSTD_inBuffer ib{in.data(), std::size_t(n), 0};
        while (ib.pos < ib.size) {
            ZSTD_outBuffer ob{out.data(), out.size(), 0};
            pending = ZSTD_decompressStream(ds.get(), &ob, &ib);
            if (ZSTD_isError(pending)) return docx_read_error(std::string("Zstandard: ") + ZSTD_getErrorName(pending));
            QUOR_TRY_STATUS(sink.append(out.data(), ob.pos));
        }
    }
    // Drain what the decoder still holds for a frame whose input has all been given.
    while (any && pending != 0) {
        ZSTD_inBuffer ib{nullptr, 0, 0};
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        pending = ZSTD_decompressStream(ds.get(), &ob, &ib);
        if (ZSTD_isError(pending)) return docx_read_error(std::string("Zstandard: ") + ZSTD_getErrorName(pending));
        QUOR_TRY_STATUS(sink.append(out.data(), ob.pos));
        if (ob.pos == 0 && pending != 0) return docx_read_error("Zstandard: data ends inside a frame");
    }
    return std::move(sink).finish();
}

Result<std::string> read_document_xml(std::string_view bytes) {
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
    if (src == nullptr) {
        std::string text = zip_error_text(&zerr);
        zip_error_fini(&zerr);
        return QuorError::workspace("docx open: " + text);
    }
    std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &zerr));
    if (!za) {
        zip_source_free(src);
        std::string text = zip_error_text(&zerr);
        zip_error_fini(&zerr);
        return QuorError::workspace("docx open: " + text);
    }
    zip_error_fini(&zerr);

    zip_int64_t index = zip_name_locate(za.get(), kEntryName.c_str(), 0);
    if (index < 0) return QuorError::workspace("docx has no document.xml: " + zip_error_text(zip_get_error(za.get())));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), zip_uint64_t(index), 0, &st) != 0) {
        return docx_read_error(zip_error_text(zip_get_error(za.get())));
    }
    QUOR_TRY_STATUS(check_recorded_sizes(st));
    QUOR_TRY(std::string xml, st.comp_method == kZstdMethod && !zip_compression_method_supported(kZstdMethod, 0)
                                  ? read_zstd(za.get(), zip_uint64_t(index), st)
                                  : read_decoded(za.get(), zip_uint64_t(index), st));
    if (!text::is_valid_utf8(xml)) return docx_read_error("stream did not contain valid UTF-8");
    return xml;
}

// The state of one pass over document.xml.
struct XmlState {
    std::string out;
    std::string paragraph;
    std::string style;
    bool in_text = false;
    bool in_cdata = false;
};

// "Heading{n}" with n an unsigned 32-bit decimal (an optional "+" first): n limited to 1..6.
std::size_t heading_level(std::string_view style) {
    constexpr std::string_view kHeading = "Heading";
    if (!style.starts_with(kHeading)) return 0;
    auto n = parse_u32(style.substr(kHeading.size()));
    return n ? std::size_t(std::clamp<std::uint32_t>(*n, 1, 6)) : 0;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto& s = *static_cast<XmlState*>(data);
    std::string_view n = name;
    if (n == "w:p") {
        s.paragraph.clear();
        s.style.clear();
    } else if (n == "w:t") {
        s.in_text = true;
    } else if (n == "w:tab") {
        s.paragraph.push_back('\t');
    } else if (n == "w:pStyle") {
        for (const XML_Char** a = attrs; a[0] != nullptr; a += 2) {
            if (std::string_view(a[0]) == "w:val") s.style = a[1];
        }
    }
}

void XMLCALL on_end(void* data, const XML_Char* name) {
    auto& s = *static_cast<XmlState*>(data);
    std::string_view n = name;
    if (n == "w:t") {
        s.in_text = false;
    } else if (n == "w:p") {
        std::string_view text = trim_end(s.paragraph);
        if (text.empty()) return;
        if (std::size_t level = heading_level(s.style)) {
            s.out.append(level, '#');
            s.out.push_back(' ');
        }
        s.out.append(text);
        s.out.push_back('\n');
    } else if (n == "w:tr") {
        s.out.push_back('\n');
    }
}

// Character data, with entity and character references already replaced by expat.
void XMLCALL on_text(void* data, const XML_Char* text, int len) {
    auto& s = *static_cast<XmlState*>(data);
    if (s.in_text && !s.in_cdata) s.paragraph.append(text, std::size_t(len));
}

// Everything without a handler of its own. Setting it keeps expat from expanding entities
// declared in a document type: their references arrive here and are dropped, so a small
// document cannot swell into gigabytes of text.
void XMLCALL on_other(void*, const XML_Char*, int) {}

// Character data sections are not text runs' text: they are skipped.
void XMLCALL on_cdata_start(void* data) { static_cast<XmlState*>(data)->in_cdata = true; }
void XMLCALL on_cdata_end(void* data) { static_cast<XmlState*>(data)->in_cdata = false; }

}  // namespace

std::string docx_xml_text(std::string_view xml) {
    XmlState state;
    // No namespace processing (names stay as written); the input is decoded as UTF-8 whatever
    // the declaration says.
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
    if (!parser) return state.out;
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetCdataSectionHandler(parser.get(), on_cdata_start, on_cdata_end);
    XML_SetDefaultHandler(parser.get(), on_other);
    constexpr std::size_t kPiece = 1u << 20;
    for (std::size_t off = 0;;) {
        std::size_t n = std::min(kPiece, xml.size() - off);
        bool final = off + n == xml.size();
        if (XML_Parse(parser.get(), xml.data() + off, int(n), final) != XML_STATUS_OK) break;
        off += n;
        if (final) break;
    }
    return state.out;
}

Result<std::string> extract_docx_text(const fs::path& path) {
    QUOR_TRY(std::string bytes, platform::read_file(path));
    return extract_docx_bytes(bytes);
}

Result<std::string> extract_docx_bytes(std::string_view bytes) {
    QUOR_TRY(std::string xml, read_document_xml(bytes));
    std::string text = text::trim(docx_xml_text(xml));
    if (text.empty()) return QuorError::workspace("DOCX contains no readable text");
    return text;
}

}  // namespace quor_lib::ragstore::extract
