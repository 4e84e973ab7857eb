/*
 * Makes random UUIDs and SHA-256 digests and writes both as lower-case hexadecimal through to_hex.
 * A Sha256 owns one OpenSSL context, readied in the constructor, fed by any number of update calls
 * and finished by a single digest or hex_digest. Digest checks a received text once and derives
 * from it the key used for matching.
 */
#include "common/ids.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <utility>

#include "common/text.hpp"

namespace quor_lib::ids {

std::string format_uuid(std::array<std::uint8_t, 16> b) {
    std::string hex = to_hex(b.data(), b.size());
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

Result<std::string> uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop continues from what it already has.
        ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return QuorError::last_os_error();
        }
        got += static_cast<std::size_t>(n);
    }
    // The high half of byte 6 becomes 4 and the top two bits of byte 8 become binary 10: a byte FF
    // turns into 4F in the first place and BF in the second.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return format_uuid(b);
}

struct Sha256::Ctx {
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    ctx_->md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_->md); }

void Sha256::update(std::string_view data) { update(data.data(), data.size()); }

void Sha256::update(const void* data, std::size_t len) { EVP_DigestUpdate(ctx_->md, data, len); }

std::array<std::uint8_t, 32> Sha256::digest() {
    std::array<std::uint8_t, 32> out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
    return out;
}

std::string Sha256::hex_digest() {
    auto d = digest();
    return to_hex(d.data(), d.size());
}

std::string sha256_hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hex_digest();
}

std::string to_hex(const std::uint8_t* data, std::size_t len) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (std::size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

bool is_sha256_text(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// sent_ is declared before valid_, so it already holds the moved text when that text is checked.
Digest::Digest(std::string sent) : sent_(std::move(sent)), valid_(is_sha256_text(sent_)) {
    key_ = valid_ ? text::ascii_lower(sent_) : sent_;
}

}  // namespace quor_lib::ids
