// Loopback ports for the child servers the core starts.
#pragma once

#include <cstdint>

#include "error/error.hpp"

namespace quor_lib::platform {

// A port the system considers free on 127.0.0.1: a listener is bound to port 0, the port the
// system gave it is read back, and the listener is closed. Io error when either step fails.
Result<std::uint16_t> free_loopback_port();

}  // namespace quor_lib::platform
