#include "models/gguf_header.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/fs.hpp"

namespace quor_lib::models::gguf {

namespace fs = std::filesystem;

namespace {

// GGUF value types.
enum ValueType : std::uint32_t {
    kUint8 = 0,
    kInt8 = 1,
    kUint16 = 2,
    kInt16 = 3,
    kUint32 = 4,
    kInt32 = 5,
    kFloat32 = 6,
    kBool = 7,
    kString = 8,
    kArray = 9,
    kUint64 = 10,
    kInt64 = 11,
    kFloat64 = 12,
};

// The size of a value of a fixed-size type; 0 for strings, arrays and unknown types.
std::uint64_t fixed_size(std::uint32_t type) {
    switch (type) {
        case kUint8:
        case kInt8:
        case kBool: return 1;
        case kUint16:
        case kInt16: return 2;
        case kUint32:
        case kInt32:
        case kFloat32: return 4;
        case kUint64:
        case kInt64:
        case kFloat64: return 8;
        default: return 0;
    }
}

// The longest text value kept (an architecture or tokenizer name); longer ones are skipped.
constexpr std::uint64_t kMaxKeptText = 256;

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Reads a file from its start through one buffer, never past `limit` bytes from the start nor
// past the file's end; skipping moves the position without reading. Each step answers whether
// it succeeded; the first failure is kept (error()). A vocabulary is walked one string at a
// time, so the steps stay plain calls without a Result each.
class Walker {
public:
    Walker(int fd, std::uint64_t file_size, std::uint64_t limit, const fs::path& path)
        : fd_(fd), size_(file_size), limit_(limit), path_(path) {}

    bool bytes(void* out, std::uint64_t n) {
        // Most reads are a few bytes inside the buffer.
        if (pos_ >= buf_start_ && pos_ - buf_start_ <= buf_len_ && n <= buf_len_ - (pos_ - buf_start_) &&
            n <= limit_ - pos_) {
            std::memcpy(out, buf_.data() + (pos_ - buf_start_), n);
            pos_ += n;
            return true;
        }
        if (!claim(n)) return false;
        char* dst = static_cast<char*>(out);
        while (n > 0) {
            if (pos_ < buf_start_ || pos_ >= buf_start_ + buf_len_) {
                if (!fill()) return false;
            }
            const std::uint64_t at = pos_ - buf_start_;
            const std::uint64_t take = std::min<std::uint64_t>(n, buf_len_ - at);
            std::memcpy(dst, buf_.data() + at, take);
            dst += take;
            pos_ += take;
            n -= take;
        }
        return true;
    }

    bool skip(std::uint64_t n) {
        if (!claim(n)) return false;
        pos_ += n;
        return true;
    }

    template <class T>
    bool number(T& v) {
        return bytes(&v, sizeof v);  // GGUF is little-endian, like the machines we run on
    }

    // Keeps the first failure; answers false.
    bool fail(const std::string& reason) {
        if (!error_) {
            error::IoError e = error::IoError::custom("GGUF header: " + reason);
            e.path = path_.string();
            error_ = QuorError(std::move(e));
        }
        return false;
    }
    bool fail(QuorError err) {
        if (!error_) error_ = std::move(err);
        return false;
    }
    QuorError error() && { return error_ ? std::move(*error_) : QuorError::download("GGUF header: unreadable"); }

private:
    // Checks that `n` more bytes lie within the bounds before they are read or skipped.
    bool claim(std::uint64_t n) {
        if (n > limit_ - pos_) return fail(fmt::format("longer than {} bytes", limit_));
        if (n > size_ - pos_) return fail("the file ends inside its header");
        return true;
    }

    bool fill() {
        for (;;) {
            ssize_t got = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(pos_));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return fail(platform::posix_error(path_, errno));
            if (got == 0) return fail("the file ends inside its header");  // it shrank
            buf_start_ = pos_;
            buf_len_ = static_cast<std::uint64_t>(got);
            return true;
        }
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t limit_;
    const fs::path& path_;
    std::uint64_t pos_ = 0;
    std::array<char, 1 << 16> buf_{};
    std::uint64_t buf_start_ = 0;
    std::uint64_t buf_len_ = 0;
    std::optional<QuorError> error_;
};

class HeaderReader {
public:
    HeaderReader(Walker& w, const HeaderLimits& limits) : w_(w), limits_(limits) {}

