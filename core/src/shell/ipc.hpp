// The page's front door, shared by the window shell and the headless driver: one command call
// as a shell delivers it, the responder that takes its one answer, and the decoding of a page
// message (or a driver line) into a call or a refusal. Every refusal of this layer is worded
// here.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quor_lib::shell {

// One command call.
struct CommandCall {
    std::string name;
    json::Json args = json::Json::object();  // whatever JSON value the page sent
    bool raw_payload = false;                // the call carried raw bytes instead of JSON
};

// Takes exactly one answer: ok with the success value, or not ok with the failure value (the
// error object {"code","message"} or a refusal string). Callable from any thread.
using Responder = std::function<void(bool ok, json::Json value)>;

// The most one page message or driver line may hold, in bytes.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;

// One decoded message. The wire form is {"id": ID, "cmd": NAME, "args": VALUE}; "args" absent
// means {}, and "raw": true marks a bytes payload (the call then carries no arguments).
struct Request {
    json::Json id;                    // as sent; null when absent or unreadable
    std::optional<CommandCall> call;  // absent when the message is refused
    std::string refusal;              // the answer's text when it is refused
};

// Decodes one message. A text longer than kMaxMessageBytes is refused without being parsed, and
// one that does not parse (arguments nested past the parser's limit, a syntax error) is
// refused; either way its top-level "id", when it can be read, is the refusal's id.
Request decode_request(std::string_view text);

// "Command {name} not found": the answer to a name that neither the shell nor the core takes.
std::string not_found_text(std::string_view name);
void answer_not_found(const Responder& respond, std::string_view name);

}  // namespace quor_lib::shell
