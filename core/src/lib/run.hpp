// Process start-up.
#pragma once

namespace quor_lib {

// Configures the shell, registers the shared states and hands the main thread to the
// event loop.
void run();

}  // namespace quor_lib
