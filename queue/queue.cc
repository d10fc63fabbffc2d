// The queue table, its cells and the clean-up when a client goes.
//
// hrw_queues is a fixed table of 32 entries; a clear allocated bit marks a
// free one.  Each entry holds its scheduled cells on two time-ordered lists
// and owns them: a cell leaves a list only through hrw_queue_free_cell, when
// the timer pass releases it or when it is dropped (queue deleted, sender
// gone, events removed), and every cell is counted in the pool_used of the
// client that wrote it, as many times as the event has cells.  The creator of a queue is its first user.  A
// queue runs while it has users: the first user resets its timing and
// starts it from zero, the last one leaving stops it.  A client that may
// not change a locked queue can still mark itself a user of it, but that
// never starts, resets or stops it.  Everything runs with hrw_mtx held by
// the caller.
#include "queue/queue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/client.h"
#include "core/name.h"
#include "queue/clock.h"

hrw_queue hrw_queues[HRW_MAX_QUEUES];
hrw_queue hrw_direct_offs;

namespace {

constexpr uint32_t HRW_DEFAULT_TEMPO = 500000;  // 120 beats per minute
constexpr int32_t HRW_DEFAULT_PPQ = 96;
constexpr uint32_t HRW_DEFAULT_SKEW = 0x10000;
constexpr uint32_t HRW_DEFAULT_RESOLUTION = 1000;
// The high-resolution timer (SNDRV_TIMER_GLOBAL_HRTIMER), as Debian's
// kernels give new queues.
constexpr int32_t HRW_DEFAULT_TIMER_DEVICE = 3;

bool
writable(const hrw_client *c, int32_t pool_used) HRW_REQUIRES(hrw_mtx)
{
	return c->output_pool - pool_used >= c->output_room;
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

hrw_queue *
hrw_lookup_queue(uint32_t n)
{
	if (n >= HRW_MAX_QUEUES || !(hrw_queues[n].flags & HRW_Q_ALLOCATED))
		return nullptr;
	return &hrw_queues[n];
}

void
hrw_queue_set_defaults(hrw_queue *q) HRW_REQUIRES(hrw_mtx)
{
	q->tempo = HRW_DEFAULT_TEMPO;
	q->tempo_base = HRW_DEFAULT_TEMPO_BASE;
	q->ppq = HRW_DEFAULT_PPQ;
	q->skew_value = HRW_DEFAULT_SKEW;
	q->skew_base = HRW_DEFAULT_SKEW;
	q->resolution = HRW_DEFAULT_RESOLUTION;
	q->timer_device = HRW_DEFAULT_TIMER_DEVICE;
	hrw_queue_recompute(q);
}

// tempo x tempo_base (ns per quarter) / ppq is ns per tick; skew_value/skew_base
// speeds it up.  The numerator may wrap, and a tick is never shorter than
// 1 ns, so the tick arithmetic never divides by zero.
void
hrw_queue_recompute(hrw_queue *q) HRW_REQUIRES(hrw_mtx)
{
	uint64_t num = uint64_t(q->tempo) * uint64_t(q->skew_base) * q->tempo_base;
	uint64_t den = uint64_t(static_cast<uint32_t>(q->ppq)) * uint64_t(q->skew_value);
	uint64_t ns = den != 0 ? num / den : 0;
	q->ns_per_tick = ns != 0 ? ns : 1;
}

void
hrw_queue_clear(hrw_queue *q)
{
	q->flags &= ~HRW_Q_ALLOCATED;
	auto all = [](const snd_seq_event &) { return true; };
	hrw_free_cells(q, q->time_events, all);
	hrw_free_cells(q, q->tick_events, all);
	q->event_count = 0;
}

void
hrw_queue_use(hrw_queue *q, int32_t client, bool use)
{
	const bool was = hrw_bit_test(q->users, client);
	if (use) {
		if (!was) {
			if (q->user_count++ == 0) {
				q->flags &= ~HRW_Q_RUNNING;
				hrw_queue_set_defaults(q);
			}
		}
		hrw_bit_set(q->users, client);
	} else {
		if (was)
			q->user_count--;
		hrw_bit_clear(q->users, client);
	}

	if (q->user_count == 0)
		q->flags &= ~HRW_Q_RUNNING;
	else if (!(q->flags & HRW_Q_RUNNING) && hrw_queue_may_change(q, client))
		hrw_queue_begin(q, true);
}

void
hrw_release_client_queues(int32_t client)
{
	for (hrw_queue &q : hrw_queues) {
		if (!(q.flags & HRW_Q_ALLOCATED))
			continue;
		if (hrw_bit_test(q.users, client))
			hrw_queue_use(&q, client, false);
		if (q.owner == client)
			hrw_queue_clear(&q);
	}
}

void
hrw_drop_client_events(hrw_client *client)
{
	hrw_sched_event *cells[64];
	while (int n = hrw_take_client_cells(client, cells, 64))
		for (int i = 0; i < n; i++)
			free(cells[i]);
}

int
hrw_take_client_cells(hrw_client *client, hrw_sched_event **out, int max)
{
	int n = 0;
	while (n < max && client->cells.first != nullptr) {
		hrw_sched_event *e = client->cells.first;
		hrw_queue *q = e->queue;
		const bool real = (e->event.flags & SNDRV_SEQ_TIME_STAMP_REAL) != 0;
		hrw_queue_take_cell(q, real ? q->time_events : q->tick_events, e);
		out[n++] = e;
	}
	return n;
}

void
hrw_queue_take_cell(hrw_queue *q, hrw_tq_head<hrw_sched_event> &list, hrw_sched_event *e)
{
	hrw_tq_remove<&hrw_sched_event::link>(list, e);
	q->event_count--;
	hrw_tq_remove<&hrw_sched_event::writer_link>(e->writer->cells, e);
	hrw_pool_release(e->event.source.client, static_cast<int32_t>(e->cells));
}

void
hrw_queue_free_cell(hrw_queue *q, hrw_tq_head<hrw_sched_event> &list, hrw_sched_event *e)
{
	hrw_queue_take_cell(q, list, e);
	free(e);
}

void
hrw_pool_release(int32_t client, int32_t cells)
{
	hrw_client *c = hrw_find_client(client);
	if (c == nullptr || c->pool_used <= 0)
		return;
	bool was_writable = writable(c, c->pool_used);
	c->pool_used = c->pool_used > cells ? c->pool_used - cells : 0;
	// Its pollers learn of the room when this turn under the lock ends.
	if ((c->status & HRW_CAN_SEND) && !was_writable && writable(c, c->pool_used))
		hrw_bit_set(hrw_room_pending, c->number);
}

void
hrw_queue_init(void)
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
	hrw_queue_begin(&hrw_direct_offs, true);
}

// A queue does not advance by itself: hrw_queue_update carries it from its
// last clock sample to the cached clock, in real time and in ticks, and
// keeps the part of a tick not yet elapsed in tick_rem, so that no time is
// lost to rounding however often it is updated.
//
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
