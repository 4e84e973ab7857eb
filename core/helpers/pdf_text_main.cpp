// quor-pdf-text: reads one PDF document on standard input and writes the text of its pages on
// standard output in the framed form of ragstore/extract/pdf_protocol.hpp. The application
// runs it once per document, so a parser fault ends this process only.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "ragstore/extract/pdf_protocol.hpp"

namespace proto = quor_lib::ragstore::extract::pdf_protocol;

namespace {

bool write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(1, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += std::size_t(n);
    }
    return true;
}

bool read_stdin(std::vector<char>& data) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        data.insert(data.end(), buf, buf + n);
    }
}

int finish_with_error(const std::string& text) {
    return write_all(proto::frame(proto::kError, text) + proto::frame(proto::kDone, "")) ? 0 : 1;
}

}  // namespace

int main() {
    // The parser's complaints about damaged files are not for anyone's terminal.
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);

    std::vector<char> data;
    if (!read_stdin(data)) return finish_with_error("cannot read the document");
    if (data.size() > std::size_t(INT32_MAX)) return finish_with_error("the document is too large");
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(data.data(), int(data.size())));
    if (!doc) return finish_with_error("the file is not a readable PDF document");
    if (doc->is_locked()) return finish_with_error("the document is encrypted");

    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::string text;
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (page) {
            poppler::byte_array utf8 =
                page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
            text.assign(utf8.begin(), utf8.end());
            // The page break the extractor ends each page with: the page markers stand for it.
            if (!text.empty() && text.back() == '\f') text.pop_back();
        }
        if (!write_all(proto::frame(proto::kPage, text))) return 1;
    }
    return write_all(proto::frame(proto::kDone, "")) ? 0 : 1;
}
