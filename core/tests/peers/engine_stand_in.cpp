/*
 * Builds OpenAI-style answers as JSON and serves them for health, chat and embeddings requests.
 * The free functions turn plain values into a Reply and keep no state, so a test can use them
 * directly as well as through the routes. The chat and embeddings handlers parse the body, answer
 * 400 when the field they need is missing, and otherwise hand their values to those same
 * functions. The scripted pieces are shared under a lock, and the vector length is an atomic.
 */
#include "peers/engine_stand_in.hpp"

namespace quor_test::peers {

namespace {

using nlohmann::json;

json chunk(json choices) {
    return json{{"choices", std::move(choices)},
                {"created", 1700000000},
                {"id", "chatcmpl-stand-in"},
                {"model", "stand-in"},
                {"object", "chat.completion.chunk"}};
}

// Derived from fixed speeds, so the figures agree with each other: the prompt takes 4 ms in all
// and each predicted token 2 ms. With 12 and 6 tokens that is 3000 prompt tokens per second and 12
// ms of prediction. A prompt of 0 tokens divides by 1 instead.
json timings(uint32_t prompt_n, uint32_t predicted_n) {
    return json{{"cache_n", 0},
                {"prompt_n", prompt_n},
                {"prompt_ms", 4.0},
                {"prompt_per_token_ms", 4.0 / (prompt_n ? prompt_n : 1)},
                {"prompt_per_second", prompt_n * 250.0},
                {"predicted_n", predicted_n},
                {"predicted_ms", predicted_n * 2.0},
                {"predicted_per_token_ms", 2.0},
                {"predicted_per_second", predicted_n ? 500.0 : 0.0}};
}

json usage(uint32_t prompt_n, uint32_t predicted_n) {
    return json{
        {"completion_tokens", predicted_n}, {"prompt_tokens", prompt_n}, {"total_tokens", prompt_n + predicted_n}};
}

}  // namespace

// Each piece counts as one predicted token. The defaults give ten events: the role, six pieces,
// the finish reason, the usage and the end mark.
Reply oai_stream(const OaiStream& s) {
    std::vector<std::string> events;
    events.push_back(chunk(json::array({{{"finish_reason", nullptr},
                                         {"index", 0},
                                         {"delta", {{"role", "assistant"}, {"content", nullptr}}}}}))
                         .dump());
    const auto n = static_cast<uint32_t>(s.pieces.size());
    for (uint32_t i = 0; i < n; ++i) {
        json c =
            chunk(json::array({{{"finish_reason", nullptr}, {"index", 0}, {"delta", {{"content", s.pieces[i]}}}}}));
        // The count runs up with the stream: the third piece reports 3 predicted tokens.
        if (s.timings_per_token) c["timings"] = timings(s.prompt_tokens, i + 1);
        events.push_back(c.dump());
    }
    json last = chunk(json::array({{{"finish_reason", s.finish_reason}, {"index", 0}, {"delta", json::object()}}}));
    // The totals are sent once, on whichever chunk comes last before the end mark.
    if (s.timings && !s.usage) last["timings"] = timings(s.prompt_tokens, n);
    events.push_back(last.dump());
    if (s.usage) {
        json u = chunk(json::array());
        u["usage"] = usage(s.prompt_tokens, n);
        if (s.timings) u["timings"] = timings(s.prompt_tokens, n);
        events.push_back(u.dump());
    }
    if (s.done) events.push_back("[DONE]");
    return Reply::events(events);
}

// The usage reports one completion token however long the text is, so the default prompt gives a
// total of 13.
Reply oai_completion(const std::string& text, uint32_t prompt_tokens) {
    return Reply::json({{"choices", json::array({{{"finish_reason", "stop"},
                                                  {"index", 0},
                                                  {"message", {{"role", "assistant"}, {"content", text}}}}})},
                        {"created", 1700000000},
                        {"id", "chatcmpl-stand-in"},
                        {"model", "stand-in"},
                        {"object", "chat.completion"},
                        {"usage", usage(prompt_tokens, 1)},
                        {"timings", timings(prompt_tokens, 1)}});
}

Reply oai_embeddings(const std::vector<std::vector<float>>& vectors) {
    json data = json::array();
    for (size_t i = 0; i < vectors.size(); ++i)
        data.push_back({{"embedding", vectors[i]}, {"index", i}, {"object", "embedding"}});
    return Reply::json({{"data", std::move(data)},
                        {"model", "stand-in"},
                        {"object", "list"},
                        {"usage", {{"prompt_tokens", vectors.size()}, {"total_tokens", vectors.size()}}}});
}

// Any status but 400 and 503 gets the type "server_error", 404 included.
Reply oai_error(int status, const std::string& message) {
    const char* type = status == 400 ? "invalid_request_error" : status == 503 ? "unavailable_error" : "server_error";
    return Reply::json({{"error", {{"code", status}, {"message", message}, {"type", type}}}}, status);
}

EngineStandIn::EngineStandIn() {
    // The routes are in place before start(), so no request can come in ahead of its handler.
    route("GET", kEngineHealthPath, [](const Request&) { return Reply::json({{"status", "ok"}}); });
    route("POST", kEngineChatPath, [this](const Request& r) { return chat(r); });
    route("POST", kEngineEmbeddingsPath, [this](const Request& r) { return embeddings(r); });
    start();
}

void EngineStandIn::set_reply(std::vector<std::string> pieces) {
    std::lock_guard<std::mutex> lock(reply_mu_);
    pieces_ = std::move(pieces);
}

void EngineStandIn::set_embedding_dim(size_t dim) { dim_ = dim; }

Reply EngineStandIn::chat(const Request& request) {
    // With exceptions off, malformed JSON parses to a discarded value, which is not an object and
    // so gets the same 400.
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) return oai_error(400, "the request has no \"messages\"");
    OaiStream s;
    {
        // Copied under the lock, so a set_reply() during this request changes only later answers.
        std::lock_guard<std::mutex> lock(reply_mu_);
        s.pieces = pieces_;
    }
    if (!body.value("stream", false)) {
        std::string text;
        for (const auto& p : s.pieces) text += p;
        return oai_completion(text);
    }
    // A null "stream_options" comes back as null, on which value() would throw, hence the
    // is_object() test. Without usage, the closing timings move to the finish chunk.
    const json options = body.value("stream_options", json::object());
    s.usage = options.is_object() && options.value("include_usage", false);
    s.timings_per_token = body.value("timings_per_token", false);
    return oai_stream(s);
}

Reply EngineStandIn::embeddings(const Request& request) {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("input")) return oai_error(400, "the request has no \"input\"");
    std::vector<std::string> texts;
    try {
        // Input that input_texts() rejects becomes a 400 carrying its message.
        texts = input_texts(body["input"]);
    } catch (const std::invalid_argument& e) {
        return oai_error(400, e.what());
    }
    std::vector<std::vector<float>> vectors;
    for (const auto& t : texts) vectors.push_back(text_vector(t, dim_));
    return oai_embeddings(vectors);
}

}  // namespace quor_test::peers
