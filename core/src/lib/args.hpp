// Reading a command's named arguments from the page's JSON, with the refusal texts the page
// sees: "invalid args `{key}` for command `{name}`: {reason}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "lib/dispatcher.hpp"

namespace quor_lib::commands {

// Thrown by a reader at the first argument it refuses; the dispatcher answers its text.
struct ArgRefusal {
    std::string text;
};

class ArgReader {
public:
    explicit ArgReader(const CommandCall& call) : call_(call) {}

    std::string text(const std::string& key) const;
    std::optional<std::string> opt_text(const std::string& key) const;
    bool boolean(const std::string& key) const;
    std::uint64_t count(const std::string& key) const;
    std::uint16_t u16(const std::string& key) const;
    // A SHA-256 argument: any text is taken, as sent and with its key (see ids::Digest); the
    // command refuses one that is no digest with its own text, or finds nothing by it.
    ids::Digest sha256(const std::string& key) const;
    std::optional<ids::Digest> opt_sha256(const std::string& key) const;

    // A record read by its own reader (which throws json::DecodeError).
    template <class F>
    auto record(const std::string& key, F reader) const -> decltype(reader(std::declval<json::Value>())) {
        const json::Json& v = required(key);
        try {
            return reader(json::Value(nullptr, &v, ""));
        } catch (const json::DecodeError& e) {
            refuse(key, e.err.to_string());
        }
    }

    const std::string& command() const { return call_.name; }

private:
    // The value under key; refuses a missing key (or arguments that are no object).
    const json::Json& required(const std::string& key) const;
    // The value under key, or nullptr when absent (or the arguments are no object).
    const json::Json* optional(const std::string& key) const;
    template <class F>
    auto convert(const std::string& key, const json::Json& v, F f) const -> decltype(f(std::declval<json::Value>())) {
        try {
            return f(json::Value(nullptr, &v, ""));
        } catch (const json::DecodeError& e) {
            refuse(key, e.err.to_string());
        }
    }
    [[noreturn]] void refuse(const std::string& key, const std::string& reason) const;

    const CommandCall& call_;
};

}  // namespace quor_lib::commands
