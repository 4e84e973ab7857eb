// Reading the engines' stream records, Ollama's rates, and the request bodies.
#include "chat/stream.hpp"
#include "common/json.hpp"

namespace quor_lib::chat {
namespace {

// Only a missing key is settled here; a value that is present, null included, is left to
// as_opt_string.
std::optional<std::string> opt_text(const json::Object& o, const std::string& key) {
    auto v = o.get(key);
    if (!v) return std::nullopt;
    return v->as_opt_string();
}

// Missing and null both give none, which keeps "not reported" apart from a reported 0.
template <class T>
std::optional<T> opt_uint(const json::Object& o, const std::string& key) {
    auto v = o.get(key);
    if (!v || v->is_null()) return std::nullopt;
    return v->as<T>();
}

// Only a missing key becomes 0. Unlike in opt_uint, a null is passed on to the conversion.
template <class T>
T uint_or_zero(const json::Object& o, const std::string& key) {
    auto v = o.get(key);
    return v ? v->as<T>() : T{0};
}

double f64_or_zero(const json::Object& o, const std::string& key) {
    auto v = o.get(key);
    return v ? v->as_f64() : 0.0;
}

// Does no error handling of its own: the as_ conversions judge the types, and parse_line turns a
// failed decode into none. One bad field therefore discards the whole line, its text included.
OaiChunk read_oai_chunk(const json::Value& v) {
    json::Object o = v.as_object("struct OaiChunk");
    OaiChunk chunk;
    if (auto choices = o.get("choices")) {
        for (const auto& item : choices->as_array()) {
            json::Object choice = item.as_object("struct OaiChoice");
            OaiChoice c;
            // A choice without a delta is still added, with no content, so the first element stays
            // the first choice the engine sent.
            if (auto delta = choice.get("delta"))
                c.delta.content = opt_text(delta->as_object("struct OaiDelta"), "content");
            chunk.choices.push_back(std::move(c));
        }
    }
    if (auto t = o.get("timings"); t && !t->is_null()) {
        json::Object timings = t->as_object("struct LlamaTimings");
        chunk.timings = LlamaTimings{
            uint_or_zero<std::uint32_t>(timings, "prompt_n"), f64_or_zero(timings, "prompt_per_second"),
            uint_or_zero<std::uint32_t>(timings, "predicted_n"), f64_or_zero(timings, "predicted_per_second")};
    }
    // Null counts as absent, because a server asked for usage may send "usage": null in every
    // chunk before the last. Without this test null would go to as_object.
    if (auto u = o.get("usage"); u && !u->is_null()) {
        json::Object usage = u->as_object("struct OaiUsage");
        chunk.usage = OaiUsage{uint_or_zero<std::uint32_t>(usage, "prompt_tokens"),
                               uint_or_zero<std::uint32_t>(usage, "completion_tokens")};
    }
    return chunk;
}

OllamaChunk read_ollama_chunk(const json::Value& v) {
    json::Object o = v.as_object("struct OllamaChunk");
    OllamaChunk chunk;
    if (auto m = o.get("message"); m && !m->is_null())
        chunk.message = OllamaMessage{opt_text(m->as_object("struct OllamaMessage"), "content")};
    // Without the key done stays false, and the Reader goes on to the next line.
    if (auto d = o.get("done")) chunk.done = d->as_bool();
    chunk.total_duration = opt_uint<std::uint64_t>(o, "total_duration");
    chunk.prompt_eval_count = opt_uint<std::uint32_t>(o, "prompt_eval_count");
    chunk.prompt_eval_duration = opt_uint<std::uint64_t>(o, "prompt_eval_duration");
    chunk.eval_count = opt_uint<std::uint32_t>(o, "eval_count");
    chunk.eval_duration = opt_uint<std::uint64_t>(o, "eval_duration");
    return chunk;
}

// Runs one of the record readers over the text and drops the cause of a failure: the Reader skips
// such a line and has no use for the reason.
template <class T, class F>
std::optional<T> parse_line(std::string_view line, F&& read) {
    auto r = json::decode_text(line, std::forward<F>(read));
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

// Tokens divided by seconds: 120 tokens in 4,000,000,000 ns are 120 / 4 = 30 per second. A zero
// duration is caught first, so the result is never infinite.
double per_second(std::optional<std::uint32_t> count, std::optional<std::uint64_t> nanos) {
    if (!count || !nanos || *nanos == 0) return 0.0;
    return static_cast<double>(*count) / (static_cast<double>(*nanos) / 1'000'000'000.0);
}

}  // namespace

std::optional<OaiChunk> parse_oai_chunk(std::string_view line) { return parse_line<OaiChunk>(line, read_oai_chunk); }

std::optional<OllamaChunk> parse_ollama_chunk(std::string_view line) {
    return parse_line<OllamaChunk>(line, read_ollama_chunk);
}

// Counts and rates are filled independently. An eval_count of 50 without a duration still gives
// predicted_n 50 with rate 0, and that is the case fallback_rate completes from the clock.
Rates ollama_rates(const OllamaChunk& chunk) {
    Rates r;
    r.prompt_n = chunk.prompt_eval_count.value_or(0);
    r.predicted_n = chunk.eval_count.value_or(0);
    r.prompt_per_second = per_second(chunk.prompt_eval_count, chunk.prompt_eval_duration);
    r.predicted_per_second = per_second(chunk.eval_count, chunk.eval_duration);
    return r;
}

json::Json messages_json(const std::vector<PromptMessage>& messages) {
    // Keys are inserted in bytewise order: the writer keeps insertion order.
    json::Json list = json::Json::array();
    for (const auto& m : messages) {
        json::Json item = json::Json::object();
        item["content"] = m.content;
        item["role"] = role_text(m.role);
        list.push_back(std::move(item));
    }
    return list;
}

std::string request_body(bool ollama, const std::string& model_name, const std::vector<PromptMessage>& messages,
                         std::uint32_t max_tokens) {
    json::Json list = messages_json(messages);
    json::Json body = json::Json::object();
    // In both branches the order of the assignments is the order of the keys in the text, so a new
    // key must go in at its sorted place: "max_tokens" before "messages", "messages" before
    // "model".
    if (ollama) {
        body["messages"] = std::move(list);
        body["model"] = model_name;
        // Ollama takes the token limit inside its options object, not as a key of the body.
        body["options"] = json::Json{{"num_predict", max_tokens}};
        body["stream"] = true;
    } else {
        body["max_tokens"] = max_tokens;
        body["messages"] = std::move(list);
        body["stream"] = true;
        // Asks for the usage record that oai_line falls back on when a chunk has no timings.
        body["stream_options"] = json::Json{{"include_usage", true}};
        // Asks for timings along with the tokens, so a reply stopped early already has counts and
        // rates from its last chunk.
        body["timings_per_token"] = true;
    }
    return json::dump_compact(body);
}

}  // namespace quor_lib::chat
