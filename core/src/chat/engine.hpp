// The chat engine: a user message (new, regenerated or edited) answered by the held engine,
// streamed to the page as "chat://delta" and "chat://done" and saved in its conversation. Each
// call runs on a blocking-pool worker and generates under the operation "gen:{conversation}".
// Not built yet: every call answers that chat is not available.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "ops/ops.hpp"
#include "runtime/llm.hpp"
#include "shell/app.hpp"

namespace quor_lib::chat {

// Appends the message to the conversation (a new one when no id is given) and generates the
// reply; answers the conversation's id.
Result<std::string> send(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& workspace_id,
                         const std::optional<std::string>& conversation_id, const std::string& message);
// Drops the trailing replies and generates the last one again; answers the conversation's id.
Result<std::string> regenerate(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops, const std::string& workspace_id,
                               const std::string& conversation_id);
// Replaces one of the user's messages, drops every later one and generates the reply; answers
// the conversation's id.
Result<std::string> edit_and_resend(const AppHandle& app, runtime::Llm& llm, ops::Ops& ops,
                                    const std::string& workspace_id, const std::string& conversation_id,
                                    std::uint64_t message_index, const std::string& content);

}  // namespace quor_lib::chat
