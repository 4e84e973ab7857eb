/*
 * Asks a llama-server on the loopback interface for its properties and reduces the JSON answer to
 * one number, the context size of a slot. A failed fetch, a status outside 2xx, a body that does
 * not parse and an unexpected shape all end in nullopt, so the caller has a single kind of failure
 * to handle.
 */
#include "runtime/served_context.hpp"

#include <string>

#include "net/answer.hpp"
#include "net/http.hpp"

namespace quor_lib::runtime {

namespace {
constexpr long kPropsTimeoutMs = 2000;
// The settings and the chat template it serves.
constexpr std::size_t kMaxPropsBytes = 4u << 20;
}  // namespace

std::optional<std::uint32_t> served_context(std::uint16_t port) {
    net::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/props";
    req.timeout_ms = kPropsTimeoutMs;
    req.connect_timeout_ms = kPropsTimeoutMs;
    const net::Peer peer{"the engine", "/props"};
    auto got = net::fetch_answer(req, peer, kMaxPropsBytes);
    if (!got || got->head.status < 200 || got->head.status > 299) return std::nullopt;
    auto parsed = net::parse_answer(got->body, peer);
    if (!parsed) return std::nullopt;
    const json::Json& props = *parsed;
    const json::Json* settings = props.is_object() && props.contains("default_generation_settings")
                                     ? &props["default_generation_settings"]
                                     : nullptr;
    if (settings == nullptr || !settings->is_object() || !settings->contains("n_ctx")) return std::nullopt;
    const auto& n = (*settings)["n_ctx"];
    if (!n.is_number_integer()) return std::nullopt;
    const auto value = n.get<std::int64_t>();
    // The range is checked before the narrowing cast: 4294967296 would otherwise become 0, and -1
    // would become 4294967295.
    if (value <= 0 || value > 0xFFFFFFFFLL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace quor_lib::runtime
