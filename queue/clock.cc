// The queue clock and the timer thread.
//
// All queues take their time from one cached monotonic reading.  The 32-bit
// seconds of the reading wrap, so hrw_clock_wraps counts the wraps and the
// pair forms a 64-bit seconds count; intervals are taken modulo 2^64 ns.
// A queue does not advance by itself: hrw_queue_update carries it from its
// last clock sample to the cached clock, in real time and in ticks, and
// keeps the part of a tick not yet elapsed in tick_rem, so that no time is
// lost to rounding however often it is updated.
//
// The timer thread holds hrw_mtx for a whole pass, and hrw_timer_pass tells
// everyone in the pass to use the cached "now" rather than read the clock.
// It sleeps until the earliest due event of all running queues (+1 ns), or
// until hrw_timer_kick says that an earlier time has appeared; there is no
// periodic tick.  A control event released inside a pass may start or move
// a queue already looked at; then the pass is made again before sleeping.
#include "queue/clock.h"

#include <err.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <ctime>

#include "core/lock.h"
#include "core/route.h"
#include "core/ump.h"
#include "daemon/exit_status.h"
#include "frontend/client.h"
#include "queue/queue.h"

uint32_t hrw_clock_sec;
uint32_t hrw_clock_nsec;
uint32_t hrw_clock_wraps;
uint8_t hrw_timer_pass;
pthread_cond_t hrw_timer_cv;
uint32_t hrw_timer_kicks;

