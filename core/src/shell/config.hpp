// The application context the shell is built from: identity, the one window, the content
// security policy, the page's grant, the default icon and the embedded front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.hpp"
#include "shell/assets.hpp"

namespace quor_lib::shell {

struct WindowSpec {
    std::string label;
    std::string url;  // a path of the embedded front end
    std::string title;
    bool title_hidden = true;
    bool overlay_title_bar = true;  // the page fills the title strip; window buttons float over it
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool visible = true, focused = true, maximized = false, fullscreen = false;
    bool decorations = true, shadow = true, transparent = false;
    bool always_on_top = false;
    bool drag_drop = true;  // files dropped on the window reach the page as "window://drop"
    bool zoom_hotkeys = false;
    bool devtools = false;
};

struct Url {
    std::string scheme, host;
    std::uint16_t port = 0;
    std::string path;
};

struct AppConfig {
    std::string product_name;
    std::string identifier;
    std::vector<WindowSpec> windows;
    std::string csp;
    Url dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::string minimum_system_version;
};

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string to_string() const;
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors, description;
};

// Raw RGBA, 8 bits per channel, rows top to bottom.
struct Icon {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    Icon default_icon;
    PageGrant grant;
    const AssetTable* assets = nullptr;  // the embedded front end, static data of the program

    const WindowSpec* window(std::string_view label) const;
};

}  // namespace quor_lib::shell
