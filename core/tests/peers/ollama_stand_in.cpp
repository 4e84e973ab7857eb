/*
 * Answers the Ollama HTTP paths from a model list, reply pieces and a vector size that a test can
 * change while the server runs. The constructor ties the paths to member functions and then starts
 * the server, so the handlers run on server threads; they read the list and the pieces under
 * models_mu_ and build the reply after letting it go. A pull adds to the same list that embed and
 * chat check before they answer. The free functions only build replies, so a test can also hand
 * their results to queue() or set().
 */
#include "peers/ollama_stand_in.hpp"

#include <algorithm>

#include "peers/files.hpp"

namespace quor_test::peers {

namespace {

using nlohmann::json;

constexpr const char* kCreatedAt = "2025-01-01T00:00:00.000000000Z";

// Any colon counts as a tag: "nomic-embed-text" becomes "nomic-embed-text:latest", while "a:b"
// stays as it is.
std::string with_tag(const std::string& name) { return name.find(':') == std::string::npos ? name + ":latest" : name; }

json not_found(const std::string& model) {
    return {{"error", "model \"" + model + "\" not found, try pulling it first"}};
}

}  // namespace

// With no pieces only the final line is sent. With `done` false the stream still ends as a proper
// HTTP body, just without the line that tells a client the answer is complete.
Reply ollama_chat_stream(const OllamaStream& s) {
    std::vector<json> lines;
    for (const auto& p : s.pieces)
        lines.push_back({{"model", s.model},
                         {"created_at", kCreatedAt},
                         {"message", {{"role", "assistant"}, {"content", p}}},
                         {"done", false}});
    if (s.done) {
        json last = {{"model", s.model},
                     {"created_at", kCreatedAt},
                     {"message", {{"role", "assistant"}, {"content", ""}}},
                     {"done_reason", "stop"},
                     {"done", true},
                     {"total_duration", 200'000'000},
                     {"load_duration", 10'000'000},
                     {"prompt_eval_count", s.prompt_eval_count},
                     {"prompt_eval_duration", s.prompt_eval_duration}};
        // Counts one token per piece unless set: the six default pieces give 6, which over the
        // default 100'000'000 ns makes 60 tokens per second.
        last["eval_count"] = s.eval_count.value_or(static_cast<uint32_t>(s.pieces.size()));
        // An unset duration leaves the key out altogether instead of sending null.
        if (s.eval_duration) last["eval_duration"] = *s.eval_duration;
        lines.push_back(last);
    }
    // Each JSON line becomes one piece of the reply, so a stall_after set on the result counts
    // lines.
    return Reply::lines(lines);
}

// The counts and durations are constants and do not follow the length of the text.
Reply ollama_chat_reply(const std::string& model, const std::string& text) {
    return Reply::json({{"model", model},
                        {"created_at", kCreatedAt},
                        {"message", {{"role", "assistant"}, {"content", text}}},
                        {"done_reason", "stop"},
                        {"done", true},
                        {"total_duration", 200'000'000},
                        {"prompt_eval_count", 12},
                        {"prompt_eval_duration", 40'000'000},
                        {"eval_count", 1},
                        {"eval_duration", 100'000'000}});
}

// prompt_eval_count is the number of vectors, not of tokens; an empty list gives "embeddings": []
// and 0.
Reply ollama_embed_reply(const std::string& model, const std::vector<std::vector<float>>& vectors) {
    return Reply::json({{"model", model},
                        {"embeddings", vectors},
                        {"total_duration", 20'000'000},
                        {"load_duration", 1'000'000},
                        {"prompt_eval_count", vectors.size()}});
}

Reply ollama_error(int status, const std::string& message) { return Reply::json({{"error", message}}, status); }

OllamaStandIn::OllamaStandIn() {
    route("GET", "/", [](const Request&) { return Reply::text("Ollama is running"); });
    route("GET", kOllamaTagsPath, [this](const Request&) { return tags(); });
    route("POST", kOllamaPullPath, [this](const Request& r) { return pull(r); });
    route("POST", kOllamaEmbedPath, [this](const Request& r) { return embed(r); });
    route("POST", kOllamaChatPath, [this](const Request& r) { return chat(r); });
    // Has to come last: requests can reach the handlers as soon as the server runs.
    start();
}

// Replaces the whole list, including models that a pull has added.
void OllamaStandIn::set_models(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(models_mu_);
    models_ = std::move(names);
}

std::vector<std::string> OllamaStandIn::models() const {
    std::lock_guard<std::mutex> lock(models_mu_);
    return models_;
}

// Affects chats that copy the pieces after this call; a reply already being sent keeps its own
// copy.
void OllamaStandIn::set_reply(std::vector<std::string> pieces) {
    std::lock_guard<std::mutex> lock(models_mu_);
    pieces_ = std::move(pieces);
}

// dim_ is atomic, so embed reads it without models_mu_.
void OllamaStandIn::set_embedding_dim(size_t dim) { dim_ = dim; }

// Both sides get the default tag, so "m" matches "m:latest" in either direction but not "m:v1".
bool OllamaStandIn::has_model(const std::string& name) const {
    std::lock_guard<std::mutex> lock(models_mu_);
    return std::any_of(models_.begin(), models_.end(),
                       [&](const std::string& m) { return with_tag(m) == with_tag(name); });
}

Reply OllamaStandIn::tags() {
    // Starts as an array so that an empty list is sent as [] and not as null.
    json models = json::array();
    // The local `models` hides the member function, hence this->. The call returns a copy, so the
    // lock is not held while the entries are built.
    for (const auto& name : this->models()) {
        // Cuts at the first ':' or '-': "nomic-embed-text:latest" gives "nomic", and a name with
        // neither is used whole.
        std::string family = name.substr(0, name.find_first_of(":-"));
        models.push_back({{"name", name},
                          {"model", name},
                          {"modified_at", "2025-01-01T00:00:00Z"},
                          {"size", 274302450},
                          {"digest", sha256_hex(name)},
                          {"details",
                           {{"parent_model", ""},
                            {"format", "gguf"},
                            {"family", family},
                            {"families", json::array({family})},
                            {"parameter_size", "137M"},
                            {"quantization_level", "F16"}}}});
    }
    return Reply::json({{"models", std::move(models)}});
}

Reply OllamaStandIn::pull(const Request& request) {
    // With exceptions off, a body that is not JSON yields a discarded value, which is_object()
    // rejects below.
    json body = json::parse(request.body, nullptr, false);
    // "model" wins over "name". A value that is not a string makes value() throw, which answer()
    // turns into a 500.
    std::string model = body.is_object() ? body.value("model", body.value("name", "")) : "";
    if (model.empty()) return ollama_error(400, "model is required");
    // has_model() locks models_mu_ itself, and the mutex is not recursive, so the lock is taken
    // only after it returns.
    if (!has_model(model)) {
        std::lock_guard<std::mutex> lock(models_mu_);
        models_.push_back(with_tag(model));
    }
    // `body` is an object by now, since anything else left `model` empty and returned above.
    if (!body.value("stream", true)) return Reply::json({{"status", "success"}});
    // substr(7, 12) below skips the seven characters of "sha256:" and shows the first 12 hex
    // digits.
    std::string digest = "sha256:" + sha256_hex(model);
    return Reply::lines(
        {{{"status", "pulling manifest"}},
         {{"status", "pulling " + digest.substr(7, 12)}, {"digest", digest}, {"total", 1000}, {"completed", 1000}},
         {{"status", "verifying sha256 digest"}},
         {{"status", "writing manifest"}},
         {{"status", "success"}}});
}

Reply OllamaStandIn::embed(const Request& request) {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return ollama_error(400, "invalid request body");
    std::string model = body.value("model", "");
    // The model is checked before the input, so an unknown model with a bad input gets 404, not
    // 400.
    if (!has_model(model)) return Reply::json(not_found(model), 404);
    std::vector<std::string> texts;
    try {
        // A missing "input" becomes null, which input_texts() refuses, so it ends as a 400. An
        // empty array passes and gives no vectors.
        texts = input_texts(body.value("input", json()));
    } catch (const std::invalid_argument& e) {
        return ollama_error(400, e.what());
    }
    std::vector<std::vector<float>> vectors;
    for (const auto& t : texts) vectors.push_back(text_vector(t, dim_));
    return ollama_embed_reply(model, vectors);
}

Reply OllamaStandIn::chat(const Request& request) {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return ollama_error(400, "invalid request body");
    std::string model = body.value("model", "");
    if (!has_model(model)) return Reply::json(not_found(model), 404);
    OllamaStream s;
    s.model = model;
    {
        std::lock_guard<std::mutex> lock(models_mu_);
        s.pieces = pieces_;
    }
    // OllamaStream's defaults supply the rest, so the stream ends with the final line and its
    // statistics.
    if (body.value("stream", true)) return ollama_chat_stream(s);
    std::string text;
    for (const auto& p : s.pieces) text += p;
    return ollama_chat_reply(model, text);
}

}  // namespace quor_test::peers
