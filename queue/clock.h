// The cached monotonic clock and the wake-up of the timer thread.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "core/alsa.h"
#include "core/lock.h"

constexpr uint64_t HRW_NSEC = 1000000000u;  // nanoseconds in a second

extern uint32_t hrw_clock_sec HRW_GUARDED_BY(hrw_mtx);
extern uint32_t hrw_clock_nsec HRW_GUARDED_BY(hrw_mtx);
extern uint32_t hrw_clock_wraps HRW_GUARDED_BY(hrw_mtx);
extern uint8_t hrw_timer_pass HRW_GUARDED_BY(hrw_mtx);
extern pthread_cond_t hrw_timer_cv;

// Clock source; tests replace it to drive time by hand.
typedef void hrw_clock_source_t(struct timespec *ts);
extern hrw_clock_source_t *hrw_clock_source;

// Sets up hrw_timer_cv and takes a first sample.  Takes hrw_mtx itself.
void hrw_clock_init(void) HRW_EXCLUDES(hrw_mtx);
// Samples the clock into hrw_clock_* (inside a timer pass, keeps the pass's).
void hrw_clock_now(void) HRW_REQUIRES(hrw_mtx);
// Wakes the timer thread because some queue has an earlier due time now;
// inside a pass it asks for one more pass instead.  hrw_mtx held.
void hrw_timer_kick(void) HRW_REQUIRES(hrw_mtx);
// Number of hrw_timer_kick calls so far: the timer thread compares it
// before and after it releases the lock between a pass and its sleep (tests
// read it too).
extern uint32_t hrw_timer_kicks HRW_GUARDED_BY(hrw_mtx);
// Set by hrw_timer_kick during a pass: something it released moved a
// queue, and the pass is made again.
extern bool hrw_timer_again HRW_GUARDED_BY(hrw_mtx);
