#include "coach/coach.hpp"

#include <algorithm>
#include <mutex>

#include "platform/fs.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib::coach {

namespace {

// Serialises every read-modify-write of the file within the process.
std::mutex& file_mutex() {
    static std::mutex mu;
    return mu;
}

Result<CoachState> load_unlocked(const AppHandle& app) {
    QUOR_TRY(auto root, workspaces::data_root(app));
    auto text = platform::read_file(root / "coach.json");
    if (!text.ok()) return CoachState{};
    auto parsed = json::decode_text(*text, [](const json::Value& v) { return read(v); });
    if (!parsed.ok()) return CoachState{};
    return std::move(parsed).value();
}

Status save_unlocked(const AppHandle& app, const CoachState& state) {
    QUOR_TRY(auto root, workspaces::data_root(app));
    return workspaces::write_json_atomic(root / "coach.json", json::dump_pretty(to_json(state)));
}

}  // namespace

json::Json to_json(const CoachState& s) { return json::Json{{"schema", s.schema}, {"seen", s.seen}}; }

CoachState read(const json::Value& v) {
    json::Object o = v.as_object("struct CoachState");
    CoachState s;
    if (auto schema = o.get("schema")) s.schema = schema->as<std::uint32_t>();
    if (auto seen = o.get("seen")) s.seen = seen->as_string_list();
    return s;
}

Result<CoachState> load(const AppHandle& app) {
    std::lock_guard<std::mutex> g(file_mutex());
    return load_unlocked(app);
}

Status save(const AppHandle& app, const CoachState& state) {
    std::lock_guard<std::mutex> g(file_mutex());
    return save_unlocked(app, state);
}

Result<CoachState> mark_seen(const AppHandle& app, const std::string& id) {
    std::lock_guard<std::mutex> g(file_mutex());
    QUOR_TRY(CoachState s, load_unlocked(app));
    if (std::find(s.seen.begin(), s.seen.end(), id) != s.seen.end()) return s;
    s.seen.push_back(id);
    // std::string compares as unsigned bytes: the first differing byte decides.
    std::stable_sort(s.seen.begin(), s.seen.end());
    QUOR_TRY_STATUS(save_unlocked(app, s));
    return s;
}

Result<CoachState> reset(const AppHandle& app) {
    CoachState fresh;
    QUOR_TRY_STATUS(save(app, fresh));
    return fresh;
}

}  // namespace quor_lib::coach
