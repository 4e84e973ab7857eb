/*
 * Keeps the table of long-running jobs and publishes it to the page. begin() adds an entry and a
 * fresh cancel token, the worker reports through progress() and detail(), and done(), failed() or
 * cancelled() ends the run. Entries and tokens sit in two maps under the same id, each with its
 * own mutex. Methods that change an entry release their lock before calling emit(), because emit()
 * takes ops_mu_ again through snapshot() and the mutex is not recursive.
 */
#include "ops/ops.hpp"

#include <algorithm>

#include "common/time.hpp"

namespace quor_lib::ops {

const char* kind_text(OpKind kind) {
    switch (kind) {
        case OpKind::Download: return "download";
        case OpKind::EngineFetch: return "engineFetch";
        case OpKind::Engine: return "engine";
        case OpKind::Generation: return "generation";
        case OpKind::Import: return "import";
        case OpKind::Index: return "index";
        case OpKind::Mcp: return "mcp";
        case OpKind::Benchmark: return "benchmark";
    }
    // Reached only by a value outside the enum. Leaving out a default case lets compiler warnings
    // point at a kind added without a text.
    return "download";
}

const char* state_text(OpState state) {
    switch (state) {
        case OpState::Running: return "running";
        case OpState::Failed: return "failed";
        case OpState::Cancelled: return "cancelled";
    }
    return "running";
}

json::Json to_json(const OpRetry& retry) {
    json::Json j = json::Json::object();
    j["kind"] = "download";
    j["entry_id"] = retry.entry_id;
    j["quant"] = retry.quant;
    return j;
}

json::Json to_json(const Operation& op) {
    json::Json j = json::Json::object();
    j["id"] = op.id;
    j["kind"] = kind_text(op.kind);
    j["state"] = state_text(op.state);
    j["label"] = op.label;
    j["detail"] = op.detail;
    j["progressCurrent"] = json::opt(op.progress_current);
    j["progressTotal"] = json::opt(op.progress_total);
    j["resourceNote"] = json::opt(op.resource_note);
    j["startedAt"] = op.started_at;
    j["error"] = json::opt(op.error);
    j["cancellable"] = op.cancellable;
    // Both arms must have one type, so the null is written as a Json.
    j["retry"] = op.retry ? to_json(*op.retry) : json::Json(nullptr);
    return j;
}

json::Json to_json(const std::vector<Operation>& ops) {
    json::Json arr = json::Json::array();
    for (const auto& op : ops) arr.push_back(to_json(op));
    return arr;
}

void sort_for_display(std::vector<Operation>& ops) {
    std::stable_sort(ops.begin(), ops.end(), [](const Operation& a, const Operation& b) {
        bool ar = a.state == OpState::Running;
        bool br = b.state == OpState::Running;
        // The state outranks the time: a running job from 10:00 stays above a failed one from
        // 10:05. Two jobs with equal state and time keep the order they came in.
        if (ar != br) return ar;
        // std::string compares as unsigned bytes; a prefix counts as smaller.
        return a.started_at > b.started_at;
    });
}

std::optional<CancelToken> Ops::begin(const AppHandle& app, const std::string& id, OpKind kind,
                                      const std::string& label, bool cancellable, std::optional<OpRetry> retry) {
    {
        // The test and the insert share one lock, so of two threads starting the same id only one
        // gets a token.
        std::lock_guard<std::mutex> g(ops_mu_);
        auto it = ops_.find(id);
        if (it != ops_.end() && it->second.state == OpState::Running) return std::nullopt;
        Operation op;
        op.id = id;
        op.kind = kind;
        op.state = OpState::Running;
        op.label = label;
        op.started_at = time::now_rfc3339();
        op.cancellable = cancellable;
        op.retry = std::move(retry);
        // Replaces an ended entry as a whole, so its old error, progress and detail do not show up
        // in the new run.
        ops_[id] = std::move(op);
    }
    // Each run gets its own flag; a cancel set on an earlier run of the same id cannot reach this
    // one.
    auto token = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard<std::mutex> g(tokens_mu_);
        tokens_[id] = token;
    }
    emit(app);
    return token;
}

