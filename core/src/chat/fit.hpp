// Fitting a turn's prompt into the context the engine serves. The instruction and the newest
// user turn always go; the excerpts and the earlier turns share what is left once room is kept
// for the reply: the newest earlier turns first, up to a third of it, then the excerpts (cut as
// retrieval cuts them, under a smaller budget), then older turns while they fit. Token counts
// come from the engine itself; the parts are sized from the bytes-per-token of the whole and
// the result is counted again until it fits (a few rounds at most).
//
// Threads: runs on the reply's worker; counting blocks on the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "chat/records.hpp"
#include "chat/stream.hpp"
#include "ops/ops.hpp"
#include "ragstore/retrieve/retrieve.hpp"
#include "workspaces/store.hpp"

namespace quor_lib::chat {

// The tokens the engine reads for a prompt (its chat template applied), or none when it cannot
// tell; an error when its answer was out of bounds.
using CountTokens = std::function<Result<std::optional<std::uint32_t>>(const std::vector<PromptMessage>&)>;

// The llama-server on this loopback port counting: the prompt as its chat template renders it
// ("/apply-template"), then through its tokenizer ("/tokenize"). Each call waits at most 10 s.
// It cannot tell when a request fails or an answer is not the JSON expected; an answer larger
// than a few times the text sent, or nesting deeper than net::kAnswerDepth, fails with a Chat
// error naming the endpoint ("the engine's /tokenize answer nests deeper than 32").
// Once `cancel` is set it makes no further call, ends a call that waits, and answers none.
CountTokens engine_token_counter(std::uint16_t port, ops::CancelToken cancel = {});

// The tokens of a context of `context` tokens kept for the reply: a quarter, at most 2,048.
std::uint32_t reply_room(std::uint32_t context);

// The prompt of a turn as it is sent.
struct FittedPrompt {
    std::vector<PromptMessage> messages;
    // The excerpts the prompt carries (their sources are the reply's); none when it carries none.
    std::optional<ragstore::retrieve::RetrievedContext> excerpts;
    std::size_t first_turn = 0;  // the earliest turn of the conversation sent; those before are left out
};

// The whole prompt (build_prompt): the instruction of `w`, retrieval's excerpts (when given and
// not blank) and every turn of `c`.
FittedPrompt whole_prompt(const workspaces::Workspace* w,
                          const std::optional<ragstore::retrieve::RetrievedContext>& retrieved, const Conversation& c);

// The prompt fitted into `context` tokens less reply_room as above. The whole prompt when it
// fits or when `count` cannot tell; when even the instruction and the newest turn do not fit,
// those alone (the engine then refuses them, and says by how much). A prompt is counted once:
// one that cannot shrink (those two alone) or that comes out as the one counted last is not
// counted again. Once `cancel` is set nothing more is counted and the prompt built so far is
// returned (the caller then sends nothing). A failure of `count` is passed on.
Result<FittedPrompt> fit_prompt(const workspaces::Workspace* w,
                                const std::optional<ragstore::retrieve::RetrievedContext>& retrieved,
                                const Conversation& c, std::uint32_t context, const CountTokens& count,
                                const ops::CancelToken& cancel = {});

}  // namespace quor_lib::chat
