/*
 * Runs one chat completion against the held engine and measures it. stream_completion readies the
 * engine and passes control to stream_held, which posts the request and feeds the body to a
 * Reader; the Reader cuts it into lines, parses each in the engine's own format, hands on the text
 * and fills an Exchange. A status outside 2xx diverts the body into a separate buffer used only to
 * word the error. The Reader's last step, together with how the transport ended, then decides
 * between an error, a cancelled exchange and a finished one. stream_engine reduces the Exchange to
 * statistics.
 */
#include "chat/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "downloads/library.hpp"
#include "net/answer.hpp"
#include "net/http.hpp"
#include "net/settings.hpp"

namespace quor_lib::chat {
namespace {

using Clock = std::chrono::steady_clock;

// The cast drops fractions, so 1.9 ms counts as 1. A negative span gives 0 instead of wrapping to
// a huge unsigned number.
std::uint64_t whole_ms(Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// What a line of the stream asks of the reader.
enum class Step { Next, End, Cancelled, Failed };

// Reads one streamed reply line by line and keeps what it measured.
class Reader {
public:
    Reader(bool ollama, Clock::time_point start, const PieceFn& on_piece, const ops::CancelToken& cancel)
        : ollama_(ollama), start_(start), on_piece_(on_piece), cancel_(cancel) {}

    // Takes the next bytes of the body; false once a line ended the stream. Only the new bytes
    // are searched for a line feed, so a long line costs its length once; a line that grows past
    // kMaxStreamLine fails the stream (what came before it has been handed on).
    bool feed(std::string_view bytes) {
        // pending_ carries an unfinished line from one call to the next. After "ab", the bytes
        // "c\nde" are searched from offset 2, the line feed is found at 3, "abc" is read, and "de"
        // stays with scanned_ at 2.
        pending_.append(bytes);
        std::size_t from = 0;
        for (std::size_t nl; (nl = pending_.find('\n', scanned_)) != std::string::npos; from = scanned_ = nl + 1) {
            // The line is a view into pending_, so the buffer must not change until line()
            // returns. Erasing once after the loop also moves the remainder a single time, however
            // many lines arrived.
            step_ = line(std::string_view(pending_).substr(from, nl - from));
            if (step_ != Step::Next) return false;
        }
        pending_.erase(0, from);
        scanned_ = pending_.size();
        // Tested after the complete lines are gone, so many short lines arriving together do not
        // count towards the limit.
        if (pending_.size() > kMaxStreamLine) {
            failure_ = fmt::format("the engine sent a line longer than {} bytes", kMaxStreamLine);
            step_ = Step::Failed;
            return false;
        }
        return true;
    }

    // The body ended: the last line may lack its line feed.
    void finish() {
        // Only a stream still at Next has a line left to read; after End, Cancelled or Failed the
        // leftover bytes are ignored. A closing "data: [DONE]" without its line feed is still
        // recognised here.
        if (step_ == Step::Next && !pending_.empty()) {
            step_ = line(pending_);
            pending_.clear();
        }
    }

    Step step() const { return step_; }
    const std::string& failure() const { return failure_; }
    Exchange& exchange() { return ex_; }

private:
    Step line(std::string_view raw) {
        // Asked before every line, so once the flag is seen no further text is handed on, even if
        // more lines are already buffered.
        if (ops::is_cancelled(cancel_)) return Step::Cancelled;
        // Checked on the whole line and not on arriving bytes, because a network read may split a
        // multi-byte character in two.
        if (!text::is_valid_utf8(raw)) {
            failure_ = "the engine sent a line that is not valid UTF-8";
            return Step::Failed;
        }
        std::string trimmed = text::trim(raw);
        if (trimmed.empty()) return Step::Next;
        return ollama_ ? ollama_line(trimmed) : oai_line(trimmed);
    }

    Step oai_line(std::string_view l) {
        if (l.substr(0, 6) == "data: ") l.remove_prefix(6);
        if (l == "[DONE]") return Step::End;
        // Lines that are not a chunk, such as other fields of an event, are skipped without ending
        // the stream.
        auto chunk = parse_oai_chunk(l);
        if (!chunk) return Step::Next;
        // A chunk may have no choices and still bring counts, as the closing usage chunk does, so
        // an empty list must not end the work here.
        if (!chunk->choices.empty()) {
            const auto& content = chunk->choices.front().delta.content;
            if (content && !content->empty()) piece(*content);
        }
        Rates& r = ex_.rates;
        // Timings overwrite all four values, so the latest chunk wins. Usage only fills counts
        // still at zero: with prompt_n 12 from timings, a later prompt_tokens of 15 changes
        // nothing. Usage brings no rates, which leaves the generation rate to fallback_rate.
        if (chunk->timings) {
            r.prompt_n = chunk->timings->prompt_n;
            r.predicted_n = chunk->timings->predicted_n;
            r.prompt_per_second = chunk->timings->prompt_per_second;
            r.predicted_per_second = chunk->timings->predicted_per_second;
        } else if (chunk->usage) {
            if (r.prompt_n == 0) r.prompt_n = chunk->usage->prompt_tokens;
            if (r.predicted_n == 0) r.predicted_n = chunk->usage->completion_tokens;
        }
        return Step::Next;
    }

    Step ollama_line(std::string_view l) {
        auto chunk = parse_ollama_chunk(l);
        if (!chunk) return Step::Next;
        // Handed on before done is looked at, so text in the final line is not lost.
        if (chunk->message && chunk->message->content && !chunk->message->content->empty())
            piece(*chunk->message->content);
        if (!chunk->done) return Step::Next;
        ex_.rates = ollama_rates(*chunk);
        return Step::End;
    }

    void piece(const std::string& content) {
        // Set once, and before the callback runs, so the time the receiver takes is not measured.
        if (!ex_.ttft_ms) ex_.ttft_ms = whole_ms(Clock::now() - start_);
        if (on_piece_) on_piece_(content);
    }

    const bool ollama_;
    const Clock::time_point start_;
    // Held by reference, like the cancel token: both must outlive the Reader. In stream_held they
    // are parameters, which last for the whole call.
    const PieceFn& on_piece_;
    const ops::CancelToken& cancel_;
    std::string pending_;
    std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
    Step step_ = Step::Next;
    std::string failure_;
    Exchange ex_;
};

// The longest part of a refusal's body that is read.
constexpr std::size_t kMaxRefusalBody = 64u << 10;

// llama-server's refusal of a prompt longer than the context of a slot, as a sentence naming
// both numbers: {"error": {"type": "exceed_context_size_error", "n_prompt_tokens": N, "n_ctx": M}}.
std::optional<std::string> context_overflow(const std::string& body) {
    auto parsed = net::parse_answer(body, net::Peer{"the engine", "/v1/chat/completions"});
    if (!parsed) return std::nullopt;
    const json::Json& j = *parsed;
    // Each test guards the next: a key may be read from the constant object only once it is known
    // to be there.
    if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return std::nullopt;
    const auto& e = j["error"];
    // A missing key, a string or a fraction gives none, and the caller then falls back to the
    // plain HTTP status message.
    auto number = [&](const char* key) -> std::optional<std::int64_t> {
        if (!e.contains(key) || !e[key].is_number_integer()) return std::nullopt;
        return e[key].get<std::int64_t>();
    };
    if (!e.contains("type") || e["type"] != "exceed_context_size_error") return std::nullopt;
    auto asked = number("n_prompt_tokens");
    auto served = number("n_ctx");
    if (!asked || !served) return std::nullopt;
    return too_long_text(static_cast<std::uint64_t>(*asked), static_cast<std::uint64_t>(*served));
}

// A generation rate from the wall clock when the engine gave counts without one.
void fallback_rate(Exchange& ex, Clock::time_point start) {
    // Divides the tokens by the time after the first piece: 50 tokens, 3000 ms in all and 500 ms
    // to the first piece give 50 / 2.5 = 20 per second. Without a first piece the whole time
    // counts. When no time is left the rate stays 0, which avoids a division by zero.
    Rates& r = ex.rates;
    if (r.predicted_per_second != 0 || r.predicted_n == 0) return;
    std::uint64_t elapsed = whole_ms(Clock::now() - start);
    std::uint64_t ttft = ex.ttft_ms.value_or(0);
    std::uint64_t generating = elapsed > ttft ? elapsed - ttft : 0;
    if (generating > 0) r.predicted_per_second = r.predicted_n / (static_cast<double>(generating) / 1000.0);
}

}  // namespace

std::string engine_chat_url(runtime::Llm& llm) {
    auto held = llm.held();
    if (!held || held->backend == runtime::Backend::Ollama) return net::ollama_base() + "/api/chat";
    return fmt::format("http://127.0.0.1:{}/v1/chat/completions", held->port.value_or(8080));
}

Result<std::string> library_display_name(const std::filesystem::path& root, const std::string& model_sha) {
    QUOR_TRY(auto found, downloads::find_model(root, model_sha));
    if (!found) return QuorError::chat("model not in library");
    return found->display_name;
}

Result<Exchange> stream_held(runtime::Llm& llm, const std::string& model_name,
                             const std::vector<PromptMessage>& messages, std::uint32_t max_tokens,
                             const PieceFn& on_piece, const ops::CancelToken& cancel) {
    const std::string url = engine_chat_url(llm);
    const bool ollama = engine_is_ollama(llm);

    net::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = request_body(ollama, model_name, messages, max_tokens);
    req.buffer_size = 8192;
    req.cancel = cancel.get();  // polled while the engine is silent, too

    // Taken before the request is sent, so the time to the first piece includes connecting and the
    // engine's work on the prompt.
    const Clock::time_point start = Clock::now();
    Reader reader(ollama, start, on_piece, cancel);
    std::optional<int> refused;  // a status outside 2xx
    std::string refusal;         // the start of its body
    bool head_seen = false;
    auto sent = net::stream(
        req,
        [&](const net::ResponseHead& head) {
            head_seen = true;
            // The refusal is only noted and the transfer goes on, because the body may hold the
            // token numbers for the error sentence.
            if (head.status < 200 || head.status > 299) refused = head.status;
            return true;
        },
        [&](std::string_view bytes) {
            if (!refused) return reader.feed(bytes);
            // Takes only what still fits: with 65,000 bytes held and 1,000 arriving, 536 are added
            // and the stream is stopped at 65,536. The min keeps the unsigned subtraction from
            // wrapping.
            refusal.append(bytes.substr(0, kMaxRefusalBody - std::min(kMaxRefusalBody, refusal.size())));
            return refusal.size() < kMaxRefusalBody;
        });

    // Looked at before the transport's result, so a refusal is reported by its status even if
    // reading its body was cut short or failed.
    if (refused) {
        if (auto too_long = context_overflow(refusal)) return QuorError::chat(*too_long);
        return QuorError::chat("engine returned HTTP " + net::status_text(*refused));
    }
    Exchange& ex = reader.exchange();
    if (!sent.ok()) {
        if (!head_seen) return QuorError::chat("request failed: " + sent.error().payload_text());
        // The engine's stream broke off: what came before stays handed on and measured.
        ex.broken = "stream read failed: " + sent.error().payload_text();
    } else {
        // Only a body that ended by itself can have a whole last line without a line feed; after a
        // cancellation the remainder may be half a line.
        if (sent->end == net::End::Complete) reader.finish();
        switch (reader.step()) {
            case Step::Failed: return QuorError::chat("stream read failed: " + reader.failure());
            case Step::Cancelled: ex.cancelled = true; break;
            case Step::Next:
            // The transport can notice the cancel flag while no line arrives. The reader then
            // still stands at Next, so the answer comes from how the transfer ended.
            case Step::End: ex.cancelled = sent->end == net::End::Cancelled; break;
        }
    }
    // Ollama's counts come only with its final line.
    if (ollama && reader.step() != Step::End) ex.rates = Rates{};
    // Must follow the reset above: with the counts at zero it adds no rate to an Ollama reply that
    // was cut short.
    fallback_rate(ex, start);
    return ex;
}

namespace {

// "11,710": digits in groups of three, as the page writes its counts.
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    // Works from the right, so the positions still to come do not shift: "1234567" becomes
    // "1234,567", then "1,234,567". Up to three digits stay as they are.
    for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, 1, ',');
    return digits;
}

}  // namespace

