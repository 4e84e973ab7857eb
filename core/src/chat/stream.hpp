// The exchange with the held inference engine: one streamed chat completion, read line by line
// from llama-server's server-sent events ("metal") or from Ollama's JSON lines, handed on piece
// by piece and measured (time to first piece, token counts and rates).
//
// Threads: every call blocks its caller (a blocking-pool worker) on the network; any number may
// run at once against one engine. `Llm` is read only through short locks of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/engine_state.hpp"
#include "chat/records.hpp"
#include "common/json.hpp"
#include "error/error.hpp"
#include "ops/ops.hpp"
#include "runtime/llm.hpp"
#include "shell/app.hpp"

namespace quor_lib::chat {

// The longest line of an engine's stream that is read; a longer one fails the reply with
// "stream read failed: the engine sent a line longer than {} bytes".
inline constexpr std::size_t kMaxStreamLine = 16u << 20;

// One message of a prompt: exactly a role and its text.
struct PromptMessage {
    MessageRole role;
    std::string content;
};

// Records of the engines' streams; absent keys take the defaults shown.
struct OaiDelta {
    std::optional<std::string> content;
};
struct OaiChoice {
    OaiDelta delta;
};
struct OaiUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
};
struct LlamaTimings {
    std::uint32_t prompt_n = 0;
    double prompt_per_second = 0;
    std::uint32_t predicted_n = 0;
    double predicted_per_second = 0;
};
struct OaiChunk {
    std::vector<OaiChoice> choices;
    std::optional<LlamaTimings> timings;
    std::optional<OaiUsage> usage;
};
struct OllamaMessage {
    std::optional<std::string> content;
};
struct OllamaChunk {
    std::optional<OllamaMessage> message;
    bool done = false;
    std::optional<std::uint64_t> total_duration;
    std::optional<std::uint32_t> prompt_eval_count;
    std::optional<std::uint64_t> prompt_eval_duration;  // nanoseconds
    std::optional<std::uint32_t> eval_count;
    std::optional<std::uint64_t> eval_duration;  // nanoseconds
};

// One line of a stream as its record; none when the line is not that record (not JSON, a wrong
// type, a key given twice).
std::optional<OaiChunk> parse_oai_chunk(std::string_view line);
std::optional<OllamaChunk> parse_ollama_chunk(std::string_view line);

// Token counts and rates (tokens per second) of one reply.
struct Rates {
    std::uint32_t prompt_n = 0;
    std::uint32_t predicted_n = 0;
    double prompt_per_second = 0;
    double predicted_per_second = 0;
};

// Counts and rates of Ollama's final line: a rate is 0 unless its count and a non-zero duration
// are both given.
Rates ollama_rates(const OllamaChunk& chunk);

// What one exchange measured.
struct Exchange {
    std::optional<std::uint64_t> ttft_ms;  // start of the request to the first non-empty piece
    Rates rates;
    bool cancelled = false;  // the cancel flag ended the stream
    // The engine's stream broke off after it had begun (the connection closed or failed before
    // the reply's end, as when the engine stops): "stream read failed: {cause}". What came
    // before was handed on and is measured above.
    std::optional<std::string> broken;
};

// Receives each non-empty piece of the reply, in arrival order, on the caller's thread.
using PieceFn = std::function<void(const std::string&)>;

// Where the held engine takes chat requests: Ollama's "/api/chat" when nothing or Ollama is
// held, else "http://127.0.0.1:{port}/v1/chat/completions" (8080 without a port).
std::string engine_chat_url(runtime::Llm& llm);

// The messages as the engines take them: [{"content": …, "role": …}, …].
json::Json messages_json(const std::vector<PromptMessage>& messages);

// The request body for the backend, compact, keys sorted bytewise. `model_name` goes only into
// Ollama's body.
std::string request_body(bool ollama, const std::string& model_name, const std::vector<PromptMessage>& messages,
                         std::uint32_t max_tokens);

// The display name of the installed model with this SHA-256; Chat "model not in library" when
// none has it; the library's own error when it cannot be listed.
Result<std::string> library_display_name(const std::filesystem::path& root, const std::string& model_sha);

// "this turn needs {asked} tokens but the model reads at most {served}: …", the sentence for a
// prompt longer than the engine's context.
std::string too_long_text(std::uint64_t asked, std::uint64_t served);

// The model's library name once the engine is ready for it (runtime::ensure); none, with
// nothing started or loaded, when `cancel` (may be null) is set already. Chat "model not in
// library"; the library's and the engine's errors.
Result<std::optional<std::string>> ready_engine(const AppHandle& app, runtime::Llm& llm,
                                                const std::filesystem::path& root, const std::string& model_sha,
                                                const ops::CancelToken& cancel);

// Readies the engine for the model (runtime::ensure) and streams one completion of at most
// `max_tokens` tokens. `on_piece` may be empty. `cancel` may be null; when it is set the stream
// ends within about 100 ms, also while the engine sends nothing, as cancelled with what was
// measured so far. Set before the engine is readied, it ends the completion at once, cancelled
// and empty, without starting or loading anything. Pieces handed on before an error stay handed on.
// A stream that breaks off after it began is no error here: the exchange says so (`broken`). A
// refusal of a prompt too long for the engine's context is Chat too_long_text; any other status
// outside 2xx, Chat "engine returned HTTP {status}". `root` is the data root whose library holds
// the model.
Result<Exchange> stream_completion(const AppHandle& app, runtime::Llm& llm, const std::filesystem::path& root,
                                   const std::string& model_sha, const std::vector<PromptMessage>& messages,
                                   std::uint32_t max_tokens, const PieceFn& on_piece, const ops::CancelToken& cancel);

// The streaming part of stream_completion against whatever engine is held now, without
// readying one: `model_name` is what Ollama is asked for.
Result<Exchange> stream_held(runtime::Llm& llm, const std::string& model_name,
                             const std::vector<PromptMessage>& messages, std::uint32_t max_tokens,
                             const PieceFn& on_piece, const ops::CancelToken& cancel);

// One user prompt through stream_completion, without pieces or cancellation (a broken stream
// fails with its text): the reply's statistics ("cancelled" false; "gpuActive" true when an engine with the flag was
// held before or after the call).
Result<GenStats> stream_engine(const AppHandle& app, runtime::Llm& llm, const std::filesystem::path& root,
                               const std::string& model_sha, const std::string& prompt, std::uint32_t max_tokens);

// stream_engine's statistics from an exchange and the GPU flag.
GenStats gen_stats(const Exchange& exchange, bool gpu_active);

}  // namespace quor_lib::chat
