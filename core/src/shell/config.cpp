/*
 * Formats versions as dotted text and finds windows by exact label; the returned pointer refers
 * into the context's own vector.
 */
#include "shell/config.hpp"

namespace quor_lib::shell {

std::string Version::to_string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

const WindowSpec* AppContext::window(std::string_view label) const {
    for (const auto& w : config.windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

}  // namespace quor_lib::shell
