#include "coach/coach.hpp"

#include <algorithm>
#include <mutex>

#include "workspaces/data_root.hpp"

namespace quor_lib::coach {

namespace {

constexpr const char* kFile = "coach.json";

// Serialises every read-modify-write of the file within the process.
std::mutex& file_mutex() {
    static std::mutex mu;
    return mu;
}

CoachState read_record(const json::Value& v) { return read(v); }

CoachState load_unlocked(const fs::path& root) {
    return workspaces::read_record_file<CoachState>(root / kFile, read_record).value;
}

// A file there that cannot be read is set aside first ("coach.corrupt", ...).
Status save_unlocked(const fs::path& root, const CoachState& state) {
    return workspaces::replace_record_file(root / kFile, read_record, json::dump_pretty(to_json(state)), "quor_lib");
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

CoachState load(const fs::path& root) {
    std::lock_guard<std::mutex> g(file_mutex());
    return load_unlocked(root);
}

Status save(const fs::path& root, const CoachState& state) {
    std::lock_guard<std::mutex> g(file_mutex());
    return save_unlocked(root, state);
}

Result<CoachState> mark_seen(const fs::path& root, const std::string& id) {
    std::lock_guard<std::mutex> g(file_mutex());
    CoachState s = load_unlocked(root);
    if (std::find(s.seen.begin(), s.seen.end(), id) != s.seen.end()) return s;
    s.seen.push_back(id);
    // std::string compares as unsigned bytes: the first differing byte decides.
    std::stable_sort(s.seen.begin(), s.seen.end());
    QUOR_TRY_STATUS(save_unlocked(root, s));
    return s;
}

Result<CoachState> reset(const fs::path& root) {
    CoachState fresh;
    QUOR_TRY_STATUS(save(root, fresh));
    return fresh;
}

}  // namespace quor_lib::coach