namespace {

constexpr uint64_t HRW_NOTHING = ~uint64_t(0);
// A wait beyond a century is as good as nothing pending.
constexpr uint64_t HRW_FOREVER = uint64_t(100) * 366 * 86400 * HRW_NSEC;

void
read_monotonic(struct timespec *ts)
{
	clock_gettime(CLOCK_MONOTONIC, ts);
}

// The queue's time is counted from the cached clock on.
void
take_sample(hrw_queue *q)
{
	q->sample_sec = hrw_clock_sec;
	q->sample_nsec = hrw_clock_nsec;
	q->sample_wraps = hrw_clock_wraps;
}

// Set by hrw_timer_kick during a pass: something it released moved a queue.
bool hrw_timer_again;

// Frees a due cell and hands its event to the router on behalf of its
// writer.  The cell is gone first, so routing never meets it on a list.
void
release_cell(hrw_queue *q, hrw_tq_head<hrw_sched_event> &list, hrw_sched_event *e) HRW_REQUIRES(hrw_mtx)
{
	hrw_event ev = {e->event, e->ump3};
	hrw_queue_free_cell(q, list, e);
	if (hrw_client *c = hrw_find_client(ev.ev.source.client))
		hrw_dispatch_event(c, &ev.ev);
}

// Releases the due real-time cells of q; returns ns to the first one left.
uint64_t
release_time_events(hrw_queue *q) HRW_REQUIRES(hrw_mtx)
{
	while (hrw_sched_event *e = q->time_events.first) {
		// Read the position afresh: a released control event may move it.
		snd_seq_real_time cur = {q->cur_sec, q->cur_nsec};
		int32_t dn = static_cast<int32_t>(e->event.time.time.tv_nsec - cur.tv_nsec);
		int32_t d = hrw_time_diff(e->event.time.time, cur);
		int64_t n = dn < 0 ? int64_t(dn) + int64_t(HRW_NSEC) : int64_t(dn);
		if (d < 0 || (d == 0 && n == 0)) {
			release_cell(q, q->time_events, e);
			continue;
		}
		// Nanoseconds are not checked when an event is written: one of
		// 2^31 or more leaves n out of 0..10^9, which would read as an
		// endless wait and hold back every event behind it.  Look again
		// within a second instead.
		if (n < 0 || n > int64_t(HRW_NSEC))
			n = int64_t(HRW_NSEC);
		return uint64_t(d) * HRW_NSEC + uint64_t(n);
	}
	return HRW_NOTHING;
}

// Releases the due tick cells of q; returns ns to the first one left.
uint64_t
release_tick_events(hrw_queue *q) HRW_REQUIRES(hrw_mtx)
{
	while (hrw_sched_event *e = q->tick_events.first) {
		int32_t d = hrw_tick_diff(e->event.time.tick, q->cur_tick);
		if (d <= 0) {
			release_cell(q, q->tick_events, e);
			continue;
		}
		// A tempo change inside the pass can leave tick_rem above the new
		// tick length, and a long tick can overflow: clamp both ways.
		uint64_t ticks = uint64_t(d);
		if (ticks > (HRW_NOTHING - 1) / q->ns_per_tick)
			return HRW_NOTHING - 1;
		uint64_t ns = ticks * q->ns_per_tick;
		return ns > q->tick_rem ? ns - q->tick_rem : 0;
	}
	return HRW_NOTHING;
}

uint64_t
one_pass(void) HRW_REQUIRES(hrw_mtx)
{
	hrw_clock_now();
	hrw_timer_pass = 1;
	uint64_t next = HRW_NOTHING;
	for (hrw_queue &q : hrw_queues) {
		if ((q.flags & (HRW_Q_ALLOCATED | HRW_Q_RUNNING)) != (HRW_Q_ALLOCATED | HRW_Q_RUNNING))
			continue;
		hrw_queue_update(&q);
		uint64_t t = release_time_events(&q);
		if (t < next)
			next = t;
		t = release_tick_events(&q);
		if (t < next)
			next = t;
	}
	hrw_queue_update(&hrw_direct_offs);
	uint64_t t = release_time_events(&hrw_direct_offs);
	if (t < next)
		next = t;
	hrw_timer_pass = 0;
	return next;
}

// The absolute CLOCK_MONOTONIC time `ns` after this pass's cached clock,
// taken on the full 64-bit seconds so that it stays right across a wrap of
// the 32-bit ones.
struct timespec
deadline_after(uint64_t ns)
{
	uint64_t sec = (uint64_t(hrw_clock_wraps) << 32 | hrw_clock_sec) + ns / HRW_NSEC;
	uint64_t nsec = hrw_clock_nsec + ns % HRW_NSEC;
	if (nsec >= HRW_NSEC) {
		nsec -= HRW_NSEC;
		sec++;
	}
	struct timespec ts;
	ts.tv_sec = static_cast<time_t>(sec);
	ts.tv_nsec = static_cast<long>(nsec);
	return ts;
}

}  // namespace

hrw_clock_source_t *hrw_clock_source = read_monotonic;

void
hrw_timer_init(bool start_thread)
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
	if (!start_thread)
		return;

	// Without this thread no queued event would ever play.
	pthread_t tid;
	if (pthread_create(&tid, nullptr, hrw_timer_thread, nullptr) != 0)
		errx(HRW_EX_UNAVAILABLE, "cannot start the timer thread");
	pthread_detach(tid);
}

void *
hrw_timer_thread(void *)
{
#ifdef __linux__
	// The default 50 us of timer slack would be added to every release.
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
	hrw_lock();
	for (;;) {
		uint64_t next = hrw_timer_run_pass();
		// What this pass released goes to its readers before the wait.
		hrw_wake_clients();
		if (next >= HRW_FOREVER) {
			hrw_cond_wait(&hrw_timer_cv);
		} else {
			struct timespec ts = deadline_after(next + 1);
			hrw_cond_timedwait(&hrw_timer_cv, &ts);
		}
	}
	return nullptr;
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

uint64_t
hrw_timer_run_pass(void)
{
	uint64_t next;
	do {
		hrw_timer_again = false;
		next = one_pass();
	} while (hrw_timer_again);
	return next;
}

void
hrw_timer_kick(void)
{
	hrw_timer_kicks++;
	if (hrw_timer_pass)
		hrw_timer_again = true;
	pthread_cond_broadcast(&hrw_timer_cv);
}
