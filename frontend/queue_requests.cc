// The queue requests: the twelve that create, look up, steer and delete
// queues, and the removal of a client's pending events.  Each runs with
// hrw_mtx held on the argument buffer the dispatcher copied in.
#include <cstring>

#include "core/client.h"
#include "core/name.h"
#include "frontend/requests.h"
#include "host/cuse.h"
#include "midi/ump.h"
#include "queue/clock.h"
#include "queue/queue.h"
#include "timer/timer.h"

namespace {

// Request structures are handled as local copies: the argument buffer
// carries no alignment promise.
template <typename T>
T
load(const void *arg)
{
	T v;
	memcpy(&v, arg, sizeof(v));
	return v;
}

template <typename T>
void
store(void *arg, const T &v)
{
	memcpy(arg, &v, sizeof(v));
}

// Zeroes everything of a reply after its leading `queue` field.
template <typename T>
void
clear_after_queue(T *reply)
{
	memset(reinterpret_cast<char *>(reply) + sizeof(int32_t), 0, sizeof(T) - sizeof(int32_t));
}

// The allocated queue a request names in its leading `queue` field.
hrw_queue *
request_queue(const void *arg) HRW_REQUIRES(hrw_mtx)
{
	return hrw_lookup_queue(static_cast<uint32_t>(load<int32_t>(arg)));
}

// The queue a changing request names, when the caller may change it:
// 0, or the code of the first check that fails.
int
changeable(const void *arg, const hrw_client *caller, hrw_queue **q) HRW_REQUIRES(hrw_mtx)
{
	*q = request_queue(arg);
	if (*q == nullptr)
		return CUSE_ERR_INVALID;
	if (!hrw_queue_may_change(*q, caller->number))
		return CUSE_ERR_OTHER;
	return 0;
}

// The frame of the read-only requests: the queue lookup, then a reply of
// type T with everything after `queue` zeroed and filled in by fill(q, r).
template <typename T, typename Fill>
int
answer(void *arg, Fill fill) HRW_REQUIRES(hrw_mtx)
{
	hrw_queue *q = request_queue(arg);
	if (q == nullptr)
		return CUSE_ERR_INVALID;
	T reply = load<T>(arg);
	clear_after_queue(&reply);
	fill(*q, reply);
	store(arg, reply);
	return 0;
}

bool
is_note(uint8_t type)
{
	return type >= SNDRV_SEQ_EVENT_NOTE && type <= SNDRV_SEQ_EVENT_KEYPRESS;
}

bool
is_controller(uint8_t type)
{
	return type >= SNDRV_SEQ_EVENT_CONTROLLER && type <= SNDRV_SEQ_EVENT_REGPARAM;
}

// Whether a scheduled event meets every criterion set in a removal request.
bool
removal_matches(const snd_seq_remove_events &re, const snd_seq_event &ev)
{
	uint32_t mode = re.remove_mode;
	// The destination is the queue with the address: q:client:port.
	if ((mode & SNDRV_SEQ_REMOVE_DEST) &&
	    (ev.queue != re.queue || ev.dest.client != re.dest.client || ev.dest.port != re.dest.port))
		return false;
	// A UMP event's channel and kind are in its packet.
	const bool ump = hrw_is_ump(&ev);
	bool ump_note = false;
	const int ump_channel = ump ? hrw_ump_channel(ev.data.raw32[0], &ump_note) : -1;
	if (mode & SNDRV_SEQ_REMOVE_DEST_CHANNEL) {
		if (ump) {
			if (ump_channel != re.channel)
				return false;
		} else if (is_note(ev.type)) {
			if (ev.data.note.channel != re.channel)
				return false;
		} else if (is_controller(ev.type)) {
			if (ev.data.control.channel != re.channel)
				return false;
		} else {
			return false;
		}
	}
	if (mode & (SNDRV_SEQ_REMOVE_TIME_BEFORE | SNDRV_SEQ_REMOVE_TIME_AFTER)) {
		bool by_tick = (mode & SNDRV_SEQ_REMOVE_TIME_TICK) != 0;
		bool real = (ev.flags & SNDRV_SEQ_TIME_STAMP_REAL) != 0;
		if (by_tick == real)
			return false;  // on the other kind of list
		int32_t d =
			by_tick ? hrw_tick_diff(ev.time.tick, re.time.tick) : hrw_time_diff(ev.time.time, re.time.time);
		if ((mode & SNDRV_SEQ_REMOVE_TIME_BEFORE) && d >= 0)
			return false;
		if ((mode & SNDRV_SEQ_REMOVE_TIME_AFTER) && d < 0)
			return false;
	}
	if ((mode & SNDRV_SEQ_REMOVE_EVENT_TYPE) && ev.type != re.type)
		return false;
	if ((mode & SNDRV_SEQ_REMOVE_IGNORE_OFF) &&
	    (ump ? hrw_ump_is_note_off(ev.data.raw32[0]) : ev.type == SNDRV_SEQ_EVENT_NOTEOFF))
		return false;
	if ((mode & SNDRV_SEQ_REMOVE_TAG_MATCH) && ev.tag != re.tag)
		return false;
	return true;
}

}  // namespace