std::string too_long_text(std::uint64_t asked, std::uint64_t served) {
    return fmt::format(
        "this turn needs {} tokens but the model reads at most {}: shorten your message, attach fewer documents, "
        "start a shorter conversation, or choose a model with a longer context",
        grouped(asked), grouped(served));
}

Result<std::optional<std::string>> ready_engine(const AppHandle& app, runtime::Llm& llm,
                                                const std::filesystem::path& root, const std::string& model_sha,
                                                const ops::CancelToken& cancel) {
    // The lookup comes before the cancel test, so an unknown model is an error even when the reply
    // is already cancelled.
    QUOR_TRY(std::string name, library_display_name(root, model_sha));
    // A reply stopped while its excerpts were looked up loads no model.
    if (ops::is_cancelled(cancel)) return std::optional<std::string>();
    QUOR_TRY_STATUS(runtime::ensure(app, llm, root, model_sha, name));
    return std::optional<std::string>(std::move(name));
}

Result<Exchange> stream_completion(const AppHandle& app, runtime::Llm& llm, const std::filesystem::path& root,
                                   const std::string& model_sha, const std::vector<PromptMessage>& messages,
                                   std::uint32_t max_tokens, const PieceFn& on_piece, const ops::CancelToken& cancel) {
    QUOR_TRY(std::optional<std::string> name, ready_engine(app, llm, root, model_sha, cancel));
    // No name means cancelled here; a model that is not in the library has already returned as an
    // error.
    if (!name) {
        Exchange stopped;
        stopped.cancelled = true;
        return stopped;
    }
    return stream_held(llm, *name, messages, max_tokens, on_piece, cancel);
}