    bool read(HeaderFacts& facts) {
        char magic[4];
        if (!w_.bytes(magic, 4)) return false;
        if (std::memcmp(magic, "GGUF", 4) != 0) return w_.fail("not a GGUF file");
        std::uint32_t version = 0;
        if (!w_.number(version)) return false;
        if (version != 2 && version != 3) return w_.fail(fmt::format("unsupported version {}", version));
        std::uint64_t tensors = 0;  // the tensor descriptions follow the key-value pairs and are not read
        std::uint64_t count = 0;
        if (!w_.number(tensors) || !w_.number(count)) return false;
        if (count > limits_.max_kv_count) {
            return w_.fail(fmt::format("{} key-value pairs (at most {})", count, limits_.max_kv_count));
        }
        std::string key;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t key_len = 0;
            if (!w_.number(key_len)) return false;
            if (key_len > limits_.max_key_bytes) {
                return w_.fail(fmt::format("a key of {} bytes (at most {})", key_len, limits_.max_key_bytes));
            }
            key.resize(key_len);
            std::uint32_t type = 0;
            if (!w_.bytes(key.data(), key_len) || !w_.number(type) || !take(facts, key, type)) return false;
        }
        return true;
    }

private:
    // Keeps what the key tells and skips its value.
    bool take(HeaderFacts& facts, const std::string& key, std::uint32_t type) {
        if (type == kString && (key == "general.architecture" || key == "tokenizer.ggml.model")) {
            return kept_text(key == "general.architecture" ? facts.architecture : facts.tokenizer_model);
        }
        if (type == kBool && ends_with(key, ".attention.causal")) {
            std::uint8_t b = 0;
            if (!w_.number(b)) return false;
            facts.causal = b != 0;
            return true;
        }
        if (key.rfind("tokenizer.chat_template", 0) == 0) facts.chat_template = true;
        if (ends_with(key, ".pooling_type")) facts.pooling_type = true;
        return skip_value(type, 0);
    }

    // A string value kept when it is short; a longer one is skipped and kept as "".
    bool kept_text(std::string& text) {
        std::uint64_t len = 0;
        if (!string_length(len)) return false;
        if (len > kMaxKeptText) {
            text.clear();
            return w_.skip(len);
        }
        text.resize(len);
        return w_.bytes(text.data(), len);
    }

    bool string_length(std::uint64_t& len) {
        if (!w_.number(len)) return false;
        if (len > limits_.max_string_bytes) {
            return w_.fail(fmt::format("a string of {} bytes (at most {})", len, limits_.max_string_bytes));
        }
        return true;
    }

    // Skips one value of `type`; `depth` is the number of arrays it lies in.
    bool skip_value(std::uint32_t type, std::uint32_t depth) {
        if (const std::uint64_t size = fixed_size(type)) return w_.skip(size);
        if (type == kString) {
            std::uint64_t len = 0;
            return string_length(len) && w_.skip(len);
        }
        if (type != kArray) return w_.fail(fmt::format("unknown value type {}", type));
        if (depth >= limits_.max_array_depth) {
            return w_.fail(fmt::format("arrays nested more than {} deep", limits_.max_array_depth));
        }
        std::uint32_t element = 0;
        std::uint64_t n = 0;
        if (!w_.number(element) || !w_.number(n)) return false;
        if (n > limits_.max_array_length) {
            return w_.fail(fmt::format("an array of {} elements (at most {})", n, limits_.max_array_length));
        }
        // Elements of a fixed size go in one step (n and the size are small enough not to wrap).
        if (const std::uint64_t size = fixed_size(element)) return w_.skip(n * size);
        if (element == kString) {  // a vocabulary: the longest walk of a header
            for (std::uint64_t i = 0; i < n; ++i) {
                std::uint64_t len = 0;
                if (!string_length(len) || !w_.skip(len)) return false;
            }
            return true;
        }
        if (element != kArray) return w_.fail(fmt::format("unknown value type {}", element));
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!skip_value(element, depth + 1)) return false;
        }
        return true;
    }

    Walker& w_;
    const HeaderLimits& limits_;
};

}  // namespace

Result<HeaderFacts> read_header_facts(const fs::path& path, const HeaderLimits& limits) {
    QuorError err = QuorError::download("");
    const int fd = platform::open_regular(path, err);
    if (fd < 0) return err;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        QuorError e = platform::posix_error(path, errno);
        ::close(fd);
        return e;
    }
    Walker walker(fd, static_cast<std::uint64_t>(st.st_size), limits.max_header_bytes, path);
    HeaderFacts facts;
    const bool read = HeaderReader(walker, limits).read(facts);
    ::close(fd);
    if (!read) return std::move(walker).error();
    return facts;
}

bool describes_embedding(const HeaderFacts& facts) {
    const std::string& arch = facts.architecture;
    const bool encoder = arch.find("bert") != std::string::npos || arch == "t5encoder";
    if (encoder || facts.pooling_type) return true;
    if (facts.causal == false) return true;
    return !facts.chat_template && facts.tokenizer_model == "bert";
}

}  // namespace quor_lib::models::gguf
