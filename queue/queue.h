// The 32 timing queues: the table, the scheduled-event cells and the
// clean-up when a client goes.  Everything runs with
// hrw_mtx held.
#pragma once

#include <cstdint>

#include "core/alsa.h"
#include "core/list.h"
#include "core/lock.h"

struct hrw_client;

constexpr int HRW_MAX_QUEUES = 32;
// The tempo bases a queue takes: ns per tempo unit.
constexpr uint32_t HRW_DEFAULT_TEMPO_BASE = 1000;  // tempo in microseconds
constexpr uint32_t HRW_FINE_TEMPO_BASE = 10;       // tempo in units of 10 ns

struct hrw_queue;

// A scheduled event.  It stands on two lists: its queue's time or tick list
// (`link`, in time order) and its writer's `cells` (`writer_link`, in the
// order written), so that a client's cells are found without looking at
// anyone else's.  The data of a variable-length one follows the record in
// the same allocation (hrw_cell_data), `event.data.ext.ptr` pointing
// nowhere; `cells` is what it takes of its writer's pool.
struct hrw_sched_event {
	hrw_tq_link<hrw_sched_event> link HRW_GUARDED_BY(hrw_mtx);
	hrw_tq_link<hrw_sched_event> writer_link HRW_GUARDED_BY(hrw_mtx);
	hrw_queue *queue HRW_GUARDED_BY(hrw_mtx);     // the queue that holds it
	hrw_client *writer HRW_GUARDED_BY(hrw_mtx);   // its source, on whose `cells` it stands; outlives it
	snd_seq_event event HRW_GUARDED_BY(hrw_mtx);  // `time` already absolute
	uint32_t ump3 HRW_GUARDED_BY(hrw_mtx);        // the fourth word of a UMP event
	uint32_t cells HRW_GUARDED_BY(hrw_mtx);
};

// The data bytes after a cell's record.
inline uint8_t *
hrw_cell_data(hrw_sched_event *e)
{
	return reinterpret_cast<uint8_t *>(e + 1);
}

// flags bits
constexpr uint8_t HRW_Q_RUNNING = 1 << 0;
constexpr uint8_t HRW_Q_ALLOCATED = 1 << 1;
constexpr uint8_t HRW_Q_LOCKED = 1 << 2;

struct hrw_queue {
	hrw_tq_head<hrw_sched_event> time_events HRW_GUARDED_BY(hrw_mtx);  // real-time cells, ascending
	hrw_tq_head<hrw_sched_event> tick_events HRW_GUARDED_BY(hrw_mtx);  // tick cells, ascending
	char name[64] HRW_GUARDED_BY(hrw_mtx);
	uint32_t sample_sec HRW_GUARDED_BY(hrw_mtx);  // clock sample at the last update
	uint32_t sample_nsec HRW_GUARDED_BY(hrw_mtx);
	uint32_t sample_wraps HRW_GUARDED_BY(hrw_mtx);
	uint32_t cur_sec HRW_GUARDED_BY(hrw_mtx);  // real-time position
	uint32_t cur_nsec HRW_GUARDED_BY(hrw_mtx);
	uint32_t cur_tick HRW_GUARDED_BY(hrw_mtx);  // tick position, wraps mod 2^32
	uint64_t ns_per_tick HRW_GUARDED_BY(hrw_mtx);
	uint64_t tick_rem HRW_GUARDED_BY(hrw_mtx);  // elapsed ns not yet a whole tick
	int32_t owner HRW_GUARDED_BY(hrw_mtx);
	uint32_t tempo HRW_GUARDED_BY(hrw_mtx);       // tempo units per quarter note
	uint32_t tempo_base HRW_GUARDED_BY(hrw_mtx);  // ns per tempo unit: 1000 (tempo in us) or 10
	int32_t ppq HRW_GUARDED_BY(hrw_mtx);
	uint32_t skew_value HRW_GUARDED_BY(hrw_mtx);
	uint32_t skew_base HRW_GUARDED_BY(hrw_mtx);
	uint32_t resolution HRW_GUARDED_BY(hrw_mtx);
	int32_t timer_device HRW_GUARDED_BY(hrw_mtx);  // the global timer it names
	int32_t user_count HRW_GUARDED_BY(hrw_mtx);
	hrw_client_set users HRW_GUARDED_BY(hrw_mtx);  // the clients that use it; user_count of them
	int32_t event_count HRW_GUARDED_BY(hrw_mtx);
	uint8_t flags HRW_GUARDED_BY(hrw_mtx);
};

extern hrw_queue hrw_queues[HRW_MAX_QUEUES] HRW_GUARDED_BY(hrw_mtx);
// Times the note-offs of notes with duration sent for direct delivery:
// running in real time from start-up, never seen by clients (it has no
// number), its cells counted in their senders' pools like any other.
extern hrw_queue hrw_direct_offs HRW_GUARDED_BY(hrw_mtx);

