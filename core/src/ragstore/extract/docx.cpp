#include "ragstore/extract/docx.hpp"

#include <expat.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "common/text.hpp"
#include "platform/fs.hpp"
#include "ragstore/files/files.hpp"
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

// Checks an entry's uncompressed bytes as they come (no more than the entry records of itself,
// then its recorded size and CRC at the end) and hands them on.
class EntrySink {
public:
    using Next = std::function<Status(std::string_view)>;
    EntrySink(const zip_stat_t& st, Next next) : st_(st), next_(std::move(next)) {}

    Status append(const char* data, std::size_t n) {
        if (seen_ + n > st_.size) {
            return docx_read_error(kEntryName + " holds more data than its recorded size of " +
                                   std::to_string(st_.size) + " bytes");
        }
        seen_ += n;
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), n);
        return next_(std::string_view(data, n));
    }

    Status finish() {
        if (seen_ != st_.size) {
            return docx_read_error(kEntryName + " ended after " + std::to_string(seen_) + " of its recorded " +
                                   std::to_string(st_.size) + " bytes");
        }
        if (std::uint32_t(crc_) != st_.crc) return docx_read_error("CRC mismatch in " + kEntryName);
        return {};
    }

private:
    const zip_stat_t& st_;
    Next next_;
    std::uint64_t seen_ = 0;
    uLong crc_ = crc32_z(0L, Z_NULL, 0);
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
Status read_decoded(zip_t* za, zip_uint64_t index, const zip_stat_t& st, EntrySink::Next next) {
    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, index, 0));
    if (!zf) return docx_read_error(zip_error_text(zip_get_error(za)));
    EntrySink sink(st, std::move(next));
    char buf[65536];
    for (;;) {
        zip_int64_t n = zip_fread(zf.get(), buf, sizeof buf);
        if (n < 0) return docx_read_error(zip_error_text(zip_file_get_error(zf.get())));
        if (n == 0) break;
        QUOR_TRY_STATUS(sink.append(buf, std::size_t(n)));
    }
    return sink.finish();
}

// Zstandard entries (method 93), which libzip 1.7 cannot decode: read raw, decoded here.
Status read_zstd(zip_t* za, zip_uint64_t index, const zip_stat_t& st, EntrySink::Next next) {
    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
    if (!zf) return docx_read_error(zip_error_text(zip_get_error(za)));
    std::unique_ptr<ZSTD_DStream, DStreamFree> ds(ZSTD_createDStream());
    if (!ds) return docx_read_error("cannot allocate a Zstandard decoder");
    EntrySink sink(st, std::move(next));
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
    return sink.finish();
}

Status read_document_xml(std::string_view bytes, const EntrySink::Next& next) {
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
    return st.comp_method == kZstdMethod && !zip_compression_method_supported(kZstdMethod, 0)
               ? read_zstd(za.get(), zip_uint64_t(index), st, next)
               : read_decoded(za.get(), zip_uint64_t(index), st, next);
}

// The state of one pass over document.xml. A paragraph's text is written straight into `out`
// from `paragraph_at` on and settled at its end (trailing white space dropped, heading prefix
// put in front), so the text is held once.
struct XmlState {
    XML_Parser parser = nullptr;
    std::string out;
    std::size_t paragraph_at = 0;
    std::string style;
    bool in_text = false;
    bool in_cdata = false;
    std::size_t depth = 0;
    bool too_deep = false;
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
    // Every open element costs the parser memory: a document nested without end would take
    // gigabytes. Reading ends at the limit, with its own error.
    if (++s.depth > kMaxDocxXmlDepth) {
        s.too_deep = true;
        XML_StopParser(s.parser, XML_FALSE);
        return;
    }
    std::string_view n = name;
    if (n == "w:p") {
        s.out.resize(s.paragraph_at);  // what an unclosed paragraph left is dropped
        s.style.clear();
    } else if (n == "w:t") {
        s.in_text = true;
    } else if (n == "w:tab") {
        s.out.push_back('\t');
    } else if (n == "w:pStyle") {
        for (const XML_Char** a = attrs; a[0] != nullptr; a += 2) {
            if (std::string_view(a[0]) == "w:val") s.style = a[1];
        }
    }
}

void XMLCALL on_end(void* data, const XML_Char* name) {
    auto& s = *static_cast<XmlState*>(data);
    if (s.depth > 0) --s.depth;
    std::string_view n = name;
    if (n == "w:t") {
        s.in_text = false;
    } else if (n == "w:p") {
        std::size_t len = trim_end(std::string_view(s.out).substr(s.paragraph_at)).size();
        s.out.resize(s.paragraph_at + len);
        if (len == 0) return;
        if (std::size_t level = heading_level(s.style)) {
            std::string prefix(level, '#');
            prefix.push_back(' ');
            s.out.insert(s.paragraph_at, prefix);
        }
        s.out.push_back('\n');
        s.paragraph_at = s.out.size();
    } else if (n == "w:tr") {
        // The row's line feed goes before the text of a paragraph still open.
        s.out.insert(s.paragraph_at, 1, '\n');
        ++s.paragraph_at;
    }
}

