/*
 * Answers the conversation commands with a fixed Chat error, ignoring the arguments and touching
 * no file. Only the fork count is really computed.
 */
#include "chat/conversations.hpp"

#include <limits>

namespace quor_lib::chat {

namespace {
QuorError unavailable() { return QuorError::chat("the conversation store is not available yet"); }
}  // namespace

// Turns the index of the last message to copy into a count: index 0 gives 1 and index 4 gives 5.
// The largest value is returned unchanged, since adding 1 would wrap to 0 and copy nothing.
std::uint64_t fork_message_count(std::uint64_t upto) {
    return upto == std::numeric_limits<std::uint64_t>::max() ? upto : upto + 1;
}

// The conversation files are not built yet.
Result<json::Json> list(const AppHandle&, const std::string&) { return unavailable(); }
Result<json::Json> get(const AppHandle&, const std::string&, const std::string&) { return unavailable(); }
Result<json::Json> delete_(const AppHandle&, const std::string&, const std::string&) { return unavailable(); }
Result<json::Json> rename(const AppHandle&, const std::string&, const std::string&, const std::string&) {
    return unavailable();
}
Status export_(const AppHandle&, const std::string&, const std::string&, const std::string&, const std::string&) {
    return unavailable();
}
Result<std::string> fork(const AppHandle&, const std::string&, const std::string&, std::uint64_t) {
    return unavailable();
}
// Has its own text, so a caller can tell a search refusal from a store refusal.
Result<json::Json> search(const AppHandle&, const std::string&, const std::string&) {
    return QuorError::chat("conversation search is not available yet");
}

}  // namespace quor_lib::chat
