// What a running llama-server serves a request with: the context of one slot, in tokens.
#pragma once

#include <cstdint>
#include <optional>

namespace quor_lib::runtime {

// The tokens one request may fill on the llama-server at this loopback port, as its "/props"
// reports them ("default_generation_settings"."n_ctx"): the context it was started with, or the
// model's own trained context when that is shorter. None when the server does not answer within
// 2 s or names no such number. Blocks for the one request.
std::optional<std::uint32_t> served_context(std::uint16_t port);

}  // namespace quor_lib::runtime
