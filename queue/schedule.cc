// Scheduling written events on queues, and steering queues by the events
// addressed to the system timer port 0:0.
//
// A scheduled event is copied into a heap cell with its time made absolute
// and filed on its queue's tick or real-time list, which stay in time order
// with equal times first-in first-out.  Insertion walks from the tail, so a
// stream written in time order costs one comparison per event, and the
// timer thread is woken only when a cell becomes the first of its list.
// Queue control acts on behalf of the event's source client under the
// owner-and-lock rule and never stops the event's routing.  hrw_mtx is held
// throughout.
#include "queue/schedule.h"

#include <cstdlib>

#include "core/ump.h"
#include "frontend/client.h"
#include "queue/clock.h"
#include "queue/queue.h"

namespace {

// True when `a` is at or after `b`, on the list `a` belongs to.
bool
not_earlier(const snd_seq_event &a, const snd_seq_event &b, bool real)
{
	if (real)
		return hrw_time_diff(a.time.time, b.time.time) >= 0;
	return hrw_tick_diff(a.time.tick, b.time.tick) >= 0;
}

void
insert_cell(hrw_tq_head<hrw_sched_event> &list, hrw_sched_event *cell, bool real) HRW_REQUIRES(hrw_mtx)
{
	for (hrw_sched_event *e = hrw_tq_last<&hrw_sched_event::link>(list); e != nullptr;
	     e = hrw_tq_prev<&hrw_sched_event::link>(list, e)) {
		if (not_earlier(cell->event, e->event, real)) {
			hrw_tq_insert_after<&hrw_sched_event::link>(list, e, cell);
			return;
		}
	}
	hrw_tq_insert_head<&hrw_sched_event::link>(list, cell);
	hrw_timer_kick();
}

// The queue client c may steer, or null: the common checks of every
// control operation, which end it silently.
hrw_queue *
steerable(int32_t c, uint32_t q) HRW_REQUIRES(hrw_mtx)
{
	hrw_queue *queue = hrw_lookup_queue(q);
	if (queue == nullptr || !hrw_queue_may_change(queue, c))
		return nullptr;
	return queue;
}

// Adds sec and nsec to t; one carry, as the event's own nanoseconds are
// not checked.
void
add_time(snd_seq_real_time *t, uint32_t sec, uint32_t nsec)
{
	t->tv_sec += sec;
	t->tv_nsec += nsec;
	if (static_cast<int32_t>(t->tv_nsec) >= static_cast<int32_t>(HRW_NSEC)) {
		t->tv_sec++;
		t->tv_nsec -= HRW_NSEC;
	}
}

// Files a copy of `ev` (with `ump3`, the fourth word of a UMP event),
// whose time is absolute, on q in the name of `client`, whose pool it takes
// a slot of.  When the pool is full (the write method waits for room, so
// it is mostly a note's off that finds it so) or no memory is left, the event is lost
// and counted in the client's event_lost.
void
file_event(hrw_queue *q, hrw_client *client, const snd_seq_event &ev, uint32_t ump3) HRW_REQUIRES(hrw_mtx)
{
	hrw_sched_event *cell = nullptr;
	if (client->pool_used < HRW_POOL_SIZE)
		cell = static_cast<hrw_sched_event *>(malloc(sizeof(hrw_sched_event)));
	if (cell == nullptr) {
		client->event_lost++;
		return;
	}
	cell->event = ev;
	cell->ump3 = ump3;
	const bool real = (ev.flags & SNDRV_SEQ_TIME_STAMP_REAL) != 0;
	q->event_count++;
	client->pool_used++;
	insert_cell(real ? q->time_events : q->tick_events, cell, real);
}

}  // namespace

void
hrw_schedule_event(hrw_client *client, const snd_seq_event *ev)
{
	hrw_assert_held();
	hrw_queue *q = hrw_lookup_queue(ev->queue);
	if (q == nullptr)
		return;
	snd_seq_event e = *ev;
	if (e.flags & SNDRV_SEQ_TIME_MODE_REL) {
		// Relative to the queue's present position: after an idle while,
		// its last update may lie long in the past.
		hrw_queue_catch_up(q);
		if (e.flags & SNDRV_SEQ_TIME_STAMP_REAL)
			add_time(&e.time.time, q->cur_sec, q->cur_nsec);
		else
			e.time.tick += q->cur_tick;
		e.flags &= ~SNDRV_SEQ_TIME_MODE_REL;
	}
	file_event(q, client, e, hrw_ump3(ev));
}

void
hrw_schedule_note_off(hrw_client *client, const snd_seq_event *note)
{
	snd_seq_event off = *note;
	off.type = SNDRV_SEQ_EVENT_NOTEOFF;
	off.data.note.velocity = note->data.note.off_velocity;
	off.data.note.off_velocity = 0;
	off.data.note.duration = 0;
	const uint32_t ms = note->data.note.duration;
	const uint32_t ms_sec = ms / 1000, ms_nsec = ms % 1000 * 1000000;

	hrw_queue *q;
	if (note->queue == SNDRV_SEQ_QUEUE_DIRECT) {
		// Milliseconds from now, on the queue kept for that.
		q = &hrw_direct_offs;
		hrw_queue_catch_up(q);
		off.flags = (off.flags & ~(SNDRV_SEQ_TIME_STAMP_MASK | SNDRV_SEQ_TIME_MODE_MASK)) |
		            SNDRV_SEQ_TIME_STAMP_REAL;
		off.time.time = {q->cur_sec, q->cur_nsec};
		add_time(&off.time.time, ms_sec, ms_nsec);
	} else {
		// The note's own time is absolute by now.
		q = hrw_lookup_queue(note->queue);
		if (q == nullptr)
			return;
		if (off.flags & SNDRV_SEQ_TIME_STAMP_REAL)
			add_time(&off.time.time, ms_sec, ms_nsec);
		else
			off.time.tick += ms;
	}
	file_event(q, client, off, 0);
}

