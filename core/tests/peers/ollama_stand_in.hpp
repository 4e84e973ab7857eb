// A scripted Ollama service on loopback (Ollama has no package here). Its own behaviour, which
// queue()/set() replace per path:
// - GET "/": "Ollama is running";
// - GET "/api/tags": {"models": [...]} with one entry per name of set_models();
// - POST "/api/pull": adds the model to the list; with "stream": false one {"status":"success"},
//   otherwise NDJSON progress lines ending with {"status":"success"};
// - POST "/api/embed": {"model", "embeddings": one deterministic unit vector of embedding_dim()
//   numbers per input text};
// - POST "/api/chat": with "stream" true or absent, NDJSON lines, one per piece of set_reply()
//   with "done": false, then a final line with "done": true and the counts and durations;
//   with "stream": false one object holding the whole text.
// Like Ollama, embed and chat answer 404 {"error": "model \"{}\" not found, try pulling it first"}
// for a model the list does not hold; a name without a tag means the tag "latest".
// Point QUOR_OLLAMA_BASE at base_url().
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "peers/stand_in.hpp"

namespace quor_test::peers {

inline constexpr const char* kOllamaTagsPath = "/api/tags";
inline constexpr const char* kOllamaPullPath = "/api/pull";
inline constexpr const char* kOllamaEmbedPath = "/api/embed";
inline constexpr const char* kOllamaChatPath = "/api/chat";

// What ollama_chat_stream() sends.
struct OllamaStream {
    std::string model = "stand-in:latest";
    std::vector<std::string> pieces{"Hello", " from", " the", " stand", "-in", "."};
    bool done = true;  // the final line with "done": true and the statistics
    uint32_t prompt_eval_count = 12;
    uint64_t prompt_eval_duration = 40'000'000;  // nanoseconds
    std::optional<uint32_t> eval_count;          // default: the number of pieces
    std::optional<uint64_t> eval_duration = 100'000'000;
};

Reply ollama_chat_stream(const OllamaStream& stream);
// A plain (not streamed) chat answer with this text.
Reply ollama_chat_reply(const std::string& model, const std::string& text);
// An "/api/embed" answer with these vectors.
Reply ollama_embed_reply(const std::string& model, const std::vector<std::vector<float>>& vectors);
// An error answer: {"error": message}.
Reply ollama_error(int status, const std::string& message);

class OllamaStandIn : public StandIn {
public:
    OllamaStandIn();                       // started, with no models
    ~OllamaStandIn() override { stop(); }  // before the members its answers use go

    // The models /api/tags lists, such as "nomic-embed-text:latest".
    void set_models(std::vector<std::string> names);
    std::vector<std::string> models() const;
    // The built-in chat answer's text, in the pieces a stream sends.
    void set_reply(std::vector<std::string> pieces);
    void set_embedding_dim(size_t dim);
    size_t embedding_dim() const { return dim_; }

private:
    Reply tags();
    Reply pull(const Request& request);
    Reply embed(const Request& request);
    Reply chat(const Request& request);
    bool has_model(const std::string& name) const;

    mutable std::mutex models_mu_;
    std::vector<std::string> models_;
    std::vector<std::string> pieces_ = OllamaStream{}.pieces;
    std::atomic<size_t> dim_{768};
};

}  // namespace quor_test::peers
