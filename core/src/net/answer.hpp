// A peer's JSON answer, read within bounds: the engine, Ollama or the embedding server answer
// with JSON the core parses into memory, and a body of tens of megabytes of nested "[" would
// otherwise cost gigabytes. Each call site names its peer and endpoint and gives the size its
// answer may reach; the body is refused while it is received once it grows past that size (or
// as soon as its declared length does), and the JSON is refused before it is parsed when it
// nests deeper than the depth limit. Errors name the peer: "Ollama answered more than 8388608
// bytes at /api/tags", "the engine's /tokenize answer nests deeper than 32".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "error/error.hpp"
#include "net/http.hpp"

namespace quor_lib::net {

// Who answered and at which endpoint: {"Ollama", "/api/tags"}, {"the engine", "/tokenize"}.
struct Peer {
    std::string name;
    std::string path;
};

// How deep a peer's answer may nest: the answers read here nest a few levels.
inline constexpr std::size_t kAnswerDepth = 32;

// "{name} answered more than {max_bytes} bytes at {path}"
QuorError answer_too_large(const Peer& peer, std::size_t max_bytes);

// Runs the request and keeps at most `max_bytes` of the body: a longer body (or one whose
// declared length is longer) ends the transfer at once and fails with answer_too_large. A
// failure to connect or transfer passes through unchanged; the status is the caller's to read.
Result<Response> fetch_answer(const Request& request, const Peer& peer, std::size_t max_bytes);

// How deeply the text's arrays and objects nest (brackets inside strings do not count),
// counting no further than `stop_at`.
std::size_t nesting_depth(std::string_view text, std::size_t stop_at);

// Refuses a body that nests deeper than `max_depth`: "{name}'s {path} answer nests deeper than
// {max_depth}".
Status check_depth(std::string_view body, const Peer& peer, std::size_t max_depth = kAnswerDepth);

// Parses a peer's body: refused with "{name}'s {path} answer nests deeper than {max_depth}"
// before anything is built when it does, with "reply is not JSON" when it is not one JSON
// value.
Result<json::Json> parse_answer(std::string_view body, const Peer& peer, std::size_t max_depth = kAnswerDepth);

}  // namespace quor_lib::net
