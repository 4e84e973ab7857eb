#include "models/gguf_header.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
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
// past the file's end; skipping moves the position without reading.
class Walker {
public:
    Walker(int fd, std::uint64_t file_size, std::uint64_t limit, const fs::path& path)
        : fd_(fd), size_(file_size), limit_(limit), path_(path) {}

    Status bytes(void* out, std::uint64_t n) {
        QUOR_TRY_STATUS(claim(n));
        char* dst = static_cast<char*>(out);
        while (n > 0) {
            if (pos_ < buf_start_ || pos_ >= buf_start_ + buf_len_) QUOR_TRY_STATUS(fill());
            const std::uint64_t at = pos_ - buf_start_;
            const std::uint64_t take = std::min<std::uint64_t>(n, buf_len_ - at);
            std::memcpy(dst, buf_.data() + at, take);
            dst += take;
            pos_ += take;
            n -= take;
        }
        return {};
    }

    Status skip(std::uint64_t n) {
        QUOR_TRY_STATUS(claim(n));
        pos_ += n;
        return {};
    }

    template <class T>
    Result<T> number() {
        T v{};
        QUOR_TRY_STATUS(bytes(&v, sizeof v));  // GGUF is little-endian, like the machines we run on
        return v;
    }

    QuorError refused(const std::string& reason) const {
        error::IoError e = error::IoError::custom("GGUF header: " + reason);
        e.path = path_.string();
        return QuorError(std::move(e));
    }

private:
    // Checks that `n` more bytes lie within the bounds before they are read or skipped.
    Status claim(std::uint64_t n) const {
        if (n > limit_ - pos_) return refused(fmt::format("longer than {} bytes", limit_));
        if (n > size_ - pos_) return refused("the file ends inside its header");
        return {};
    }

    Status fill() {
        for (;;) {
            ssize_t got = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(pos_));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return platform::posix_error(path_, errno);
            if (got == 0) return refused("the file ends inside its header");  // it shrank
            buf_start_ = pos_;
            buf_len_ = static_cast<std::uint64_t>(got);
            return {};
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
};

class HeaderReader {
public:
    HeaderReader(Walker& w, const HeaderLimits& limits) : w_(w), limits_(limits) {}

    Result<HeaderFacts> read() {
        char magic[4];
        QUOR_TRY_STATUS(w_.bytes(magic, 4));
        if (std::memcmp(magic, "GGUF", 4) != 0) return w_.refused("not a GGUF file");
        QUOR_TRY(auto version, w_.number<std::uint32_t>());
        if (version != 2 && version != 3) return w_.refused(fmt::format("unsupported version {}", version));
        QUOR_TRY(auto tensors, w_.number<std::uint64_t>());
        (void)tensors;  // the tensor descriptions follow the key-value pairs and are not read
        QUOR_TRY(auto count, w_.number<std::uint64_t>());
        if (count > limits_.max_kv_count) {
            return w_.refused(fmt::format("{} key-value pairs (at most {})", count, limits_.max_kv_count));
        }
        HeaderFacts facts;
        std::string key;
        for (std::uint64_t i = 0; i < count; ++i) {
            QUOR_TRY(auto key_len, w_.number<std::uint64_t>());
            if (key_len > limits_.max_key_bytes) {
                return w_.refused(fmt::format("a key of {} bytes (at most {})", key_len, limits_.max_key_bytes));
            }
            key.resize(key_len);
            QUOR_TRY_STATUS(w_.bytes(key.data(), key_len));
            QUOR_TRY(auto type, w_.number<std::uint32_t>());
            QUOR_TRY_STATUS(take(facts, key, type));
        }
        return facts;
    }

private:
    // Keeps what the key tells and skips its value.
    Status take(HeaderFacts& facts, const std::string& key, std::uint32_t type) {
        if (type == kString && (key == "general.architecture" || key == "tokenizer.ggml.model")) {
            QUOR_TRY(auto text, kept_text());
            (key == "general.architecture" ? facts.architecture : facts.tokenizer_model) = std::move(text);
            return {};
        }
        if (type == kBool && ends_with(key, ".attention.causal")) {
            QUOR_TRY(auto b, w_.number<std::uint8_t>());
            facts.causal = b != 0;
            return {};
        }
        if (key.rfind("tokenizer.chat_template", 0) == 0) facts.chat_template = true;
        if (ends_with(key, ".pooling_type")) facts.pooling_type = true;
        return skip_value(type, 0);
    }

    // A string value kept when it is short; a longer one is skipped and kept as "".
    Result<std::string> kept_text() {
        QUOR_TRY(auto len, string_length());
        if (len > kMaxKeptText) {
            QUOR_TRY_STATUS(w_.skip(len));
            return std::string();
        }
        std::string text(len, '\0');
        QUOR_TRY_STATUS(w_.bytes(text.data(), len));
        return text;
    }

    Result<std::uint64_t> string_length() {
        QUOR_TRY(auto len, w_.number<std::uint64_t>());
        if (len > limits_.max_string_bytes) {
            return w_.refused(fmt::format("a string of {} bytes (at most {})", len, limits_.max_string_bytes));
        }
        return len;
    }

    // Skips one value of `type`; `depth` is the number of arrays it lies in.
    Status skip_value(std::uint32_t type, std::uint32_t depth) {
        if (const std::uint64_t size = fixed_size(type)) return w_.skip(size);
        if (type == kString) {
            QUOR_TRY(auto len, string_length());
            return w_.skip(len);
        }
        if (type != kArray) return w_.refused(fmt::format("unknown value type {}", type));
        if (depth >= limits_.max_array_depth) {
            return w_.refused(fmt::format("arrays nested more than {} deep", limits_.max_array_depth));
        }
        QUOR_TRY(auto element, w_.number<std::uint32_t>());
        QUOR_TRY(auto n, w_.number<std::uint64_t>());
        if (n > limits_.max_array_length) {
            return w_.refused(fmt::format("an array of {} elements (at most {})", n, limits_.max_array_length));
        }
        // Elements of a fixed size go in one step (n and the size are small enough not to wrap).
        if (const std::uint64_t size = fixed_size(element)) return w_.skip(n * size);
        if (element != kString && element != kArray) return w_.refused(fmt::format("unknown value type {}", element));
        for (std::uint64_t i = 0; i < n; ++i) QUOR_TRY_STATUS(skip_value(element, depth + 1));
        return {};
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
    auto facts = HeaderReader(walker, limits).read();
    ::close(fd);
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