void Ops::progress(const AppHandle& app, const std::string& id, std::uint64_t current, std::uint64_t total,
                   const std::string& detail) {
    {
        std::lock_guard<std::mutex> g(ops_mu_);
        auto it = ops_.find(id);
        // An unknown id, such as one already finished with done(), changes nothing and sends no
        // event.
        if (it == ops_.end()) return;
        it->second.progress_current = current;
        it->second.progress_total = total;
        if (!detail.empty()) it->second.detail = detail;
    }
    emit(app);
}

void Ops::detail(const AppHandle& app, const std::string& id, const std::string& detail) {
    {
        std::lock_guard<std::mutex> g(ops_mu_);
        auto it = ops_.find(id);
        if (it == ops_.end()) return;
        it->second.detail = detail;
    }
    emit(app);
}

void Ops::drop_token(const std::string& id) {
    // Declared before the guard, so it is destroyed after it: locals go in reverse order.
    CancelToken dropped;  // released after the lock
    std::lock_guard<std::mutex> g(tokens_mu_);
    auto it = tokens_.find(id);
    if (it != tokens_.end()) {
        dropped = std::move(it->second);
        tokens_.erase(it);
    }
}

// Success leaves no entry behind, unlike failed() and cancelled(), whose entries stay until
// dismiss() or a new begin() with that id.
void Ops::done(const AppHandle& app, const std::string& id) {
    {
        std::lock_guard<std::mutex> g(ops_mu_);
        ops_.erase(id);
    }
    drop_token(id);
    emit(app);
}

// Sends no event itself; its callers do that once the token is gone too.
void Ops::end_as(const std::string& id, OpState state, const std::optional<std::string>& error) {
    std::lock_guard<std::mutex> g(ops_mu_);
    auto it = ops_.find(id);
    if (it == ops_.end()) return;
    it->second.state = state;
    it->second.cancellable = false;
    // A cancelled run passes no error, so the field stays as it was.
    if (error) it->second.error = error;
}

void Ops::failed(const AppHandle& app, const std::string& id, const std::string& error) {
    end_as(id, OpState::Failed, error);
    // From here on cancel() answers false for this id.
    drop_token(id);
    emit(app);
}

void Ops::cancelled(const AppHandle& app, const std::string& id) {
    end_as(id, OpState::Cancelled, std::nullopt);
    drop_token(id);
    emit(app);
}

void Ops::dismiss(const AppHandle& app, const std::string& id) {
    bool removed = false;
    {
        std::lock_guard<std::mutex> g(ops_mu_);
        auto it = ops_.find(id);
        // An absent id counts as removed, so a token left under it is dropped as well. A running
        // job keeps its entry and token, though the event is still sent.
        if (it == ops_.end() || it->second.state != OpState::Running) {
            if (it != ops_.end()) ops_.erase(it);
            removed = true;
        }
    }
    if (removed) drop_token(id);
    emit(app);
}

// Only raises the flag. The entry stays Running until the run is ended through one of the other
// calls.
bool Ops::cancel(const std::string& id) {
    std::lock_guard<std::mutex> g(tokens_mu_);
    auto it = tokens_.find(id);
    if (it == tokens_.end()) return false;
    // Relaxed order is enough, since the flag announces no other data.
    it->second->store(true, std::memory_order_relaxed);
    return true;
}

std::optional<OpKind> Ops::kind_of(const std::string& id) const {
    std::lock_guard<std::mutex> g(ops_mu_);
    auto it = ops_.find(id);
    if (it == ops_.end()) return std::nullopt;
    return it->second.kind;
}

// The empty answer has two meanings: no such operation, or one that was registered without a
// retry.
std::optional<OpRetry> Ops::retry_of(const std::string& id) const {
    std::lock_guard<std::mutex> g(ops_mu_);
    auto it = ops_.find(id);
    if (it == ops_.end()) return std::nullopt;
    return it->second.retry;
}

// Copies under the lock and sorts after releasing it, so workers reporting progress wait only for
// the copy.
std::vector<Operation> Ops::snapshot() const {
    std::vector<Operation> copies;
    {
        std::lock_guard<std::mutex> g(ops_mu_);
        copies.reserve(ops_.size());
        for (const auto& [id, op] : ops_) copies.push_back(op);
    }
    sort_for_display(copies);
    return copies;
}

void Ops::emit(const AppHandle& app) const {
    // A failure to deliver is ignored: the registry has changed either way.
    app.emit("ops://changed", to_json(snapshot()));
}

}  // namespace quor_lib::ops
