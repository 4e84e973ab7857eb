/*
 * Turns the text of one page message into either a command call or a refusal that still carries
 * the caller's id where possible. A text within the size limit is parsed in full and its fields
 * are picked out; one that is too long or does not parse goes through a small streaming reader
 * that looks for the id alone. Callers test the call member of the result: when it is empty, the
 * refusal text is the answer.
 */
#include "shell/ipc.hpp"

#include <fmt/format.h>

namespace quor_lib::shell {

namespace {

// Reads the top-level "id" of a message without building the rest, stopping as soon as it is
// found. Only a scalar id counts.
class IdReader : public nlohmann::json_sax<json::Json> {
public:
    // Stays null unless a scalar id is found, and null is what the refusal then carries.
    json::Json id;

    bool null() override { return scalar(json::Json(nullptr)); }
    bool boolean(bool v) override { return scalar(json::Json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json::Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json::Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json::Json(v)); }
    bool string(string_t& v) override { return scalar(json::Json(v)); }
    bool binary(binary_t&) override { return scalar(json::Json(nullptr)); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        // Depth 1 is the inside of the root object. In {"args":{"id":5},"id":7} the first "id"
        // sits at depth 2 and is passed over, so the result is 7.
        at_id_ = depth_ == 1 && k == "id";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool scalar(json::Json v) {
        if (!at_id_) return true;
        id = std::move(v);
        return false;  // found: stop reading
    }
    bool open() {
        if (depth_ == 0 && seen_root_) return false;
        seen_root_ = true;
        at_id_ = false;  // an object or array under "id" is no id
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        // False once the root has closed, which stops the reader before any text that follows it.
        return depth_ > 0;
    }

    int depth_ = 0;
    bool seen_root_ = false;
    bool at_id_ = false;
};

// The parser's verdict is dropped because stopping early on a found id also counts as failure.
// What was stored before a syntax error is kept.
json::Json leading_id(std::string_view text) {
    IdReader reader;
    (void)json::Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, false);
    return reader.id;
}

Request refused(json::Json id, std::string reason) {
    Request r;
    r.id = std::move(id);
    r.refusal = "invalid IPC message: " + reason;
    return r;
}

}  // namespace

// A text of exactly 16777216 bytes is still parsed; one byte more is refused.
Request decode_request(std::string_view text) {
    if (text.size() > kMaxMessageBytes) {
        return refused(leading_id(text), fmt::format("more than {} bytes (16 MiB)", kMaxMessageBytes));
    }
    auto doc = json::parse(text);
    // A message the full parse refuses (nested past its limit, say) is still answered under
    // its id when its top-level "id" can be read.
    if (!doc.ok()) return refused(leading_id(text), doc.error().payload_text());
    json::Json& msg = doc->value;
    if (!msg.is_object()) return refused(nullptr, "expected an object {\"id\", \"cmd\", \"args\"}");
    json::Json id = msg.contains("id") ? msg["id"] : json::Json(nullptr);
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return refused(std::move(id), "no command name");

    Request r;
    r.id = std::move(id);
    CommandCall call;
    call.name = cmd->get<std::string>();
    auto raw = msg.find("raw");
    // Only a JSON true counts: "raw": 1 or "raw": "true" leaves an ordinary call.
    call.raw_payload = raw != msg.end() && raw->is_boolean() && raw->get<bool>();
    if (call.raw_payload) {
        // Replaces the default {} with null, so any "args" sent beside the raw mark is ignored.
        // Without the mark, an explicit "args": null is passed on as null, and only a missing
        // "args" keeps {}.
        call.args = json::Json();
    } else if (auto args = msg.find("args"); args != msg.end()) {
        call.args = std::move(*args);
    }
    r.call = std::move(call);
    return r;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

void answer_not_found(const Responder& respond, std::string_view name) {
    respond(false, json::Json(not_found_text(name)));
}

}  // namespace quor_lib::shell
