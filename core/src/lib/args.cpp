/*
 * Turns one named JSON argument into a C++ value, or throws ArgRefusal. A reader first finds the
 * key through required or optional, then passes the value to convert, which turns a DecodeError
 * into a refusal naming the key and the command. The digest readers build on the text readers and
 * so refuse the same inputs.
 */
#include "lib/args.hpp"

#include <fmt/format.h>

namespace quor_lib::commands {

void ArgReader::refuse(const std::string& key, const std::string& reason) const {
    throw ArgRefusal{fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, reason)};
}

const json::Json* ArgReader::optional(const std::string& key) const {
    // A bytes payload has no named arguments, so even an optional key is refused here rather than
    // read as absent.
    if (call_.raw_payload) {
        refuse(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                call_.name, key));
    }
    if (!call_.args.is_object()) return nullptr;
    auto it = call_.args.find(key);
    // The pointer leads into the call's own arguments. A key sent with JSON null is present, so it
    // goes on to conversion instead of counting as absent.
    return it == call_.args.end() ? nullptr : &*it;
}

const json::Json& ArgReader::required(const std::string& key) const {
    const json::Json* v = optional(key);
    if (v == nullptr) refuse(key, fmt::format("command {} missing required key {}", call_.name, key));
    return *v;
}

std::string ArgReader::text(const std::string& key) const {
    return convert(key, required(key), [](const json::Value& v) { return v.as_string(); });
}

std::optional<std::string> ArgReader::opt_text(const std::string& key) const {
    const json::Json* v = optional(key);
    if (v == nullptr) return std::nullopt;
    return convert(key, *v, [](const json::Value& x) { return x.as_opt_string(); });
}

bool ArgReader::boolean(const std::string& key) const {
    return convert(key, required(key), [](const json::Value& v) { return v.as_bool(); });
}

std::uint64_t ArgReader::count(const std::string& key) const {
    return convert(key, required(key), [](const json::Value& v) { return v.as<std::uint64_t>(); });
}

std::uint16_t ArgReader::u16(const std::string& key) const {
    return convert(key, required(key), [](const json::Value& v) { return v.as<std::uint16_t>(); });
}

ids::Digest ArgReader::sha256(const std::string& key) const { return ids::Digest(text(key)); }

std::optional<ids::Digest> ArgReader::opt_sha256(const std::string& key) const {
    std::optional<std::string> sent = opt_text(key);
    if (!sent) return std::nullopt;
    return ids::Digest(std::move(*sent));
}

}  // namespace quor_lib::commands
