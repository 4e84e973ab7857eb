// The user's preferences: one record in "preferences.json" in the data root, read afresh by
// every call and rewritten whole by every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "error/error.hpp"

namespace quor_lib::preferences {

struct Preferences {
    std::uint32_t schema = 1;
    std::string accent = "violet";
    bool rag_auto_index = true;
    std::uint8_t rag_k = 8;
    double rag_ctx_budget = 0.25;
    std::string rag_tier_default = "auto";
    // The engine and the embedding server start from the CPU runtime even on a machine with a GPU.
    bool force_cpu_runtime = false;

    bool operator==(const Preferences&) const = default;
};

std::string accent_default();
std::string rag_tier_default_default();
// One of "rose", "violet", "indigo", "orchid", compared byte for byte.
bool is_known_accent(const std::string& accent);

// Reads a record from an object (missing keys take defaults, unknown keys are ignored) or an
// array of at most seven values in field order. Throws json::DecodeError; the expected record
// is named "struct Preferences".
Preferences read(const json::Value& v);
json::Json to_json(const Preferences& p);
// The record with every value brought into its range (what set stores).
Preferences normalised(Preferences p);

// Every function below takes the data root, works on "preferences.json" in it and is serialised
// with the others within the process. A save first sets an unusable file aside
// ("preferences.corrupt", or the next free "preferences.corrupt.{n}") so that it is not lost.

// The stored record, or the defaults when the file is missing or unusable; a stored accent
// outside the four reads as "violet". Never writes; never fails.
Preferences load(const std::filesystem::path& root);
Status save(const std::filesystem::path& root, const Preferences& prefs);
// A known accent is stored with the other fields as loaded; an unknown one changes nothing.
Result<Preferences> set_accent(const std::filesystem::path& root, const std::string& accent);
// Normalises and stores the whole record; answers what was stored.
Result<Preferences> set(const std::filesystem::path& root, Preferences prefs);

}  // namespace quor_lib::preferences
