// The queue clock: the cached reading and the wake-up of the timer thread
// (route/timer.cc), which releases due events.
//
// All queues take their time from one cached monotonic reading.  The 32-bit
// seconds of the reading wrap, so hrw_clock_wraps counts the wraps and the
// pair forms a 64-bit seconds count; intervals are taken modulo 2^64 ns.
// A queue does not advance by itself: hrw_queue_update (queue/queue.cc)
// carries it from its last clock sample to the cached clock.
//
// While the timer thread makes a pass, hrw_timer_pass tells everyone to
// use the pass's cached "now" rather than read the clock.  The thread sleeps
// until the earliest due event of all running queues (+1 ns), or until
// hrw_timer_kick says that an earlier time has appeared; there is no
// periodic tick.
#include "queue/clock.h"

#include <ctime>

#include "core/lock.h"

uint32_t hrw_clock_sec;
uint32_t hrw_clock_nsec;
uint32_t hrw_clock_wraps;
uint8_t hrw_timer_pass;
pthread_cond_t hrw_timer_cv;
uint32_t hrw_timer_kicks;
bool hrw_timer_again;

namespace {

void
read_monotonic(struct timespec *ts)
{
	clock_gettime(CLOCK_MONOTONIC, ts);
}

}  // namespace

hrw_clock_source_t *hrw_clock_source = read_monotonic;

void
hrw_clock_init(void)
{
	hrw_lock_guard held;
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&hrw_timer_cv, &attr);
	pthread_condattr_destroy(&attr);
	hrw_clock_now();
}

void
hrw_clock_now(void)
{
	if (hrw_timer_pass)
		return;
	struct timespec ts;
	hrw_clock_source(&ts);
	uint32_t s = static_cast<uint32_t>(ts.tv_sec);
	if (s < hrw_clock_sec)
		hrw_clock_wraps++;
	hrw_clock_sec = s;
	hrw_clock_nsec = static_cast<uint32_t>(ts.tv_nsec);
}

void
hrw_timer_kick(void)
{
	hrw_timer_kicks++;
	if (hrw_timer_pass)
		hrw_timer_again = true;
	pthread_cond_broadcast(&hrw_timer_cv);
}
