// The role of a model: what kind of work it suits.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace quor_lib::models {

enum class Role { General, Coding, Reasoning, Embedding };

// "general", "coding", "reasoning", "embedding".
const char* role_text(Role role);
std::optional<Role> role_from_text(std::string_view text);

json::Json to_json(Role role);
// Reads one of the four texts; anything else fails with
// "unknown variant `x`, expected one of `general`, `coding`, `reasoning`, `embedding`".
Role read_role(const json::Value& v);

}  // namespace quor_lib::models
