/*
 * Keeps the list of seen ids as a JSON record through one shared RecordFile, which decodes with
 * read and encodes with file_text. load and save hand straight over to it, while mark_seen edits
 * the stored state inside its update, so that reading, changing and writing happen as one
 * operation.
 */
#include "coach/coach.hpp"

#include <algorithm>

#include "workspaces/data_root.hpp"

namespace quor_lib::coach {

namespace {

std::string file_text(const CoachState& s) { return json::dump_pretty(to_json(s)); }

// "coach.json"; a file there that cannot be read is set aside first ("coach.corrupt", ...).
workspaces::RecordFile<CoachState>& file() {
    // Built on the first call, once even when several threads arrive together, and shared by the
    // functions below.
    static workspaces::RecordFile<CoachState> f("coach.json", read, file_text, "quor_lib",
                                                workspaces::kMaxSettingsFileBytes);
    return f;
}

}  // namespace

json::Json to_json(const CoachState& s) { return json::Json{{"schema", s.schema}, {"seen", s.seen}}; }

CoachState read(const json::Value& v) {
    json::Object o = v.as_object("struct CoachState");
    // A field absent from the object keeps its default, so {} reads as schema 1 with nothing seen.
    CoachState s;
    if (auto schema = o.get("schema")) s.schema = schema->as<std::uint32_t>();
    if (auto seen = o.get("seen")) s.seen = seen->as_string_list();
    return s;
}

CoachState load(const fs::path& root) { return file().load(root); }

Status save(const fs::path& root, const CoachState& state) { return file().save(root, state); }

Result<CoachState> mark_seen(const fs::path& root, const std::string& id) {
    return file().update(root, [&](CoachState& s) -> Result<bool> {
        // False tells update that nothing changed, so no write follows.
        if (std::find(s.seen.begin(), s.seen.end(), id) != s.seen.end()) return false;
        s.seen.push_back(id);
        // std::string compares as unsigned bytes: the first differing byte decides.
        std::stable_sort(s.seen.begin(), s.seen.end());
        return true;
    });
}

Result<CoachState> reset(const fs::path& root) {
    CoachState fresh;
    QUOR_TRY_STATUS(save(root, fresh));
    return fresh;
}

}  // namespace quor_lib::coach
