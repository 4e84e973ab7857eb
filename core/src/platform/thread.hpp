// The calling thread's standing with the scheduler.
#pragma once

namespace quor_lib::platform {

// Marks the calling thread as batch work (SCHED_BATCH at the normal priority): when it is woken
// it does not preempt the thread running on that CPU, so the thread that handed it work and
// went on is not held up by it; it keeps its fair share of time. A refusal changes nothing.
void run_as_batch_work();

}  // namespace quor_lib::platform
