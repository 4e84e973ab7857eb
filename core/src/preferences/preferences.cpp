/*
 * Converts the preferences between JSON and the struct and keeps them through one shared
 * RecordFile. Both accepted JSON forms, array and object, end in read_field, which is driven by
 * field position. Data from the file passes through read_stored, which corrects just the accent.
 * set runs normalised before saving, whereas save hands the record on as given.
 */
#include "preferences/preferences.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "workspaces/data_root.hpp"

namespace quor_lib::preferences {

namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 4> kAccents{"rose", "violet", "indigo", "orchid"};
constexpr std::array<const char*, 3> kTiers{"vector", "graph", "auto"};
constexpr std::size_t kFields = 7;

template <std::size_t N>
bool one_of(const std::array<const char*, N>& words, const std::string& s) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return s == w; });
}

// Field k of the record, in declared order.
void read_field(Preferences& p, std::size_t k, const json::Value& v) {
    // A new field needs a case here, its key at the same position in kKeys, a larger kFields and
    // an entry in to_json.
    switch (k) {
        case 0: p.schema = v.as<std::uint32_t>(); break;
        case 1: p.accent = v.as_string(); break;
        case 2: p.rag_auto_index = v.as_bool(); break;
        case 3: p.rag_k = v.as<std::uint8_t>(); break;
        case 4: p.rag_ctx_budget = v.as_f64(); break;
        case 5: p.rag_tier_default = v.as_string(); break;
        case 6: p.force_cpu_runtime = v.as_bool(); break;
        default: break;
    }
}

constexpr std::array<const char*, kFields> kKeys{"schema",       "accent",         "ragAutoIndex",   "ragK",
                                                 "ragCtxBudget", "ragTierDefault", "forceCpuRuntime"};

// The record as stored, an unknown accent read as the default one.
Preferences read_stored(const json::Value& v) {
    // Numbers and the tier are left as stored: a ragK of 200 loads as 200, and becomes 32 when set
    // stores the record.
    Preferences p = read(v);
    if (!is_known_accent(p.accent)) p.accent = accent_default();
    return p;
}

std::string file_text(const Preferences& p) { return json::dump_pretty(to_json(p)); }

// "preferences.json"; a file there that cannot be read is set aside first
// ("preferences.corrupt", ...).
workspaces::RecordFile<Preferences>& file() {
    // Built on first use and shared by load, save and set_accent, so they all go through the same
    // object.
    static workspaces::RecordFile<Preferences> f("preferences.json", read_stored, file_text, "quor_lib",
                                                 workspaces::kMaxSettingsFileBytes);
    return f;
}

}  // namespace

std::string accent_default() { return "violet"; }
std::string rag_tier_default_default() { return "auto"; }
bool is_known_accent(const std::string& accent) { return one_of(kAccents, accent); }

Preferences read(const json::Value& v) {
    Preferences p;
    p.accent = accent_default();
    p.rag_tier_default = rag_tier_default_default();
    if (v.raw().is_array()) {
        auto items = v.as_array();
        if (items.size() > kFields) {
            v.fail("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
        }
        // A short array is accepted: [1, "rose"] fills schema and accent and leaves the other five
        // at their defaults.
        for (std::size_t k = 0; k < items.size(); ++k) read_field(p, k, items[k]);
        return p;
    }
    json::Object o = v.as_object("struct Preferences");
    for (std::size_t k = 0; k < kFields; ++k) {
        if (auto field = o.get(kKeys[k])) read_field(p, k, *field);
    }
    return p;
}

json::Json to_json(const Preferences& p) {
    return json::Json{{"schema", p.schema},
                      {"accent", p.accent},
                      {"ragAutoIndex", p.rag_auto_index},
                      {"ragK", p.rag_k},
                      {"ragCtxBudget", p.rag_ctx_budget},
                      {"ragTierDefault", p.rag_tier_default},
                      {"forceCpuRuntime", p.force_cpu_runtime}};
}

Preferences normalised(Preferences p) {
    if (!is_known_accent(p.accent)) p.accent = accent_default();
    // 0 becomes 1 and 200 becomes 32.
    p.rag_k = std::clamp<std::uint8_t>(p.rag_k, 1, 32);
    // NaN cannot come from JSON, but keep it out of the file all the same.
    if (!(p.rag_ctx_budget >= 0.05)) p.rag_ctx_budget = 0.05;
    // NaN fails the >= test above and is already 0.05 here; 0.9 becomes 0.5.
    if (p.rag_ctx_budget > 0.5) p.rag_ctx_budget = 0.5;
    if (!one_of(kTiers, p.rag_tier_default)) p.rag_tier_default = rag_tier_default_default();
    return p;
}

Preferences load(const fs::path& root) { return file().load(root); }

Status save(const fs::path& root, const Preferences& prefs) { return file().save(root, prefs); }

Result<Preferences> set_accent(const fs::path& root, const std::string& accent) {
    return file().update(root, [&](Preferences& p) -> Result<bool> {
        // Tested before p is touched, so an unknown accent leaves the loaded record as it was.
        if (!is_known_accent(accent)) return false;
        // The other fields go back as they were read: load corrects only the accent.
        p.accent = accent;
        return true;
    });
}

// Answers the adjusted record, not the one passed in, so the caller sees any clamped value; a
// failed save answers its error instead.
Result<Preferences> set(const fs::path& root, Preferences prefs) {
    Preferences p = normalised(std::move(prefs));
    QUOR_TRY_STATUS(save(root, p));
    return p;
}

}  // namespace quor_lib::preferences
