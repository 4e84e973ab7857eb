// The HTTP client of the core: every outbound call (model hub, release host, the engine, Ollama)
// goes through here, on libcurl. Transfers block the calling thread; each one polls its cancel
// flag at least every 100 ms while it waits, so a stalled peer never holds a cancel back.
// Loopback addresses bypass any configured proxy. Safe to call from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace quor_lib::net {

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given
    std::string body;                                          // sent when not empty or method is POST
    long connect_timeout_ms = 10'000;
    long timeout_ms = 0;  // the whole transfer; 0 means none
    // The transfer fails when fewer than `low_speed_bytes` a second arrive for `low_speed_secs`
    // seconds; 0 disables the check.
    long low_speed_bytes = 0;
    long low_speed_secs = 0;
    bool follow_redirects = true;
    // libcurl's receive buffer in bytes (1,024 to 512 KiB); 0 keeps libcurl's default.
    long buffer_size = 0;
    // Polled while the transfer runs; when it reads true the transfer ends as cancelled. The
    // flag must outlive the call.
    const std::atomic<bool>* cancel = nullptr;
    // When set, a connection that closes before the body reaches the length its response
    // declared ends the transfer as End::Short (the bytes that came were delivered) instead of
    // failing, so the caller can word it and keep what arrived.
    bool short_body_ends = false;
};

// The final response's status and headers (after redirects).
struct ResponseHead {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order

    // The first header of that name (given in lower case), or none.
    std::optional<std::string> header(std::string_view lower_name) const;
};

enum class End : std::uint8_t {
    Complete,   // the peer sent the whole response
    Cancelled,  // the cancel flag was seen
    Stopped,    // a callback asked to stop
    Short,      // the connection closed before the declared length (only with short_body_ends)
};

struct Transfer {
    ResponseHead head;
    End end = End::Complete;
};

// Called once with the final head, before the first body byte (or at the end when there is
// no body); returning false ends the transfer as Stopped.
using HeadFn = std::function<bool(const ResponseHead&)>;
// Called with each piece of the body in order; returning false ends the transfer as Stopped.
using BodyFn = std::function<bool(std::string_view)>;

// Runs one request, handing the response to the callbacks as it arrives. Fails with an I/O
// error carrying libcurl's description when the connection, a time limit or the transfer
// fails; an HTTP error status is not a failure (the caller reads it from the head).
Result<Transfer> stream(const Request& request, const HeadFn& on_head, const BodyFn& on_body);

struct Response {
    ResponseHead head;
    std::string body;
    End end = End::Complete;
};

// Runs one request and keeps the body, failing when it grows past `max_body` bytes.
Result<Response> fetch(const Request& request, std::size_t max_body = 64u << 20);

// The standard reason phrase of a status ("Not Found"), or "" for a code without one.
std::string_view reason_phrase(int status);
// "404 Not Found"; the bare number for a code without a phrase.
std::string status_text(int status);

}  // namespace quor_lib::net
