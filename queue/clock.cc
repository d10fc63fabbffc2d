// The queue clock and the timer thread (stub, filled in below).
#include "queue/clock.h"

#include <ctime>

#include "queue/queue.h"

uint32_t hrw_clock_sec;
uint32_t hrw_clock_nsec;
uint32_t hrw_clock_wraps;
uint8_t hrw_timer_pass;
pthread_cond_t hrw_timer_cv;

namespace {
void
read_monotonic(struct timespec *ts)
{
	clock_gettime(CLOCK_MONOTONIC, ts);
}
}  // namespace

hrw_clock_source_t *hrw_clock_source = read_monotonic;

void hrw_timer_init(bool) {}
void *hrw_timer_thread(void *) { return nullptr; }
void hrw_clock_now(void) {}
void hrw_queue_update(hrw_queue *) {}
bool hrw_stamp_event(uint32_t, bool, snd_seq_event *) { return false; }
uint64_t hrw_timer_run_pass(void) { return ~uint64_t(0); }
