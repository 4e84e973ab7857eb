// The application's identity on this system. The bundle identifier names the data root, the
// log folder and the hand-over socket; it is defined here and nowhere else.
#pragma once

namespace quor_lib::shell {

inline constexpr const char* kBundleId = "com.quor.app";

}  // namespace quor_lib::shell
