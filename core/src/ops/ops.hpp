// The operations registry: the in-memory list of long-running jobs that the page's drawer
// shows. One running operation per id, a cancel token per run, and the whole sorted list sent
// as "ops://changed" after every change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "shell/app.hpp"

namespace quor_lib::ops {

enum class OpKind { Download, EngineFetch, Engine, Generation, Import, Index, Mcp, Benchmark };
enum class OpState { Running, Failed, Cancelled };

// "download", "engineFetch", "engine", "generation", "import", "index", "mcp", "benchmark".
const char* kind_text(OpKind kind);
// "running", "failed", "cancelled".
const char* state_text(OpState state);

// How a failed download is started again; the only kind of retry there is.
struct OpRetry {
    std::string entry_id;
    std::string quant;
    bool operator==(const OpRetry&) const = default;
};

struct Operation {
    std::string id;
    OpKind kind = OpKind::Download;
    OpState state = OpState::Running;
    std::string label;
    std::string detail;
    std::optional<std::uint64_t> progress_current;
    std::optional<std::uint64_t> progress_total;
    std::optional<std::string> resource_note;
    std::string started_at;
    std::optional<std::string> error;
    bool cancellable = false;
    std::optional<OpRetry> retry;
};

json::Json to_json(const OpRetry& retry);
// The twelve keys in their fixed order; absent values written as null.
json::Json to_json(const Operation& op);
json::Json to_json(const std::vector<Operation>& ops);

// Shared by the registry and the worker; only `Ops::cancel` sets it, never back to false.
using CancelToken = std::shared_ptr<std::atomic<bool>>;
inline bool is_cancelled(const CancelToken& token) { return token && token->load(std::memory_order_relaxed); }

// The snapshot order: running before the rest, then the later start first (byte order of
// the RFC 3339 texts). Stable.
void sort_for_display(std::vector<Operation>& ops);

class Ops {
public:
    // Registers a running operation; nothing (and no event) when the id is running already.
    std::optional<CancelToken> begin(const AppHandle& app, const std::string& id, OpKind kind, const std::string& label,
                                     bool cancellable, std::optional<OpRetry> retry);
    // Sets both progress fields, and the detail when the text is not empty.
    void progress(const AppHandle& app, const std::string& id, std::uint64_t current, std::uint64_t total,
                  const std::string& detail);
    void detail(const AppHandle& app, const std::string& id, const std::string& detail);
    void done(const AppHandle& app, const std::string& id);
    void failed(const AppHandle& app, const std::string& id, const std::string& error);
    void cancelled(const AppHandle& app, const std::string& id);
    // Removes an operation that is not running; a running one is left alone.
    void dismiss(const AppHandle& app, const std::string& id);
    // Sets the token of the id; false when there is none. Sends no event.
    bool cancel(const std::string& id);
    std::optional<OpKind> kind_of(const std::string& id) const;
    std::optional<OpRetry> retry_of(const std::string& id) const;
    std::vector<Operation> snapshot() const;

private:
    void emit(const AppHandle& app) const;
    void drop_token(const std::string& id);
    // Marks the stored operation ended; nothing when the id is absent.
    void end_as(const std::string& id, OpState state, const std::optional<std::string>& error);

    // Never held together: every call that needs both takes one after the other.
    mutable std::mutex ops_mu_;
    std::unordered_map<std::string, Operation> ops_;
    mutable std::mutex tokens_mu_;
    std::unordered_map<std::string, CancelToken> tokens_;
};

}  // namespace quor_lib::ops