// Character data, with entity and character references already replaced by expat.
void XMLCALL on_text(void* data, const XML_Char* text, int len) {
    auto& s = *static_cast<XmlState*>(data);
    if (s.in_text && !s.in_cdata) s.out.append(text, std::size_t(len));
}

// Everything without a handler of its own. Setting it keeps expat from expanding entities
// declared in a document type: their references arrive here and are dropped, so a small
// document cannot swell into gigabytes of text.
void XMLCALL on_other(void*, const XML_Char*, int) {}

// Character data sections are not text runs' text: they are skipped.
void XMLCALL on_cdata_start(void* data) { static_cast<XmlState*>(data)->in_cdata = true; }
void XMLCALL on_cdata_end(void* data) { static_cast<XmlState*>(data)->in_cdata = false; }

// Feeds document.xml to expat piece by piece, as it is decompressed, so the XML is never held
// whole; checks that it is UTF-8 on the way (a sequence may straddle two pieces).
class XmlReader {
public:
    XmlReader() : parser_(XML_ParserCreate("UTF-8")) {
        if (!parser_) return;
        state_.parser = parser_.get();
        XML_SetUserData(parser_.get(), &state_);
        XML_SetElementHandler(parser_.get(), on_start, on_end);
        XML_SetCharacterDataHandler(parser_.get(), on_text);
        XML_SetCdataSectionHandler(parser_.get(), on_cdata_start, on_cdata_end);
        XML_SetDefaultHandler(parser_.get(), on_other);
    }

    // The next piece of the document. Malformed XML ends the parsing quietly (what came before
    // stands); invalid UTF-8 is an error.
    Status feed(std::string_view piece) {
        carry_.append(piece);
        std::size_t whole = carry_.size() - incomplete_tail(carry_);
        if (!text::is_valid_utf8(std::string_view(carry_).substr(0, whole))) return not_utf8();
        parse(std::string_view(carry_).substr(0, whole), false);
        carry_.erase(0, whole);
        return {};
    }

    // The end of the document: its text (untrimmed), or the depth limit's error.
    Result<std::string> finish() && {
        if (!carry_.empty()) return not_utf8();
        parse({}, true);
        if (state_.too_deep) {
            return docx_read_error(kEntryName + " nests elements more than " + std::to_string(kMaxDocxXmlDepth) +
                                   " levels deep");
        }
        state_.out.resize(state_.paragraph_at);  // an unclosed paragraph's text is not written
        return std::move(state_.out);
    }

private:
    static QuorError not_utf8() { return docx_read_error("stream did not contain valid UTF-8"); }

    // Bytes at the end of `s` that begin a UTF-8 sequence not yet complete (0 to 3).
    static std::size_t incomplete_tail(std::string_view s) {
        for (std::size_t back = 1; back <= std::min<std::size_t>(3, s.size()); ++back) {
            auto c = static_cast<unsigned char>(s[s.size() - back]);
            if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
            std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return len > back ? back : 0;
        }
        return 0;
    }

    void parse(std::string_view data, bool final) {
        if (!parser_ || stopped_) return;
        constexpr std::size_t kPiece = 1u << 20;
        std::size_t off = 0;
        do {
            std::size_t n = std::min(kPiece, data.size() - off);
            bool last = final && off + n == data.size();
            if (XML_Parse(parser_.get(), data.data() + off, int(n), last) != XML_STATUS_OK) {
                stopped_ = true;
                return;
            }
            off += n;
        } while (off < data.size());
    }

    std::unique_ptr<XML_ParserStruct, ParserFree> parser_;
    XmlState state_;
    std::string carry_;
    bool stopped_ = false;
};

}  // namespace

Result<std::string> docx_xml_text(std::string_view xml) {
    XmlReader reader;
    QUOR_TRY_STATUS(reader.feed(xml));
    return std::move(reader).finish();
}

Result<std::string> extract_docx_text(const fs::path& path) {
    QUOR_TRY(std::string bytes, platform::read_file(path, files::kMaxFileBytes));
    return extract_docx_bytes(bytes);
}

Result<std::string> extract_docx_bytes(std::string_view bytes) {
    XmlReader reader;
    QUOR_TRY_STATUS(read_document_xml(bytes, [&](std::string_view piece) { return reader.feed(piece); }));
    QUOR_TRY(std::string text, std::move(reader).finish());
    // Trimmed in place: the text is held once.
    const std::string_view kept = trim_start(trim_end(text));
    if (kept.empty()) return QuorError::workspace("DOCX contains no readable text");
    const std::size_t from = std::size_t(kept.data() - text.data());
    text.resize(from + kept.size());
    text.erase(0, from);
    return text;
}

}  // namespace quor_lib::ragstore::extract
