#include "chat/stream.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/text.hpp"
#include "downloads/library.hpp"
#include "net/http.hpp"
#include "net/settings.hpp"

namespace quor_lib::chat {
namespace {

using Clock = std::chrono::steady_clock;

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
        pending_.append(bytes);
        std::size_t from = 0;
        for (std::size_t nl; (nl = pending_.find('\n', scanned_)) != std::string::npos; from = scanned_ = nl + 1) {
            step_ = line(std::string_view(pending_).substr(from, nl - from));
            if (step_ != Step::Next) return false;
        }
        pending_.erase(0, from);
        scanned_ = pending_.size();
        if (pending_.size() > kMaxStreamLine) {
            failure_ = fmt::format("the engine sent a line longer than {} bytes", kMaxStreamLine);
            step_ = Step::Failed;
            return false;
        }
        return true;
    }

    // The body ended: the last line may lack its line feed.
    void finish() {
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
        if (ops::is_cancelled(cancel_)) return Step::Cancelled;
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
        auto chunk = parse_oai_chunk(l);
        if (!chunk) return Step::Next;
        if (!chunk->choices.empty()) {
            const auto& content = chunk->choices.front().delta.content;
            if (content && !content->empty()) piece(*content);
        }
        Rates& r = ex_.rates;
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
        if (chunk->message && chunk->message->content && !chunk->message->content->empty())
            piece(*chunk->message->content);
        if (!chunk->done) return Step::Next;
        ex_.rates = ollama_rates(*chunk);
        return Step::End;
    }

    void piece(const std::string& content) {
        if (!ex_.ttft_ms) ex_.ttft_ms = whole_ms(Clock::now() - start_);
        if (on_piece_) on_piece_(content);
    }

    const bool ollama_;
    const Clock::time_point start_;
    const PieceFn& on_piece_;
    const ops::CancelToken& cancel_;
    std::string pending_;
    std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
    Step step_ = Step::Next;
    std::string failure_;
    Exchange ex_;
};

// A generation rate from the wall clock when the engine gave counts without one.
void fallback_rate(Exchange& ex, Clock::time_point start) {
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

    const Clock::time_point start = Clock::now();
    Reader reader(ollama, start, on_piece, cancel);
    std::optional<int> refused;  // a status outside 2xx
    bool head_seen = false;
    auto sent = net::stream(
        req,
        [&](const net::ResponseHead& head) {
            head_seen = true;
            if (head.status >= 200 && head.status <= 299) return true;
            refused = head.status;
            return false;
        },
        [&](std::string_view bytes) { return reader.feed(bytes); });

    if (!sent.ok()) {
        const char* context = head_seen ? "stream read failed" : "request failed";
        return QuorError::chat(fmt::format("{}: {}", context, sent.error().payload_text()));
    }
    if (refused) return QuorError::chat("engine returned HTTP " + net::status_text(*refused));
    if (sent->end == net::End::Complete) reader.finish();

    Exchange& ex = reader.exchange();
    switch (reader.step()) {
        case Step::Failed: return QuorError::chat("stream read failed: " + reader.failure());
        case Step::Cancelled: ex.cancelled = true; break;
        case Step::Next:
        case Step::End: ex.cancelled = sent->end == net::End::Cancelled; break;
    }
    // Ollama's counts come only with its final line.
    if (ollama && reader.step() != Step::End) ex.rates = Rates{};
    fallback_rate(ex, start);
    return ex;
}

Result<Exchange> stream_completion(const AppHandle& app, runtime::Llm& llm, const std::filesystem::path& root,
                                   const std::string& model_sha, const std::vector<PromptMessage>& messages,
                                   std::uint32_t max_tokens, const PieceFn& on_piece, const ops::CancelToken& cancel) {
    QUOR_TRY(std::string name, library_display_name(root, model_sha));
    // A reply stopped while its excerpts were looked up loads no model.
    if (ops::is_cancelled(cancel)) {
        Exchange stopped;
        stopped.cancelled = true;
        return stopped;
    }
    QUOR_TRY_STATUS(runtime::ensure(app, llm, root, model_sha, name));
    return stream_held(llm, name, messages, max_tokens, on_piece, cancel);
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
    s.cancelled = false;
    return s;
}

Result<GenStats> stream_engine(const AppHandle& app, runtime::Llm& llm, const std::filesystem::path& root,
                               const std::string& model_sha, const std::string& prompt, std::uint32_t max_tokens) {
    const bool gpu_before = engine_gpu_active(llm);
    std::vector<PromptMessage> messages{{{RoleKind::User, {}}, prompt}};
    QUOR_TRY(Exchange ex,
             stream_completion(app, llm, root, model_sha, messages, max_tokens, PieceFn{}, ops::CancelToken{}));
    return gen_stats(ex, gpu_before || engine_gpu_active(llm));
}

}  // namespace quor_lib::chat
