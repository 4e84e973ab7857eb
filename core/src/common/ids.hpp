// Identifiers: random version-4 UUIDs, lowercase hexadecimal SHA-256 digests, and digests as
// they come in.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quor_lib::ids {

// 16 bytes from the OS random source, version and variant bits as RFC 4122 sets them,
// written lower-case and hyphenated (36 characters).
Result<std::string> uuid_v4();
std::string format_uuid(std::array<std::uint8_t, 16> bytes);

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    void update(const void* data, std::size_t len);
    std::array<std::uint8_t, 32> digest();  // ends the computation
    std::string hex_digest();               // ends the computation

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

std::string sha256_hex(std::string_view data);
std::string to_hex(const std::uint8_t* data, std::size_t len);

// True for exactly 64 ASCII hexadecimal digits, either case.
bool is_sha256_text(std::string_view s);

// A SHA-256 as it came in (a command's argument, a reference read from a file, a manifest's
// digest), checked once here. It keeps the text as sent, which messages quote and readers write
// back unchanged, and the key by which documents, models, downloads and references are named
// and matched: the digest in lower case when the text is 64 hexadecimal digits of either case,
// else the text itself, which then matches only itself. What a text that is no digest means
// (an error, or nothing found) is the caller's to say.
class Digest {
public:
    Digest() = default;
    explicit Digest(std::string sent);

    const std::string& sent() const { return sent_; }
    const std::string& key() const { return key_; }
    bool valid() const { return valid_; }

    bool operator==(const Digest&) const = default;

private:
    std::string sent_;
    std::string key_;
    bool valid_ = false;
};

}  // namespace quor_lib::ids
