// Identifiers: random version-4 UUIDs and lowercase hexadecimal SHA-256 digests.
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
// ASCII lower-casing; every other byte unchanged.
std::string ascii_lower(std::string_view s);
// A SHA-256 text lower-cased, so that keys, ids and stored references match; any other text
// unchanged.
std::string normalise_sha256(std::string_view s);

}  // namespace quor_lib::ids