// Sets up the queue table and starts the direct note-offs' queue, after
// hrw_clock_init.  Takes hrw_mtx itself.
void hrw_queue_init(void) HRW_EXCLUDES(hrw_mtx);
// Carries a running queue forward to the cached clock.
void hrw_queue_update(hrw_queue *q) HRW_REQUIRES(hrw_mtx);
// Stamps ev with the present time of `queue` (real or in ticks); false,
// with ev untouched, when the queue is not allocated.
bool hrw_stamp_event(uint32_t queue, bool real, snd_seq_event *ev) HRW_REQUIRES(hrw_mtx);
// The allocated queue numbered n, or null.
hrw_queue *hrw_lookup_queue(uint32_t n) HRW_REQUIRES(hrw_mtx);
// Puts tempo, tempo base, ppq, skew and resolution back to a new queue's.
void hrw_queue_set_defaults(hrw_queue *q) HRW_REQUIRES(hrw_mtx);
// ns_per_tick from tempo, ppq and skew.
void hrw_queue_recompute(hrw_queue *q) HRW_REQUIRES(hrw_mtx);
// Brings q to the present: reads the clock (inside a timer pass, the
// pass's own) and carries q forward.  Done before a position is read, and
// before the position or rate changes, so the time since the last update
// counts at the old rate from the old position.
void hrw_queue_catch_up(hrw_queue *q) HRW_REQUIRES(hrw_mtx);
// Frees every cell of q and marks it no longer allocated.
void hrw_queue_clear(hrw_queue *q) HRW_REQUIRES(hrw_mtx);
// Marks or unmarks `client` as a user of q.
void hrw_queue_use(hrw_queue *q, int32_t client, bool use) HRW_REQUIRES(hrw_mtx);
// Gives up the use `client` makes of every queue, and frees those it owns.
void hrw_release_client_queues(int32_t client) HRW_REQUIRES(hrw_mtx);
// Frees every cell `client` wrote, on every queue; costs its own cells.
void hrw_drop_client_events(hrw_client *client) HRW_REQUIRES(hrw_mtx);
// Takes up to `max` of the cells `client` wrote off their queues, as
// hrw_queue_take_cell does, into `out`; returns how many.  The caller frees
// them, after the lock: a client with a full pool goes in short turns.
int hrw_take_client_cells(hrw_client *client, hrw_sched_event **out, int max) HRW_REQUIRES(hrw_mtx);
// Takes a cell off `list` of q and off its writer's cells and gives back
// its writer's pool cells; the caller frees it.
void hrw_queue_take_cell(hrw_queue *q, hrw_tq_head<hrw_sched_event> &list, hrw_sched_event *e) HRW_REQUIRES(hrw_mtx);
// The same, and frees it.
void hrw_queue_free_cell(hrw_queue *q, hrw_tq_head<hrw_sched_event> &list, hrw_sched_event *e) HRW_REQUIRES(hrw_mtx);
// Frees every cell on one list of q whose event is doomed, giving back its
// sender's pool slot.
template <typename Pred>
void
hrw_free_cells(hrw_queue *q, hrw_tq_head<hrw_sched_event> &list, Pred doomed) HRW_REQUIRES(hrw_mtx)
{
	hrw_sched_event *e = list.first;
	while (e != nullptr) {
		// Saved first: the cell is freed below.
		hrw_sched_event *next = hrw_tq_next<&hrw_sched_event::link>(e);
		if (doomed(e->event))
			hrw_queue_free_cell(q, list, e);
		e = next;
	}
}
// The same on both lists of every queue, and on the note-offs of direct
// notes.
template <typename Pred>
void
hrw_free_cells_where(Pred doomed) HRW_REQUIRES(hrw_mtx)
{
	for (hrw_queue &q : hrw_queues) {
		hrw_free_cells(&q, q.time_events, doomed);
		hrw_free_cells(&q, q.tick_events, doomed);
	}
	hrw_free_cells(&hrw_direct_offs, hrw_direct_offs.time_events, doomed);
}
// Gives back `cells` pool cells of the client numbered `client`, if it is
// still there; when that gives it write room again, its pollers are told
// at the end of the turn (hrw_room_pending).
void hrw_pool_release(int32_t client, int32_t cells) HRW_REQUIRES(hrw_mtx);

// The owner-and-lock rule: client c may change the queue.
inline bool
hrw_queue_may_change(const hrw_queue *q, int32_t c) HRW_REQUIRES(hrw_mtx)
{
	return !(q->flags & HRW_Q_LOCKED) || q->owner == c;
}

// Takes a fresh clock sample and sets the queue running; from_zero also
// puts both positions back to zero (start, as against continue).  Wakes the
// timer thread.
void hrw_queue_begin(hrw_queue *q, bool from_zero) HRW_REQUIRES(hrw_mtx);

// Serial-number order of queue times, so that positions may wrap.
// Ticks: a - b as a signed distance.
inline int32_t
hrw_tick_diff(uint32_t a, uint32_t b)
{
	return static_cast<int32_t>(a - b);
}

// Real time: whole seconds from b to a, borrowing one when the nanoseconds
// go negative; negative when a is earlier than b, 0 or more when it is not.
inline int32_t
hrw_time_diff(const snd_seq_real_time &a, const snd_seq_real_time &b)
{
	uint32_t ds = a.tv_sec - b.tv_sec;
	if (static_cast<int32_t>(a.tv_nsec - b.tv_nsec) < 0)
		ds--;
	return static_cast<int32_t>(ds);
}
