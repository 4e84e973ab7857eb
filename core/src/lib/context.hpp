// The application's built-in configuration, assembled once at start-up.
#pragma once

#include <optional>
#include <string_view>

#include "common/version.hpp"
#include "error/error.hpp"
#include "shell/config.hpp"

namespace quor_lib {

inline constexpr const char* kProductName = "QuOr";

// "major.minor.patch" with decimal parts and no leading zeros.
Result<shell::Version> parse_version(std::string_view text);
// "scheme://host[:port]/path"; the form of the development page address.
Result<shell::Url> parse_url(std::string_view text);

// The 32 x 32 default window icon, 4,096 bytes of RGBA.
shell::Icon default_window_icon();

// Configuration, package information, icon, page grant and the given front end.
Result<shell::AppContext> build_app_context(const shell::AssetTable& assets);

}  // namespace quor_lib
