#include "lib/run.hpp"

#include <csignal>

#include "shell/log.hpp"

namespace quor_lib {

void run() {
    // A write to a closed pipe fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    log::init(log::app_log_config());
    log::info("quor_lib", "quor 0.1.5 starting");
}

}  // namespace quor_lib
