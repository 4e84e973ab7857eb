/*
 * Puts the calling thread under SCHED_BATCH, which accepts only static priority 0.
 */
#include "platform/thread.hpp"

#include <pthread.h>
#include <sched.h>

namespace quor_lib::platform {

void run_as_batch_work() {
    sched_param param{};
    param.sched_priority = 0;
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

}  // namespace quor_lib::platform
