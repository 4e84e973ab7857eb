#include "chat/fit.hpp"

#include <algorithm>
#include <string>

#include "chat/engine.hpp"
#include "common/text.hpp"
#include "net/answer.hpp"
#include "net/http.hpp"

namespace quor_lib::chat {

namespace {

namespace rr = ragstore::retrieve;

constexpr long kCountTimeoutMs = 10'000;
constexpr std::uint32_t kMostReplyRoom = 2048;
constexpr int kRounds = 4;
// Tokens a chat template adds around one message (its role and markers), for the estimates.
constexpr double kMessageTokens = 8;

// What the engine's answers may reach, beyond the text sent: the rendered prompt is the
// messages with the template's markers; the token list holds at most one token per byte sent,
// each at most a few digits and a comma.
constexpr std::size_t kAnswerBase = 1u << 20;
constexpr std::size_t kAnswerPerByteSent = 8;

// POSTs a JSON body to the engine and answers the JSON it answers; null when the request fails
// (a Stop ends one that waits), the status is not 2xx or the answer is not JSON; an error when the
// answer is out of bounds.
Result<json::Json> post(std::uint16_t port, const char* path, const json::Json& body, const ops::CancelToken& cancel) {
    net::Request req;
    req.cancel = cancel.get();  // a Stop ends a call that waits
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json::dump_compact(body);
    req.timeout_ms = kCountTimeoutMs;
    req.connect_timeout_ms = kCountTimeoutMs;
    const net::Peer peer{"the engine", path};
    const std::size_t cap = kAnswerBase + kAnswerPerByteSent * req.body.size();
    auto got = net::fetch_answer(req, peer, cap);
    if (!got) {
        const std::string why = got.error().payload_text();
        if (why == net::answer_too_large(peer, cap).payload_text()) return QuorError::chat(why);
        return json::Json(nullptr);
    }
    if (got->head.status < 200 || got->head.status > 299) return json::Json(nullptr);
    if (Status deep = net::check_depth(got->body, peer); !deep.ok())
        return QuorError::chat(deep.error().payload_text());
    auto parsed = net::parse_answer(got->body, peer);
    if (!parsed) return json::Json(nullptr);
    return std::move(parsed).value();
}

std::size_t bytes_of(const std::vector<PromptMessage>& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) n += m.content.size();
    return n;
}

std::optional<std::string> excerpt_message(const std::optional<rr::RetrievedContext>& ex) {
    if (!ex || text::trim(ex->context).empty()) return std::nullopt;
    return ex->context;
}

FittedPrompt prompt_of(const workspaces::Workspace* w, std::optional<rr::RetrievedContext> ex, const Conversation& c,
                       std::size_t first) {
    FittedPrompt out;
    if (!excerpt_message(ex)) ex.reset();
    out.messages = build_prompt(w, excerpt_message(ex), c, first);
    out.excerpts = std::move(ex);
    out.first_turn = first;
    return out;
}

}  // namespace

CountTokens engine_token_counter(std::uint16_t port, ops::CancelToken cancel) {
    using Count = std::optional<std::uint32_t>;
    return [port, cancel](const std::vector<PromptMessage>& messages) -> Result<Count> {
        if (ops::is_cancelled(cancel)) return Count{};
        json::Json template_body = json::Json::object();
        template_body["messages"] = messages_json(messages);
        QUOR_TRY(json::Json rendered, post(port, "/apply-template", template_body, cancel));
        if (ops::is_cancelled(cancel) || !rendered.is_object() || !rendered.contains("prompt") ||
            !rendered["prompt"].is_string()) {
            return Count{};
        }
        json::Json tokenize_body = json::Json::object();
        tokenize_body["content"] = std::move(rendered["prompt"]);
        tokenize_body["add_special"] = true;
        QUOR_TRY(json::Json tokens, post(port, "/tokenize", tokenize_body, cancel));
        if (!tokens.is_object() || !tokens.contains("tokens") || !tokens["tokens"].is_array()) return Count{};
        return Count{static_cast<std::uint32_t>(tokens["tokens"].size())};
    };
}

std::uint32_t reply_room(std::uint32_t context) { return std::min(context / 4, kMostReplyRoom); }

FittedPrompt whole_prompt(const workspaces::Workspace* w, const std::optional<rr::RetrievedContext>& retrieved,
                          const Conversation& c) {
    return prompt_of(w, retrieved, c, 0);
}

Result<FittedPrompt> fit_prompt(const workspaces::Workspace* w, const std::optional<rr::RetrievedContext>& retrieved,
                                const Conversation& c, std::uint32_t context, const CountTokens& count,
                                const ops::CancelToken& cancel) {
    FittedPrompt out = whole_prompt(w, retrieved, c);
    const double room = context - reply_room(context);
    if (ops::is_cancelled(cancel)) return out;
    QUOR_TRY(std::optional<std::uint32_t> n, count(out.messages));
    if (!n || *n <= room || c.messages.empty()) return out;

    // Each part is sized by the tokens per byte of the whole prompt.
    const double per_byte = *n / static_cast<double>(std::max<std::size_t>(1, bytes_of(out.messages)));
    auto tokens = [&](std::size_t bytes) { return static_cast<double>(bytes) * per_byte + kMessageTokens; };
    const std::size_t newest = c.messages.size() - 1;
    const std::size_t fixed_bytes = instruction_text(w).value_or("").size() + c.messages[newest].content.size();
    const std::size_t preamble_bytes = excerpt_text("").size();

    double target = room;
    for (int round = 0; round < kRounds; ++round) {
        double left = target - tokens(fixed_bytes) - (instruction_text(w) ? kMessageTokens : 0);
        std::size_t first = newest;
        auto take_turns = [&](double limit) {
            while (first > 0 && tokens(c.messages[first - 1].content.size()) <= limit) {
                limit -= tokens(c.messages[first - 1].content.size());
                left -= tokens(c.messages[first - 1].content.size());
                --first;
            }
        };
        take_turns(left / 3);
        std::optional<rr::RetrievedContext> ex;
        if (retrieved && left - tokens(preamble_bytes) > 0) {
            ex =
                rr::assemble(retrieved->excerpts, static_cast<std::size_t>((left - tokens(preamble_bytes)) / per_byte));
            if (excerpt_message(ex)) left -= tokens(preamble_bytes + ex->context.size());
        }
        take_turns(left);
        // A conversation sent from its middle starts with one of the person's turns.
        while (first < newest && c.messages[first].role.kind != RoleKind::User) ++first;
        FittedPrompt next = prompt_of(w, std::move(ex), c, first);
        // Only the instruction and the newest turn: nothing is left to drop.
        const bool smallest = next.first_turn == newest && !next.excerpts;
        const bool same =
            next.first_turn == out.first_turn && excerpt_message(next.excerpts) == excerpt_message(out.excerpts);
        out = std::move(next);
        if (!same) {
            // A Stop ends the fitting before the next call to the engine.
            if (ops::is_cancelled(cancel)) return out;
            QUOR_TRY(n, count(out.messages));
            if (!n || *n <= room) return out;
        }
        // Counted too long (now, or as the same prompt before): it cannot shrink any further.
        if (smallest) return out;
        // The estimate missed (the parts differ in density): aim lower by as much, and a little more.
        target *= room / *n * 0.95;
    }
    return out;
}

}  // namespace quor_lib::chat
