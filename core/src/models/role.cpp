/*
 * Maps each role to its text and back by searching one table in both directions, so a role that is
 * written reads back as the same role.
 */
#include "models/role.hpp"

#include <array>
#include <string>

namespace quor_lib::models {

namespace {
constexpr std::array<std::pair<Role, const char*>, 4> kRoles{{
    {Role::General, "general"},
    {Role::Coding, "coding"},
    {Role::Reasoning, "reasoning"},
    {Role::Embedding, "embedding"},
}};
}  // namespace

const char* role_text(Role role) {
    for (const auto& [r, text] : kRoles) {
        if (r == role) return text;
    }
    // Reached only by a value that has no row in the table.
    return "general";
}

std::optional<Role> role_from_text(std::string_view text) {
    for (const auto& [r, t] : kRoles) {
        if (text == t) return r;
    }
    return std::nullopt;
}

json::Json to_json(Role role) { return role_text(role); }

Role read_role(const json::Value& v) {
    if (!v.raw().is_string()) v.invalid_type("enum Role");
    const auto& text = v.raw().get_ref<const std::string&>();
    if (auto r = role_from_text(text)) return *r;
    // This list is written by hand: a new table row must be added here too.
    v.fail("unknown variant `" + text + "`, expected one of `general`, `coding`, `reasoning`, `embedding`");
}

}  // namespace quor_lib::models