GenStats gen_stats(const Exchange& ex, bool gpu_active) {
    GenStats s;
    s.ttft_ms = ex.ttft_ms.value_or(0);
    s.prompt_n = ex.rates.prompt_n;
    s.predicted_n = ex.rates.predicted_n;
    s.prompt_per_second = ex.rates.prompt_per_second;
    s.predicted_per_second = ex.rates.predicted_per_second;
    s.context_used = ex.rates.prompt_n + ex.rates.predicted_n;
    s.gpu_active = gpu_active;
    // Not taken from ex.cancelled: stream_engine passes an empty token, so its replies have no
    // flag to be cancelled by.
    s.cancelled = false;
    return s;
}

Result<GenStats> stream_engine(const AppHandle& app, runtime::Llm& llm, const std::filesystem::path& root,
                               const std::string& model_sha, const std::string& prompt, std::uint32_t max_tokens) {
    // Read before the completion as well as after it, because readying the model may change which
    // engine is held.
    const bool gpu_before = engine_gpu_active(llm);
    std::vector<PromptMessage> messages{{{RoleKind::User, {}}, prompt}};
    QUOR_TRY(Exchange ex,
             stream_completion(app, llm, root, model_sha, messages, max_tokens, PieceFn{}, ops::CancelToken{}));
    // gen_stats does not carry the broken text, so it has to become an error before the
    // conversion.
    if (ex.broken) return QuorError::chat(*ex.broken);
    return gen_stats(ex, gpu_before || engine_gpu_active(llm));
}

}  // namespace quor_lib::chat
