// STAND-IN (shell branch only): the embedded front end's interface, until the real asset
// table arrives from the front-end work. Delete with assets_standin.cpp at merge.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor_lib::shell {

struct ServedAsset {
    std::string bytes;
    std::string content_type;
    std::optional<std::string> csp;
};

std::optional<ServedAsset> serve_asset(std::string_view request_path);
std::string content_security_policy();

}  // namespace quor_lib::shell