int
hrw_ioctl_create_queue(hrw_client *caller, void *arg)
{
	hrw_queue *q = nullptr;
	for (hrw_queue &e : hrw_queues) {
		if (!(e.flags & HRW_Q_ALLOCATED)) {
			q = &e;
			break;
		}
	}
	if (q == nullptr)
		return CUSE_ERR_NO_MEMORY;

	auto info = load<snd_seq_queue_info>(arg);
	size_t n = q - hrw_queues;
	q->flags = HRW_Q_ALLOCATED | ((info.locked & 1) ? HRW_Q_LOCKED : 0);
	q->owner = caller->number;
	// The creator uses its queue from the start, so that another client
	// joining and leaving is never the first or last user.  The queue
	// stays stopped until it is started.
	q->users = {};
	hrw_bit_set(q->users, caller->number);
	q->user_count = 1;
	hrw_queue_set_defaults(q);
	// A new queue stands at zero, not where the entry's last holder left it.
	q->cur_sec = q->cur_nsec = q->cur_tick = 0;
	q->tick_rem = 0;

	info.queue = static_cast<int32_t>(n);
	info.owner = caller->number;
	if (info.name[0] == '\0')
		snprintf(info.name, sizeof(info.name), "Queue-%zu", n);
	hrw_copy_name(q->name, info.name);
	store(arg, info);
	return 0;
}

int
hrw_ioctl_delete_queue(hrw_client *caller, void *arg)
{
	hrw_queue *q = request_queue(arg);
	if (q == nullptr || q->owner != caller->number)
		return CUSE_ERR_INVALID;
	hrw_queue_clear(q);
	return 0;
}

int
hrw_ioctl_get_queue_info(hrw_client *, void *arg)
{
	return answer<snd_seq_queue_info>(arg, [](const hrw_queue &q, snd_seq_queue_info &info) HRW_REQUIRES(hrw_mtx) {
		info.owner = q.owner;
		info.locked = (q.flags & HRW_Q_LOCKED) ? 1 : 0;
		hrw_copy_name(info.name, q.name);
	});
}

int
hrw_ioctl_set_queue_info(hrw_client *caller, void *arg)
{
	auto info = load<snd_seq_queue_info>(arg);
	if (info.owner != caller->number)
		return CUSE_ERR_INVALID;
	hrw_queue *q;
	if (int r = changeable(arg, caller, &q))
		return r;
	if (info.locked & 1)
		q->flags |= HRW_Q_LOCKED;
	else
		q->flags &= ~HRW_Q_LOCKED;
	q->owner = caller->number;
	if (info.locked & 1)
		hrw_queue_use(q, caller->number, true);
	hrw_copy_name(q->name, info.name);
	return 0;
}

int
hrw_ioctl_get_named_queue(hrw_client *, void *arg)
{
	auto info = load<snd_seq_queue_info>(arg);
	for (int n = 0; n < HRW_MAX_QUEUES; n++) {
		const hrw_queue &q = hrw_queues[n];
		if (!(q.flags & HRW_Q_ALLOCATED) || strncmp(q.name, info.name, sizeof(info.name)) != 0)
			continue;
		info.queue = n;
		info.owner = q.owner;
		info.locked = (info.locked & ~1) | ((q.flags & HRW_Q_LOCKED) ? 1 : 0);
		store(arg, info);
		return 0;
	}
	return CUSE_ERR_INVALID;
}

int
hrw_ioctl_get_queue_status(hrw_client *, void *arg)
{
	return answer<snd_seq_queue_status>(arg, [](hrw_queue &q, snd_seq_queue_status &st) HRW_REQUIRES(hrw_mtx) {
		hrw_queue_catch_up(&q);
		st.events = q.event_count;
		st.tick = q.cur_tick;
		st.time.tv_sec = q.cur_sec;
		st.time.tv_nsec = q.cur_nsec;
		st.running = (q.flags & HRW_Q_RUNNING) ? 1 : 0;
	});
}

int
hrw_ioctl_get_queue_tempo(hrw_client *caller, void *arg)
{
	const bool base = hrw_speaks(caller, HRW_PROTOCOL_1_0_4);
	return answer<snd_seq_queue_tempo>(arg,
	                                   [base](const hrw_queue &q, snd_seq_queue_tempo &t) HRW_REQUIRES(hrw_mtx) {
						   t.tempo = q.tempo;
						   t.ppq = q.ppq;
						   t.skew_value = q.skew_value;
						   t.skew_base = q.skew_base;
						   if (base)
							   t.tempo_base = static_cast<uint16_t>(q.tempo_base);
					   });
}

