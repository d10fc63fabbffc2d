// Scheduling written events on queues.
//
// A scheduled event is copied into a heap cell with its time made absolute
// (a variable-length one with its data, taking a pool cell for each 28
// bytes of it beside the one of the record)
// and filed on its queue's tick or real-time list, which stay in time order
// with equal times first-in first-out.  Insertion walks from the tail, so a
// stream written in time order costs one comparison per event, and the
// timer thread is woken only when a cell becomes the first of its list.
// hrw_mtx is held throughout.
#include "queue/schedule.h"

#include <cstdlib>
#include <cstring>

#include "core/client.h"
#include "core/event.h"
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
	const uint32_t cells = hrw_event_cells(&ev);
	const uint32_t data = hrw_is_variable(&ev) ? hrw_ext_len(&ev) : 0;
	hrw_sched_event *cell = nullptr;
	if (static_cast<int64_t>(client->pool_used) + cells <= client->output_pool)
		cell = static_cast<hrw_sched_event *>(malloc(sizeof(hrw_sched_event) + data));
	if (cell == nullptr) {
		client->event_lost++;
		return;
	}
	cell->event = ev;
	cell->ump3 = ump3;
	cell->cells = cells;
	cell->queue = q;
	cell->writer = client;
	if (data != 0)
		memcpy(hrw_cell_data(cell), hrw_ext_data(&ev), data);
	if (hrw_is_variable(&ev)) {
		cell->event.data.ext.len = data;
		memset(cell->event.data.ext.ptr, 0, sizeof(cell->event.data.ext.ptr));
	}
	const bool real = (ev.flags & SNDRV_SEQ_TIME_STAMP_REAL) != 0;
	q->event_count++;
	client->pool_used += static_cast<int32_t>(cells);
	hrw_tq_insert_tail<&hrw_sched_event::writer_link>(client->cells, cell);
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
