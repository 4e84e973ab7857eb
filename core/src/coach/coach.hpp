// The walkthrough state: which guided walkthroughs the user has seen, kept in "coach.json" in
// the data root. Ids are the page's own words; any text is stored byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"

namespace quor_lib::coach {

namespace fs = std::filesystem;

struct CoachState {
    std::uint32_t schema = 1;
    std::vector<std::string> seen;

    bool operator==(const CoachState&) const = default;
};

json::Json to_json(const CoachState& s);
// Throws json::DecodeError ("struct CoachState").
CoachState read(const json::Value& v);

// Every function below takes the data root, works on "coach.json" in it and is serialised with
// the others within the process. A save first sets an unusable file aside ("coach.corrupt", or
// the next free "coach.corrupt.{n}") so that it is not lost.

// The stored state, or the default one when the file is missing or unusable. Never writes;
// never fails.
CoachState load(const fs::path& root);
Status save(const fs::path& root, const CoachState& state);
// Adds the id (keeping the list in byte order); an id already seen writes nothing.
Result<CoachState> mark_seen(const fs::path& root, const std::string& id);
// Stores and answers the default state.
Result<CoachState> reset(const fs::path& root);

}  // namespace quor_lib::coach
