// The walkthrough state: which guided walkthroughs the user has seen, kept in "coach.json" in
// the data root. Ids are the page's own words; any text is stored byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "error/error.hpp"
#include "shell/app.hpp"

namespace quor_lib::coach {

struct CoachState {
    std::uint32_t schema = 1;
    std::vector<std::string> seen;

    bool operator==(const CoachState&) const = default;
};

json::Json to_json(const CoachState& s);
// Throws json::DecodeError ("struct CoachState").
CoachState read(const json::Value& v);

// The stored state, or the default one when the file is missing or unusable. Never writes.
Result<CoachState> load(const AppHandle& app);
Status save(const AppHandle& app, const CoachState& state);
// Adds the id (keeping the list in byte order); an id already seen writes nothing.
Result<CoachState> mark_seen(const AppHandle& app, const std::string& id);
// Stores and answers the default state.
Result<CoachState> reset(const AppHandle& app);

}  // namespace quor_lib::coach
