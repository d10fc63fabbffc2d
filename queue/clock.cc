// The queue clock: the cached reading, queue update, stamping, and the
// wake-up of the timer thread (route/timer.cc), which releases due events.
//
// All queues take their time from one cached monotonic reading.  The 32-bit
// seconds of the reading wrap, so hrw_clock_wraps counts the wraps and the
// pair forms a 64-bit seconds count; intervals are taken modulo 2^64 ns.
// A queue does not advance by itself: hrw_queue_update carries it from its
// last clock sample to the cached clock, in real time and in ticks, and
// keeps the part of a tick not yet elapsed in tick_rem, so that no time is
// lost to rounding however often it is updated.
//
// While the timer thread makes a pass, hrw_timer_pass tells everyone to
// use the pass's cached "now" rather than read the clock.  The thread sleeps
// until the earliest due event of all running queues (+1 ns), or until
// hrw_timer_kick says that an earlier time has appeared; there is no
// periodic tick.
#include "queue/clock.h"

#include <ctime>

#include "core/lock.h"
#include "queue/queue.h"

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

// The queue's time is counted from the cached clock on.
void
take_sample(hrw_queue *q) HRW_REQUIRES(hrw_mtx)
{
	q->sample_sec = hrw_clock_sec;
	q->sample_nsec = hrw_clock_nsec;
	q->sample_wraps = hrw_clock_wraps;
}

}  // namespace

hrw_clock_source_t *hrw_clock_source = read_monotonic;

void
hrw_clock_init(void)
{
	hrw_lock_guard held;
	for (hrw_queue &q : hrw_queues) {
		hrw_tq_init(q.time_events);
		hrw_tq_init(q.tick_events);
	}
	hrw_tq_init(hrw_direct_offs.time_events);
	hrw_tq_init(hrw_direct_offs.tick_events);
	hrw_queue_set_defaults(&hrw_direct_offs);
	hrw_direct_offs.owner = -1;
	hrw_direct_offs.flags = HRW_Q_ALLOCATED;
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&hrw_timer_cv, &attr);
	pthread_condattr_destroy(&attr);
	hrw_clock_now();
	hrw_queue_begin(&hrw_direct_offs, true);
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

// A stopped queue stands still: only a running one is carried forward,
// and start and continue take a fresh sample, so time spent stopped is
// never counted, whoever asks for the position meanwhile.
void
hrw_queue_update(hrw_queue *q)
{
	if (!(q->flags & HRW_Q_RUNNING))
		return;
	// Each difference may be negative; the sum is taken modulo 2^64.
	uint64_t elapsed = uint64_t(hrw_clock_wraps - q->sample_wraps) * HRW_NSEC * (uint64_t(1) << 32) +
	                   (uint64_t(hrw_clock_sec) - uint64_t(q->sample_sec)) * HRW_NSEC +
	                   (uint64_t(hrw_clock_nsec) - uint64_t(q->sample_nsec));
	take_sample(q);

	q->cur_nsec += static_cast<uint32_t>(elapsed % HRW_NSEC);
	q->cur_sec += static_cast<uint32_t>(elapsed / HRW_NSEC);
	if (q->cur_nsec >= HRW_NSEC) {
		q->cur_nsec -= HRW_NSEC;
		q->cur_sec++;
	}

	uint64_t ns_per_tick = q->ns_per_tick != 0 ? q->ns_per_tick : 1;
	uint64_t t = elapsed + q->tick_rem;
	q->cur_tick += static_cast<uint32_t>(t / ns_per_tick);
	q->tick_rem = t % ns_per_tick;
}

void
hrw_queue_catch_up(hrw_queue *q)
{
	hrw_clock_now();
	hrw_queue_update(q);
}

void
hrw_queue_begin(hrw_queue *q, bool from_zero)
{
	hrw_clock_now();
	take_sample(q);
	q->flags |= HRW_Q_RUNNING;
	if (from_zero) {
		q->cur_sec = q->cur_nsec = q->cur_tick = 0;
		q->tick_rem = 0;
	}
	hrw_timer_kick();
}

bool
hrw_stamp_event(uint32_t queue, bool real, snd_seq_event *ev)
{
	hrw_queue *q = hrw_lookup_queue(queue);
	if (q == nullptr)
		return false;
	hrw_queue_catch_up(q);
	ev->queue = static_cast<uint8_t>(queue);
	ev->flags &= ~(SNDRV_SEQ_TIME_STAMP_MASK | SNDRV_SEQ_TIME_MODE_MASK);
	if (real) {
		ev->time.time.tv_sec = q->cur_sec;
		ev->time.time.tv_nsec = q->cur_nsec;
		ev->flags |= SNDRV_SEQ_TIME_STAMP_REAL;
	} else {
		ev->time.tick = q->cur_tick;
	}
	return true;
}

void
hrw_timer_kick(void)
{
	hrw_timer_kicks++;
	if (hrw_timer_pass)
		hrw_timer_again = true;
	pthread_cond_broadcast(&hrw_timer_cv);
}
