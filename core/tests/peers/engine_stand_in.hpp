// A scripted OpenAI-style engine on loopback, standing in for llama-server where the real one
// will not misbehave on demand (an HTTP 500, a stall, a reply with no usable JSON, vectors of the
// wrong length). Its own behaviour, which queue()/set() replace per path:
// - GET "/health": 200 {"status":"ok"};
// - POST "/v1/chat/completions": with "stream": true, server-sent events shaped like
//   llama-server's (see OaiStream; the usage chunk only when "stream_options":
//   {"include_usage": true}, timings on every piece when "timings_per_token": true); otherwise
//   one "chat.completion" object. The text is set_reply()'s pieces;
// - POST "/v1/embeddings": one deterministic unit vector of embedding_dim() numbers per input
//   text, in "data" in input order.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "peers/stand_in.hpp"

namespace quor_test::peers {

inline constexpr const char* kEngineHealthPath = "/health";
inline constexpr const char* kEngineChatPath = "/v1/chat/completions";
inline constexpr const char* kEngineEmbeddingsPath = "/v1/embeddings";

// What oai_stream() sends, in llama-server's order: a role chunk; one chunk per piece (each with
// "timings" when timings_per_token); a chunk with "finish_reason" (with "timings" unless the usage
// chunk follows); with usage, a chunk with empty "choices", "usage" and "timings"; "[DONE]".
struct OaiStream {
    std::vector<std::string> pieces{"Hello", " from", " the", " stand", "-in", "."};
    std::string finish_reason = "stop";
    bool timings = true;
    bool timings_per_token = false;
    bool usage = true;
    bool done = true;
    uint32_t prompt_tokens = 12;
};

Reply oai_stream(const OaiStream& stream);
// A plain "chat.completion" answer with this text.
Reply oai_completion(const std::string& text, uint32_t prompt_tokens = 12);
// An "/v1/embeddings" answer with these vectors.
Reply oai_embeddings(const std::vector<std::vector<float>>& vectors);
// An error answer shaped like llama-server's: {"error": {"code", "message", "type"}}.
Reply oai_error(int status, const std::string& message);

class EngineStandIn : public StandIn {
public:
    EngineStandIn();                       // started
    ~EngineStandIn() override { stop(); }  // before the members its answers use go

    // The built-in chat answer's text, in the pieces a stream sends.
    void set_reply(std::vector<std::string> pieces);
    void set_embedding_dim(size_t dim);
    size_t embedding_dim() const { return dim_; }

private:
    Reply chat(const Request& request);
    Reply embeddings(const Request& request);

    std::mutex reply_mu_;
    std::vector<std::string> pieces_ = OaiStream{}.pieces;
    std::atomic<size_t> dim_{768};
};

}  // namespace quor_test::peers
