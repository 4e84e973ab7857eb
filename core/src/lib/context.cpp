/*
 * Builds the application context from compiled-in values, in one pass. The two text parsers turn
 * the development address and the package version into structured values, and either one failing
 * ends the build with its error, so a caller gets a whole context or none. The window, icon,
 * policy and page grant are filled in around them. Nothing here keeps state between calls.
 */
#include "lib/context.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "shell/assets.hpp"
#include "shell/identity.hpp"

namespace quor_lib {

namespace {

// Takes plain decimal digits only: from_chars accepts no sign or space for an unsigned type and
// reports a value beyond 64 bits. The pointer check refuses trailing characters, so "3-beta"
// fails, and "0" passes while "01" does not. `whole` is there so the error quotes the full
// version.
Result<std::uint64_t> parse_part(std::string_view s, std::string_view whole) {
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || (s.size() > 1 && s[0] == '0')) {
        return QuorError::path("invalid version: " + std::string(whole));
    }
    return v;
}

shell::WindowSpec main_window() {
    shell::WindowSpec w;
    w.label = "main";
    w.url = "index.html";
    w.title = "quor";
    w.width = 1280;
    w.height = 800;
    w.min_width = 900;
    w.min_height = 600;
    return w;
}

}  // namespace

Result<shell::Version> parse_version(std::string_view text) {
    auto d1 = text.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return QuorError::path("invalid version: " + std::string(text));
    QUOR_TRY(auto major, parse_part(text.substr(0, d1), text));
    QUOR_TRY(auto minor, parse_part(text.substr(d1 + 1, d2 - d1 - 1), text));
    QUOR_TRY(auto patch, parse_part(text.substr(d2 + 1), text));
    return shell::Version{major, minor, patch};
}

Result<shell::Url> parse_url(std::string_view text) {
    auto bad = [&] { return QuorError::path("invalid URL: " + std::string(text)); };
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return bad();
    shell::Url u;
    u.scheme = std::string(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        unsigned v = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        // The range is checked before the cast to 16 bits, which would turn 65536 into 0. A colon
        // with nothing after it is refused too.
        if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || v > 65535) return bad();
        u.port = static_cast<std::uint16_t>(v);
        authority = authority.substr(0, colon);
    }
    // Tested after the port is cut off, so ":80" is refused as well as an empty authority.
    if (authority.empty()) return bad();
    u.host = std::string(authority);
    return u;
}

shell::Icon default_window_icon() {
    // A violet disc with a lighter ring, anti-aliased at its edge, on a transparent ground.
    shell::Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Distances run from the pixel's centre to the image's centre at (16, 16), which keeps
            // the disc symmetric.
            double dx = x + 0.5 - 16.0, dy = y + 0.5 - 16.0;
            double r = std::sqrt(dx * dx + dy * dy);
            // Opacity falls from full at radius 14.5 to none at 15.5. At radius 15 the cover is
            // 0.5, stored as alpha 128.
            double cover = std::clamp(15.5 - r, 0.0, 1.0);
            bool ring = r > 8.0 && r < 11.5;
            std::uint8_t* px = &icon.rgba[static_cast<std::size_t>(y * 32 + x) * 4];
            px[0] = ring ? 0xd9 : 0x6d;
            px[1] = ring ? 0xc8 : 0x3f;
            px[2] = ring ? 0xff : 0xd6;
            px[3] = static_cast<std::uint8_t>(std::lround(cover * 255));
        }
    }
    return icon;
}

Result<shell::AppContext> build_app_context(const shell::AssetTable& assets) {
    shell::AppContext ctx;
    auto& c = ctx.config;
    c.product_name = kProductName;
    c.identifier = shell::kBundleId;
    c.windows.push_back(main_window());
    c.csp = shell::content_security_policy();
    QUOR_TRY(auto dev, parse_url("http://localhost:1420/"));
    c.dev_url = std::move(dev);
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.minimum_system_version = "14.0";

    QUOR_TRY(auto version, parse_version(kPackageVersion));
    ctx.package = shell::PackageInfo{kProductName, version, "", ""};
    ctx.default_icon = default_window_icon();
    ctx.grant = shell::page_grant();
    // Only the address is kept, so the asset table must outlive the context and every copy of it.
    ctx.assets = &assets;
    return ctx;
}

}  // namespace quor_lib