// The time up to the change counts at the old tick length; the timer thread
// is woken to recompute its deadline at the new one.
int
hrw_ioctl_set_queue_tempo(hrw_client *caller, void *arg)
{
	hrw_queue *q;
	if (int r = changeable(arg, caller, &q))
		return r;
	auto t = load<snd_seq_queue_tempo>(arg);
	if (t.tempo == 0 || t.ppq <= 0 || (t.skew_base & (t.skew_base - 1)) != 0)
		return CUSE_ERR_INVALID;
	// Both skew fields 0 leave the skew alone (a cleared record that sets
	// tempo and ppq only); one of them 0 asks for a skew no queue can have.
	if ((t.skew_value == 0) != (t.skew_base == 0))
		return CUSE_ERR_INVALID;
	// Older protocols keep the base as reserved bytes: their tempo is in us.
	uint32_t base = hrw_speaks(caller, HRW_PROTOCOL_1_0_4) ? t.tempo_base : 0;
	if (base == 0)
		base = HRW_DEFAULT_TEMPO_BASE;
	if (base != HRW_DEFAULT_TEMPO_BASE && base != HRW_FINE_TEMPO_BASE)
		return CUSE_ERR_INVALID;
	hrw_queue_catch_up(q);
	q->tempo = t.tempo;
	q->tempo_base = base;
	q->ppq = t.ppq;
	if (t.skew_base != 0) {
		q->skew_base = t.skew_base;
		q->skew_value = t.skew_value;
	}
	hrw_queue_recompute(q);
	hrw_timer_kick();
	return 0;
}

int
hrw_ioctl_get_queue_timer(hrw_client *, void *arg)
{
	return answer<snd_seq_queue_timer>(arg, [](const hrw_queue &q, snd_seq_queue_timer &t) HRW_REQUIRES(hrw_mtx) {
		t.type = SNDRV_SEQ_TIMER_ALSA;
		snd_timer_id id = hrw_tmr_global_id(q.timer_device);
		static_assert(sizeof(id) == sizeof(t.u.alsa.id));
		memcpy(t.u.alsa.id, &id, sizeof(id));
		t.u.alsa.resolution = q.resolution;
	});
}

// A queue runs on one of the global timers of the timer node; an id that
// names none (a sound card's timer, say) gets the system timer, as a timer
// that cannot be opened does.  The clock keeps the queue's time the same
// way on either.

int
hrw_ioctl_set_queue_timer(hrw_client *caller, void *arg)
{
	auto t = load<snd_seq_queue_timer>(arg);
	if (t.type != SNDRV_SEQ_TIMER_ALSA)
		return CUSE_ERR_INVALID;
	hrw_queue *q;
	if (int r = changeable(arg, caller, &q))
		return r;
	snd_timer_id id;
	memcpy(&id, t.u.alsa.id, sizeof(id));
	const hrw_tmr_global *g = hrw_tmr_find(id);
	q->timer_device = g != nullptr ? g->device : SNDRV_TIMER_GLOBAL_SYSTEM;
	q->resolution = t.u.alsa.resolution;
	return 0;
}

int
hrw_ioctl_get_queue_client(hrw_client *caller, void *arg)
{
	int32_t me = caller->number;
	return answer<snd_seq_queue_client>(arg,
	                                    [me](const hrw_queue &q, snd_seq_queue_client &qc) HRW_REQUIRES(hrw_mtx) {
						    qc.client = me;
						    qc.used = hrw_bit_test(q.users, me);
					    });
}

// A client sets only its own use; the request's `client` is not looked at.
int
hrw_ioctl_set_queue_client(hrw_client *caller, void *arg)
{
	hrw_queue *q = request_queue(arg);
	if (q == nullptr)
		return CUSE_ERR_INVALID;
	auto qc = load<snd_seq_queue_client>(arg);
	if (qc.used >= 0)
		hrw_queue_use(q, caller->number, qc.used != 0);
	return hrw_ioctl_get_queue_client(caller, arg);
}

// Players call this to stop: INPUT empties the caller's ring, OUTPUT frees
// the caller's scheduled events that meet every criterion asked for.
int
hrw_ioctl_remove_events(hrw_client *caller, void *arg)
{
	auto re = load<snd_seq_remove_events>(arg);
	if (re.remove_mode & SNDRV_SEQ_REMOVE_INPUT)
		caller->program->in_read = caller->program->in_write;
	if (re.remove_mode & SNDRV_SEQ_REMOVE_OUTPUT) {
		int32_t me = caller->number;
		hrw_free_cells_where([&re, me](const snd_seq_event &ev) {
			return ev.source.client == me && removal_matches(re, ev);
		});
	}
	return 0;
}