void
hrw_queue_control(const snd_seq_event *ev)
{
	if (ev->dest.client != SNDRV_SEQ_CLIENT_SYSTEM || ev->dest.port != SNDRV_SEQ_PORT_SYSTEM_TIMER)
		return;
	int32_t c = ev->source.client;
	uint32_t q = ev->data.queue.queue;
	const auto &param = ev->data.queue.param;
	switch (ev->type) {
	case SNDRV_SEQ_EVENT_START:
		hrw_queue_start(c, q);
		break;
	case SNDRV_SEQ_EVENT_CONTINUE:
		hrw_queue_continue(c, q);
		break;
	case SNDRV_SEQ_EVENT_STOP:
		hrw_queue_stop(c, q);
		break;
	case SNDRV_SEQ_EVENT_SETPOS_TICK:
		hrw_queue_setpos_tick(c, q, param.time.tick);
		break;
	case SNDRV_SEQ_EVENT_SETPOS_TIME:
		hrw_queue_setpos_time(c, q, param.time.time.tv_sec, param.time.time.tv_nsec);
		break;
	case SNDRV_SEQ_EVENT_TEMPO:
		hrw_queue_tempo(c, q, param.value);
		break;
	case SNDRV_SEQ_EVENT_QUEUE_SKEW:
		hrw_queue_skew(c, q, static_cast<int32_t>(param.skew.value), static_cast<int32_t>(param.skew.base));
		break;
	default:
		break;
	}
}

void
hrw_queue_start(int32_t c, uint32_t q)
{
	if (hrw_queue *queue = steerable(c, q))
		hrw_queue_begin(queue, true);
}

// Stop, continue, position, tempo and skew first bring the queue to the
// present, so that the time since its last update is neither lost (a stop
// freezing an old position, a continue on a running queue jumping back) nor
// counted twice or at the new rate (a new position or tempo applied to time
// that had already passed).  Inside a timer pass this adds nothing: the
// queue was brought up to the pass's clock just before.
void
hrw_queue_continue(int32_t c, uint32_t q)
{
	if (hrw_queue *queue = steerable(c, q)) {
		hrw_queue_catch_up(queue);
		hrw_queue_begin(queue, false);
	}
}

void
hrw_queue_stop(int32_t c, uint32_t q)
{
	if (hrw_queue *queue = steerable(c, q)) {
		hrw_queue_catch_up(queue);
		queue->flags &= ~HRW_Q_RUNNING;
	}
}

void
hrw_queue_setpos_tick(int32_t c, uint32_t q, uint32_t tick)
{
	hrw_queue *queue = steerable(c, q);
	if (queue == nullptr)
		return;
	hrw_queue_catch_up(queue);
	uint64_t x = uint64_t(tick) * queue->ns_per_tick;
	queue->cur_sec = static_cast<uint32_t>(x / HRW_NSEC);
	queue->cur_nsec = static_cast<uint32_t>(x % HRW_NSEC);
	queue->cur_tick = tick;
	queue->tick_rem = 0;
	hrw_timer_kick();
}

void
hrw_queue_setpos_time(int32_t c, uint32_t q, uint32_t sec, uint32_t nsec)
{
	hrw_queue *queue = steerable(c, q);
	if (queue == nullptr)
		return;
	hrw_queue_catch_up(queue);
	queue->cur_sec = sec;
	queue->cur_nsec = nsec;
	uint64_t x = uint64_t(sec) * HRW_NSEC + nsec;
	queue->cur_tick = static_cast<uint32_t>(x / queue->ns_per_tick);
	queue->tick_rem = x % queue->ns_per_tick;
	hrw_timer_kick();
}

void
hrw_queue_tempo(int32_t c, uint32_t q, int32_t value)
{
	if (value <= 0)
		return;
	if (hrw_queue *queue = steerable(c, q)) {
		hrw_queue_catch_up(queue);
		queue->tempo = static_cast<uint32_t>(value);
		hrw_queue_recompute(queue);
		hrw_timer_kick();
	}
}

// Any positive base is taken here, unlike SET_QUEUE_TEMPO.
void
hrw_queue_skew(int32_t c, uint32_t q, int32_t value, int32_t base)
{
	if (value <= 0 || base <= 0)
		return;
	if (hrw_queue *queue = steerable(c, q)) {
		hrw_queue_catch_up(queue);
		queue->skew_value = static_cast<uint32_t>(value);
		queue->skew_base = static_cast<uint32_t>(base);
		hrw_queue_recompute(queue);
		hrw_timer_kick();
	}
}
