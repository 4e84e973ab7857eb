/*
 * Gives the command layer callable entry points for services that do not exist yet. Most functions
 * ignore their arguments and return one shared form of error, whose kind matches the area, so
 * callers take their ordinary failure path. The few that do real work are the JSON conversions,
 * the digest check and the fork count. Functions whose return type cannot carry an error return an
 * empty list or do nothing.
 */
#include "lib/neighbours.hpp"

#include <limits>

#include "common/ids.hpp"

namespace quor_lib {
namespace {
// Makes, for example, "chat is not available yet". The `what` text starts the message, so it must
// read as a singular subject.
QuorError unavailable(error::ErrorKind kind, const char* what) {
    return QuorError::of_kind(kind, std::string(what) + " is not available yet");
}
constexpr auto kHardware = error::ErrorKind::Hardware;
constexpr auto kCatalog = error::ErrorKind::Catalog;
constexpr auto kDownload = error::ErrorKind::Download;
constexpr auto kRuntime = error::ErrorKind::Runtime;
constexpr auto kChat = error::ErrorKind::Chat;
constexpr auto kWorkspace = error::ErrorKind::Workspace;
}  // namespace

namespace hardware {
HardwareReport read_report(const json::Value& v) {
    // Called for its check alone; the result is dropped. No field is examined, so a missing or
    // unknown one goes unnoticed here.
    v.as_object("struct HardwareReport");
    return HardwareReport{v.raw()};
}
// Hands back the stored JSON unchanged, so a report that was read in goes out with the same
// content.
json::Json to_json(const HardwareReport& report) { return report.raw; }
Result<HardwareReport> detect() { return unavailable(kHardware, "hardware detection"); }
// An empty list is no error, so a caller cannot tell a machine without a GPU from one that was not
// probed.
std::vector<GpuInfo> detect_gpus() { return {}; }
void telemetry_loop(AppHandle) {}
}  // namespace hardware

namespace models {
Result<json::Json> catalog() { return unavailable(kCatalog, "the model catalog"); }
namespace recommend {
Result<json::Json> recommend_models(const hardware::HardwareReport&) {
    return unavailable(kCatalog, "model recommendation");
}
}  // namespace recommend
}  // namespace models

namespace downloads {
json::Json to_json(const std::vector<LibraryModel>& models) {
    // Starting from an explicit array makes an empty list serialise as [] and not null. Only `raw`
    // is written out, so a change to a model's other fields does not show in the output unless
    // `raw` is changed too.
    json::Json arr = json::Json::array();
    for (const auto& m : models) arr.push_back(m.raw);
    return arr;
}
Result<std::vector<LibraryModel>> list_library(const AppHandle&) { return unavailable(kDownload, "the model library"); }
Status start(const AppHandle&, const std::string&, const std::string&) {
    return unavailable(kDownload, "model download");
}
// A malformed digest and a well-formed one both end in an error, but with different texts, and
// nothing is deleted in either case.
Result<std::vector<LibraryModel>> delete_model(const AppHandle&, const std::string& sha256) {
    // The digest is checked before anything is looked up, and echoed as passed.
    if (!ids::is_sha256_text(sha256)) return QuorError::download("invalid sha256: " + sha256);
    return unavailable(kDownload, "the model library");
}
namespace ollama {
Result<ImportSummary> import(const AppHandle&) { return unavailable(kDownload, "Ollama import"); }
}  // namespace ollama
}  // namespace downloads

namespace runtime {
// Fails before touching the engine state, so a caller that needs a running model must stop at this
// error.
Status ensure(const AppHandle&, Llm&, const std::string&, const std::string&) {
    return unavailable(kRuntime, "the inference engine");
}
}  // namespace runtime

namespace chat {
// Returns before using the engine or the operations state, so this call itself begins no operation
// that would need ending. The two functions below behave alike.
Result<std::string> send(const AppHandle&, runtime::Llm&, ops::Ops&, const std::string&,
                         const std::optional<std::string>&, const std::string&) {
    return unavailable(kChat, "chat");
}
Result<std::string> regenerate(const AppHandle&, runtime::Llm&, ops::Ops&, const std::string&, const std::string&) {
    return unavailable(kChat, "chat");
}
Result<std::string> edit_and_resend(const AppHandle&, runtime::Llm&, ops::Ops&, const std::string&, const std::string&,
                                    std::uint64_t, const std::string&) {
    return unavailable(kChat, "chat");
}
Result<json::Json> search(const AppHandle&, const std::string&, const std::string&) {
    return unavailable(kChat, "conversation search");
}
Result<json::Json> list(const AppHandle&, const std::string&) { return unavailable(kChat, "the conversation store"); }
Result<json::Json> get(const AppHandle&, const std::string&, const std::string&) {
    return unavailable(kChat, "the conversation store");
}
// The trailing underscore, here and on export_, is needed because both plain words are C++
// keywords.
Result<json::Json> delete_(const AppHandle&, const std::string&, const std::string&) {
    return unavailable(kChat, "the conversation store");
}
Result<json::Json> rename(const AppHandle&, const std::string&, const std::string&, const std::string&) {
    return unavailable(kChat, "the conversation store");
}
Status export_(const AppHandle&, const std::string&, const std::string&, const std::string&, const std::string&) {
    return unavailable(kChat, "the conversation store");
}
Result<std::string> fork(const AppHandle&, const std::string&, const std::string&, std::uint64_t) {
    return unavailable(kChat, "the conversation store");
}
// `upto` is a zero-based index that is itself included, so 0 gives 1 message and 4 gives 5. This
// works although fork itself only returns an error.
std::uint64_t fork_message_count(std::uint64_t upto) {
    return upto == std::numeric_limits<std::uint64_t>::max() ? upto : upto + 1;
}
}  // namespace chat

namespace ragstore::files {
Result<std::string> add(const AppHandle&, const std::string&) { return unavailable(kWorkspace, "the document store"); }
Result<json::Json> list(const AppHandle&) { return unavailable(kWorkspace, "the document store"); }
Result<json::Json> remove(const AppHandle&, const std::string&) {
    return unavailable(kWorkspace, "the document store");
}
Status reveal(const AppHandle&, const std::string&) { return unavailable(kWorkspace, "the document store"); }
}  // namespace ragstore::files

namespace ragstore::index {
// No connection ever comes from here, so a caller that opens one first stops at this error and
// does not reach file_health or set_tier_override.
Result<IndexConnection> connect_index(const AppHandle&) { return unavailable(kWorkspace, "the document index"); }
Result<json::Json> file_health(IndexConnection&, const std::string&) {
    return unavailable(kWorkspace, "the document index");
}
// The tier is not stored anywhere; the error tells the caller that the choice was not taken.
Status set_tier_override(const AppHandle&, IndexConnection&, const std::string&, TierChoice) {
    return unavailable(kWorkspace, "the document index");
}
Status run_index(const AppHandle&, const std::string&) { return unavailable(kWorkspace, "document indexing"); }
Status reindex(const AppHandle&, const std::string&) { return unavailable(kWorkspace, "document indexing"); }
Status upgrade_to_graph(const AppHandle&, const std::string&) { return unavailable(kWorkspace, "document indexing"); }
// Has no way to report failure, so it does nothing and lets its caller carry on.
void check_index(const AppHandle&) {}
}  // namespace ragstore::index

namespace benchmark {
// The kind is Chat, the same kind that the join-failure table gives to "run_benchmark".
Result<BenchResult> run(const AppHandle&, runtime::Llm&, ops::Ops&, const std::string&, const std::string&) {
    return unavailable(kChat, "the speed benchmark");
}
}  // namespace benchmark

}  // namespace quor_lib
