#include "chat/fit.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "chat/engine.hpp"
#include "common/text.hpp"
#include "net/http.hpp"

namespace quor_lib::chat {

namespace {

namespace rr = ragstore::retrieve;

constexpr long kCountTimeoutMs = 10'000;
constexpr std::uint32_t kMostReplyRoom = 2048;
constexpr int kRounds = 4;
// Tokens a chat template adds around one message (its role and markers), for the estimates.
constexpr double kMessageTokens = 8;

// POSTs a JSON body to the engine and answers the JSON it answers, or null.
nlohmann::json post(std::uint16_t port, const char* path, const nlohmann::json& body, const ops::CancelToken& cancel) {
    net::Request req;
    req.cancel = cancel.get();  // a Stop ends a call that waits
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.timeout_ms = kCountTimeoutMs;
    req.connect_timeout_ms = kCountTimeoutMs;
    auto got = net::fetch(req, 64u << 20);
    if (!got || got->head.status < 200 || got->head.status > 299) return nullptr;
    return nlohmann::json::parse(got->body, nullptr, false);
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
    return [port, cancel](const std::vector<PromptMessage>& messages) -> std::optional<std::uint32_t> {
        if (ops::is_cancelled(cancel)) return std::nullopt;
        nlohmann::json list = nlohmann::json::parse(json::dump_compact(messages_json(messages)), nullptr, false);
        nlohmann::json rendered = post(port, "/apply-template", {{"messages", list}}, cancel);
        if (ops::is_cancelled(cancel) || !rendered.is_object() || !rendered.contains("prompt") ||
            !rendered["prompt"].is_string()) {
            return std::nullopt;
        }
        nlohmann::json tokens =
            post(port, "/tokenize", {{"content", rendered["prompt"]}, {"add_special", true}}, cancel);
        if (!tokens.is_object() || !tokens.contains("tokens") || !tokens["tokens"].is_array()) return std::nullopt;
        return static_cast<std::uint32_t>(tokens["tokens"].size());
    };
}

std::uint32_t reply_room(std::uint32_t context) { return std::min(context / 4, kMostReplyRoom); }

FittedPrompt whole_prompt(const workspaces::Workspace* w, const std::optional<rr::RetrievedContext>& retrieved,
                          const Conversation& c) {
    return prompt_of(w, retrieved, c, 0);
}

FittedPrompt fit_prompt(const workspaces::Workspace* w, const std::optional<rr::RetrievedContext>& retrieved,
                        const Conversation& c, std::uint32_t context, const CountTokens& count,
                        const ops::CancelToken& cancel) {
    FittedPrompt out = whole_prompt(w, retrieved, c);
    const double room = context - reply_room(context);
    if (ops::is_cancelled(cancel)) return out;
    std::optional<std::uint32_t> n = count(out.messages);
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
            n = count(out.messages);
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
