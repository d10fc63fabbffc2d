// The timer thread, which releases due events and routes them.
#pragma once

#include <cstdint>

#include "core/lock.h"

// Sets up the clock and the queue table (hrw_clock_init, hrw_queue_init) and starts the
// timer thread (unless start_thread is false, for tests); start-up fails
// when the thread cannot start.  Takes hrw_mtx itself.
void hrw_timer_init(bool start_thread = true) HRW_EXCLUDES(hrw_mtx);
// Body of the timer thread; never returns.
void *hrw_timer_thread(void *);
// One pass of the timer thread, repeated while an event released in it
// started or moved a queue; returns ns to the next due event, or all ones
// when nothing is pending.  hrw_mtx held.
uint64_t hrw_timer_run_pass(void) HRW_REQUIRES(hrw_mtx);
