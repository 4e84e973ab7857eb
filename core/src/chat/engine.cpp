#include "chat/engine.hpp"

namespace quor_lib::chat {

namespace {
QuorError unavailable() { return QuorError::chat("chat is not available yet"); }
}  // namespace

// Generation is not built yet.
Result<std::string> send(const AppHandle&, runtime::Llm&, ops::Ops&, const std::string&,
                         const std::optional<std::string>&, const std::string&) {
    return unavailable();
}

Result<std::string> regenerate(const AppHandle&, runtime::Llm&, ops::Ops&, const std::string&, const std::string&) {
    return unavailable();
}

Result<std::string> edit_and_resend(const AppHandle&, runtime::Llm&, ops::Ops&, const std::string&, const std::string&,
                                    std::uint64_t, const std::string&) {
    return unavailable();
}

}  // namespace quor_lib::chat
