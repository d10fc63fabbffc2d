// The timer thread: it releases the due events of every running queue
// and routes them, then sleeps until the next one is due or
// hrw_timer_kick (queue/clock.h) says an earlier time has appeared.
//
// The thread holds hrw_mtx for a whole pass, and hrw_timer_pass tells
// everyone in the pass to use the cached "now" rather than read the clock.
// A control event released inside a pass may start or move a queue
// already looked at; then the pass is made again before sleeping.  Each
// pass ends its turn as any other thread does, releasing the lock through
// hrw_unlock, so that what it released reaches its readers (and the
// devices) with the lock released; it takes the lock again to sleep, and
// makes another pass at once when an earlier time appeared meanwhile.
#include "route/timer.h"

#include <cstdlib>

#include <err.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <ctime>

#include "core/client.h"
#include "core/event.h"
#include "core/exit_status.h"
#include "core/lock.h"
#include "queue/clock.h"
#include "queue/queue.h"
#include "route/route.h"

namespace {

constexpr uint64_t HRW_NOTHING = ~uint64_t(0);
// A wait beyond a century is as good as nothing pending.
constexpr uint64_t HRW_FOREVER = uint64_t(100) * 366 * 86400 * HRW_NSEC;

// Takes a due cell off its list and hands its event to the router on
// behalf of its writer, then frees it.  The cell is off the list first, so
// routing never meets it there; its data lives until routing is done.
void
release_cell(hrw_queue *q, hrw_tq_head<hrw_sched_event> &list, hrw_sched_event *e) HRW_REQUIRES(hrw_mtx)
{
	hrw_event ev = {e->event, e->ump3};
	if (hrw_is_variable(&ev.ev))
		hrw_set_ext(&ev.ev, hrw_cell_data(e), hrw_ext_len(&ev.ev));
	hrw_queue_take_cell(q, list, e);
	if (hrw_client *c = hrw_find_client(ev.ev.source.client))
		hrw_dispatch_event(c, &ev.ev);
	free(e);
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
deadline_after(uint64_t ns) HRW_REQUIRES(hrw_mtx)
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

void
hrw_timer_init(bool start_thread)
{
	hrw_clock_init();
	hrw_queue_init();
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
		const uint64_t next = hrw_timer_run_pass();
		// The deadline from this pass's clock, which others may move
		// while the lock is released.
		const struct timespec ts = deadline_after(next < HRW_FOREVER ? next + 1 : 0);
		const uint32_t kicks = hrw_timer_kicks;
		hrw_unlock();
		hrw_lock();
		if (hrw_timer_kicks != kicks)
			continue;
		if (next >= HRW_FOREVER)
			hrw_cond_wait(&hrw_timer_cv);
		else
			hrw_cond_timedwait(&hrw_timer_cv, &ts);
	}
	return nullptr;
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
