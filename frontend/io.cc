// The device's data methods: read, write and poll.
//
// Events cross the device one at a time.  Clients of MIDI version 1 or 2
// read records of 32 bytes (snd_seq_ump_event) and write their UMP events
// as such; every other record is the 28-byte classic event.  A
// variable-length event on the way out takes two records, its inline data
// in the second, and on the way in is followed by its data.  Every
// ring, pool and status access is made under hrw_mtx.  Each wait and each
// pool sleep is made with the lock released and the client's reader_busy or
// writer_busy bit set, so that a second call of the same kind on the client
// is refused with CUSE_ERR_BUSY meanwhile; so is each copy, on a host whose
// copies may wait.  Where copies stay in the daemon's memory they are made
// under the lock, which then changes hands once per call, not per event.
//
// A read with nothing to return is kept by the host when it can keep one
// (cuse_read_park), and holds no thread: the turn under the lock that puts
// input in its client's ring answers it (hrw_input_arrived, from
// hrw_unlock), with everything that turn delivered.  Elsewhere the read
// waits on its client's condition variable, in one-second turns so that it
// notices a signal the host has no way to wake it for.
#include "frontend/io.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/client.h"
#include "core/event.h"
#include "core/lock.h"
#include "device/input.h"
#include "midi/ump.h"
#include "queue/schedule.h"
#include "route/midi_out.h"
#include "route/route.h"

namespace {

constexpr int HRW_EVENT_SIZE = static_cast<int>(sizeof(snd_seq_event));
constexpr int HRW_UMP_EVENT_SIZE = static_cast<int>(sizeof(snd_seq_ump_event));
constexpr int HRW_SYSEX_PIECE = 8;  // data bytes a variable-length event carries inline
constexpr useconds_t HRW_POOL_WAIT_US = 10000;
constexpr int HRW_RUN_MAX = 64;  // plain events a write routes together

pthread_cond_t hrw_input_cv[HRW_MAX_CLIENTS];  // a blocked read of client n waits on slot n

bool
hrw_is_variable(const snd_seq_event *ev)
{
	return (ev->flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
}

// An event that a write routes with the plain ones around it
// (hrw_dispatch_run): classic, of fixed length, for direct delivery to the
// subscribers of its port, and of no type that is skipped or routed apart.
bool
hrw_is_plain(const snd_seq_event *ev)
{
	return !hrw_is_ump(ev) && !hrw_is_variable(ev) && ev->queue == SNDRV_SEQ_QUEUE_DIRECT &&
	       ev->dest.client == SNDRV_SEQ_ADDRESS_SUBSCRIBERS && ev->type != SNDRV_SEQ_EVENT_ECHO &&
	       ev->type != SNDRV_SEQ_EVENT_NOTE && ev->type != SNDRV_SEQ_EVENT_SYSEX &&
	       ev->type != SNDRV_SEQ_EVENT_BOUNCE && ev->type != SNDRV_SEQ_EVENT_NONE;
}

// A note-on of velocity 0 goes on as the note-off it means.
void
hrw_zero_note_on_as_off(snd_seq_event *ev)
{
	if (ev->type == SNDRV_SEQ_EVENT_NOTEON && ev->data.note.velocity == 0)
		ev->type = SNDRV_SEQ_EVENT_NOTEOFF;
}

// Copies between the client and the daemon: under the lock where the host's
// copies cannot wait, otherwise with the lock released and the busy bit set.
// hrw_mtx held on entry and on return.
int
hrw_copy_out(hrw_client *c, const void *src, void *dst, int len) HRW_REQUIRES(hrw_mtx)
{
	if (cuse_copy_is_local())
		return cuse_copy_out(src, dst, len);
	c->status |= HRW_READER_BUSY;
	hrw_unlock_quiet();
	int rc = cuse_copy_out(src, dst, len);
	hrw_lock();
	c->status &= ~HRW_READER_BUSY;
	return rc;
}

int
hrw_copy_in(hrw_client *c, const void *src, void *dst, int len) HRW_REQUIRES(hrw_mtx)
{
	if (cuse_copy_is_local())
		return cuse_copy_in(src, dst, len);
	c->status |= HRW_WRITER_BUSY;
	hrw_unlock_quiet();
	int rc = cuse_copy_in(src, dst, len);
	hrw_lock();
	c->status &= ~HRW_WRITER_BUSY;
	return rc;
}

// Lays out one ring event as the client reads it, in records of `rec`
// bytes; returns its size.  A variable-length event carries its data
// inline, so the wire form is the event with a null pointer slot followed
// by one record of data.
int
hrw_wire_event(const hrw_event *e, int rec, uint8_t out[HRW_UMP_READ_ROOM])
{
	memcpy(out, e, rec);
	if (!hrw_is_variable(&e->ev))
		return rec;
	snd_seq_event *head = reinterpret_cast<snd_seq_event *>(out);
	memset(head->data.ext.ptr, 0, sizeof(head->data.ext.ptr));
	memset(out + rec, 0, rec);
	memcpy(out + rec, e->ev.data.ext.ptr, sizeof(e->ev.data.ext.ptr));
	return 2 * rec;
}

// Takes waiting events, each in its wire form, while they fit: to the
// client through the copy calls, or straight into a buffer of the daemon
// (`to_client` false: a kept read's answer).  Only a first event that does
// not fit fails (CUSE_ERR_INVALID), and it stays in the ring; an event is
// consumed even when its copy fails.  Returns the bytes stored, or the
// failed copy's code (what was stored before goes unreported).  hrw_mtx held.
int
hrw_take_events(hrw_client *c, uint8_t *pos, int len, bool to_client) HRW_REQUIRES(hrw_mtx)
{
	int total = 0;

	const int rec = hrw_record_size(c);
	while (hrw_ring_count(c) != 0) {
		const uint32_t slot = c->in_read % HRW_IN_RING_SIZE;
		// For a classic client a run of fixed-length events is already its
		// wire form, slot after slot: one copy takes the run.  A failed copy
		// consumes the run's first event, as it would one event.
		if (rec == HRW_EVENT_SIZE) {
			uint32_t most = hrw_ring_count(c);
			if (most > HRW_IN_RING_SIZE - slot)
				most = HRW_IN_RING_SIZE - slot;
			if (most > static_cast<uint32_t>(len / rec))
				most = static_cast<uint32_t>(len / rec);
			uint32_t run = 0;
			while (run < most && !hrw_is_variable(&c->in_ring[slot + run]))
				run++;
			if (run != 0) {
				const int n = static_cast<int>(run) * rec;
				if (!to_client) {
					memcpy(pos, &c->in_ring[slot], n);
				} else if (int rc = hrw_copy_out(c, &c->in_ring[slot], pos, n); rc != 0) {
					c->in_read++;
					return rc;
				}
				c->in_read += run;
				pos += n;
				total += n;
				len -= n;
				continue;
			}
		}
		const hrw_event ev = {c->in_ring[slot], c->in_ump3[slot]};
		uint8_t wire[HRW_UMP_READ_ROOM];
		int n = hrw_wire_event(&ev, rec, wire);
		if (n > len)
			return total != 0 ? total : CUSE_ERR_INVALID;
		c->in_read++;
		if (!to_client) {
			memcpy(pos, wire, n);
		} else if (int rc = hrw_copy_out(c, wire, pos, n); rc != 0) {
			return rc;
		}
		pos += n;
		total += n;
		len -= n;
	}
	return total;
}

// The host's fill call for a kept read of client `arg`, which is the next
// read an overflow fails.  hrw_mtx held.
int
hrw_fill_kept_read(void *arg, void *buf, int len) HRW_REQUIRES(hrw_mtx)
{
	hrw_client *c = static_cast<hrw_client *>(arg);
	if (c->status & HRW_OVERRUN) {
		c->status &= ~HRW_OVERRUN;
		return CUSE_ERR_NO_SPACE;
	}
	return hrw_take_events(c, static_cast<uint8_t *>(buf), len, false);
}

// The hand-over at the end of a turn under the lock (core/lock.h): input
// for the client's kept read, blocked read and poll, or its pollers told
// of room to write.  hrw_mtx held.
void
hrw_hand_over_to(int number, bool input) HRW_REQUIRES(hrw_mtx)
{
	if (input) {
		hrw_input_arrived(number);
	} else if (hrw_client *c = hrw_client_table[number]) {
		cuse_file_wakeup(c->file, nullptr, nullptr);
	}
}

// Waits up to one second for input.  False when the caller has a signal
// pending.  hrw_mtx held.
bool
hrw_wait_for_input(hrw_client *c) HRW_REQUIRES(hrw_mtx)
{
	struct timespec deadline = hrw_deadline_ms(1000);

	c->status |= HRW_READER_BUSY | HRW_READER_WAITS;
	hrw_cond_timedwait(&hrw_input_cv[c->number], &deadline);
	c->status &= ~(HRW_READER_BUSY | HRW_READER_WAITS);
	return !hrw_peer_signalled();
}

// Waits while `full()` says the client's pool has no room for what it
// writes next.  0 when it has; otherwise the value the write must return
// at once (the bytes so far, or the error when there are none).  hrw_mtx
// held.
template <typename Full>
int
hrw_wait_for_pool(hrw_client *c, int fflags, int total, Full full) HRW_REQUIRES(hrw_mtx)
{
	while (full()) {
		if (fflags & CUSE_FFLAG_NONBLOCK)
			return total != 0 ? total : CUSE_ERR_WOULDBLOCK;
		if (hrw_peer_signalled())
			return total != 0 ? total : CUSE_ERR_SIGNAL;
		// Pool slots come back from the timer thread and the MIDI
		// thread without a wake-up of their own, so look again every
		// 10 ms.  What this write delivered so far is handed over before
		// the sleep.
		c->status |= HRW_WRITER_BUSY;
		hrw_unlock();
		usleep(HRW_POOL_WAIT_US);
		hrw_lock();
		c->status &= ~HRW_WRITER_BUSY;
	}
	return 0;
}

// Whether the client's bytes for devices hold so much of its pool that
// `cells` more do not fit.  The devices give the cells back as they take
// the bytes, so a client that writes faster than a device plays waits for
// it in its write instead of losing what the device's buffer cannot hold.
bool
hrw_devices_hold_pool(const hrw_client *c, int32_t cells) HRW_REQUIRES(hrw_mtx)
{
	return c->out_cells > 0 && c->pool_used + cells > c->output_pool;
}

// Routes or schedules one event.  0 when it went out; otherwise the value
// the write must return at once (the bytes so far, or the error when there
// are none).  hrw_mtx held.
int
hrw_send_event(hrw_client *c, int fflags, snd_seq_event *ev, int total) HRW_REQUIRES(hrw_mtx)
{
	const bool direct = ev->queue == SNDRV_SEQ_QUEUE_DIRECT;
	// A scheduled event takes a pool slot, and so does a direct note with
	// duration: its note-off waits on a queue.  Any other direct event
	// waits only for room its bytes for devices may need.
	const bool needs_slot = !direct || ev->type == SNDRV_SEQ_EVENT_NOTE;
	const int32_t cells = static_cast<int32_t>(hrw_event_cells(ev));
	int rc = hrw_wait_for_pool(c, fflags, total, [&]() HRW_REQUIRES(hrw_mtx) {
		return needs_slot ? c->pool_used >= c->output_pool : hrw_devices_hold_pool(c, cells);
	});
	if (rc != 0)
		return rc;
	if (direct)
		hrw_dispatch_event(c, ev);
	else
		hrw_schedule_event(c, ev);
	return 0;
}

// Sends a SysEx message as events of at most 8 inline data bytes.  Each
// piece starts from the event as written, so what routing does to one piece
// (stamping rewrites queue, flags and time) never changes the next one.
int
hrw_send_sysex(hrw_client *c, int fflags, const snd_seq_event *ev, const uint8_t *data, uint32_t len, int total)
	HRW_REQUIRES(hrw_mtx)
{
	for (uint32_t off = 0; off < len; off += HRW_SYSEX_PIECE) {
		uint32_t n = len - off < HRW_SYSEX_PIECE ? len - off : HRW_SYSEX_PIECE;
		snd_seq_event piece = *ev;

		piece.data.ext.len = n;
		memset(piece.data.ext.ptr, 0, sizeof(piece.data.ext.ptr));
		memcpy(piece.data.ext.ptr, data + off, n);
		int rc = hrw_send_event(c, fflags, &piece, total);
		if (rc != 0)
			return rc;
	}
	return 0;
}

}  // namespace

int
hrw_read(cuse_dev *dev, int fflags, void *buf, int len)
{
	hrw_client *c = static_cast<hrw_client *>(cuse_dev_get_per_file_handle(dev));
	if (c == nullptr)
		return CUSE_ERR_INVALID;

	hrw_lock();
	if (c->status & HRW_READER_BUSY) {
		hrw_unlock_quiet();
		return CUSE_ERR_BUSY;
	}

	// An overflow of the input ring fails the next read once; the events
	// still waiting are read after that.
	if (c->status & HRW_OVERRUN) {
		c->status &= ~HRW_OVERRUN;
		hrw_unlock_quiet();
		return CUSE_ERR_NO_SPACE;
	}
	// A buffer that can hold no event is an error, not an end of file.
	if (len < hrw_record_size(c)) {
		hrw_unlock_quiet();
		return CUSE_ERR_INVALID;
	}

	// Only an empty read waits, and what was read is returned at once.
	int rc = 0;  // what the read returns
	for (;;) {
		rc = hrw_take_events(c, static_cast<uint8_t *>(buf), len, true);
		if (rc != 0)
			break;
		if (fflags & CUSE_FFLAG_NONBLOCK) {
			rc = CUSE_ERR_WOULDBLOCK;
			break;
		}
		int kept = cuse_read_park(buf, len);
		if (kept == 0 || kept == CUSE_ERR_BUSY || kept == CUSE_ERR_SIGNAL) {
			rc = kept == 0 ? CUSE_ERR_PARKED : kept;
			break;
		}
		if (!hrw_wait_for_input(c)) {
			rc = CUSE_ERR_SIGNAL;
			break;
		}
	}
	hrw_unlock_quiet();
	return rc;
}

int
hrw_write(cuse_dev *dev, int fflags, const void *buf, int len)
{
	hrw_client *c = static_cast<hrw_client *>(cuse_dev_get_per_file_handle(dev));
	if (c == nullptr)
		return CUSE_ERR_INVALID;

	hrw_lock();
	if (c->status & HRW_WRITER_BUSY) {
		hrw_unlock_quiet();
		return CUSE_ERR_BUSY;
	}

	// Returning 0 would make a write-everything loop spin.
	if (len < HRW_EVENT_SIZE) {
		hrw_unlock_quiet();
		return CUSE_ERR_INVALID;
	}

	const uint8_t *pos = static_cast<const uint8_t *>(buf);
	int total = 0;
	int rc = 0;  // non-zero: what the write returns instead of total
	uint8_t data[HRW_MAX_EXT_LEN];
	// Plain events in a row, of one source port, wait here and are routed
	// together, before any other event goes and before the write returns.
	snd_seq_event run[HRW_RUN_MAX];
	int nrun = 0;
	// Records from pos on already read into run[nrun] and after.  Where
	// copies stay in the daemon's memory, the records ahead are read in one
	// copy, as many as the run has room for; each is looked at in turn, and
	// those after an event that is not plain are read again, since its
	// data or its longer record comes first.
	const bool local = cuse_copy_is_local();
	int ahead = 0;
	while (len >= HRW_EVENT_SIZE) {
		if (nrun == HRW_RUN_MAX) {
			hrw_dispatch_run(c, run, nrun);
			nrun = 0;
		}
		// Plain events may go to devices too: between reads, the run so
		// far goes out and the write waits while devices hold its pool.
		if (ahead == 0 && hrw_devices_hold_pool(c, 1)) {
			hrw_dispatch_run(c, run, nrun);
			nrun = 0;
			rc = hrw_wait_for_pool(c, fflags, total,
			                       [&]() HRW_REQUIRES(hrw_mtx) { return hrw_devices_hold_pool(c, 1); });
			if (rc != 0)
				break;
		}
		// Read into the run's next slot, where a plain event stays.
		snd_seq_event *next = &run[nrun];
		if (ahead == 0) {
			int most = HRW_RUN_MAX - nrun;
			if (most > len / HRW_EVENT_SIZE)
				most = len / HRW_EVENT_SIZE;
			const int records = local ? most : 1;
			rc = hrw_copy_in(c, pos, next, records * HRW_EVENT_SIZE);
			if (rc != 0)
				break;
			ahead = records;
		}
		ahead--;
		next->source.client = static_cast<uint8_t>(c->number);
		int consumed = HRW_EVENT_SIZE;
		// Only clients of a MIDI version write UMP events; theirs are
		// 32-byte records, their other events 28 bytes as anyone's.
		if (c->midi_version == SNDRV_SEQ_CLIENT_LEGACY_MIDI)
			next->flags &= ~SNDRV_SEQ_EVENT_UMP;
		if (hrw_is_plain(next)) {
			if (nrun != 0 && next->source.port != run[0].source.port) {
				hrw_dispatch_run(c, run, nrun);
				memmove(run, next, static_cast<size_t>(ahead + 1) * sizeof(run[0]));
				nrun = 0;
				next = &run[0];
			}
			hrw_zero_note_on_as_off(next);
			nrun++;
			pos += consumed;
			total += consumed;
			len -= consumed;
			continue;
		}
		// The event with its fourth UMP word: whatever routing or a queue
		// keeps of a UMP event keeps that word too.
		hrw_event e = {};
		snd_seq_event &ev = e.ev;
		ev = *next;
		ahead = 0;
		hrw_dispatch_run(c, run, nrun);
		nrun = 0;
		if (hrw_is_ump(&ev)) {
			if (len < HRW_UMP_EVENT_SIZE) {
				rc = CUSE_ERR_INVALID;
				break;
			}
			rc = hrw_copy_in(c, pos + HRW_EVENT_SIZE, &e.ump3, sizeof(e.ump3));
			if (rc != 0)
				break;
			consumed = HRW_UMP_EVENT_SIZE;
			ev.flags &= ~SNDRV_SEQ_EVENT_LENGTH_MASK;  // a packet is its own length
			rc = hrw_send_event(c, fflags, &ev, total);
		} else if (hrw_is_variable(&ev)) {
			uint32_t ext = ev.data.ext.len & ~SNDRV_SEQ_EXT_MASK;
			ev.data.ext.len = ext;
			if (ext > static_cast<uint32_t>(HRW_MAX_EXT_LEN) ||
			    HRW_EVENT_SIZE + static_cast<int>(ext) > len) {
				rc = CUSE_ERR_INVALID;
				break;
			}
			consumed += static_cast<int>(ext);
			// Variable-length events other than SysEx are skipped with their data.
			if (ev.type == SNDRV_SEQ_EVENT_SYSEX) {
				rc = hrw_copy_in(c, pos + HRW_EVENT_SIZE, data, static_cast<int>(ext));
				if (rc == 0)
					rc = hrw_send_sysex(c, fflags, &ev, data, ext, total);
			}
		} else if (ev.type != SNDRV_SEQ_EVENT_SYSEX && ev.type != SNDRV_SEQ_EVENT_BOUNCE &&
		           ev.type != SNDRV_SEQ_EVENT_NONE) {
			hrw_zero_note_on_as_off(&ev);
			rc = hrw_send_event(c, fflags, &ev, total);
		}
		if (rc != 0)
			break;
		pos += consumed;
		total += consumed;
		len -= consumed;
	}
	hrw_dispatch_run(c, run, nrun);
	hrw_unlock();
	return rc != 0 ? rc : total;
}

int
hrw_poll(cuse_dev *dev, int, int events)
{
	hrw_client *c = static_cast<hrw_client *>(cuse_dev_get_per_file_handle(dev));
	if (c == nullptr)
		return CUSE_POLL_NONE;

	int mask = CUSE_POLL_NONE;
	hrw_lock();
	if ((events & CUSE_POLL_READ) && (c->status & HRW_CAN_RECEIVE) && hrw_ring_count(c) != 0)
		mask |= CUSE_POLL_READ;
	if ((events & CUSE_POLL_WRITE) && (c->status & HRW_CAN_SEND) && c->output_pool - c->pool_used >= c->output_room)
		mask |= CUSE_POLL_WRITE;
	hrw_unlock_quiet();
	return mask;
}

void
hrw_input_init(void)
{
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	for (pthread_cond_t &cv : hrw_input_cv)
		pthread_cond_init(&cv, &attr);
	pthread_condattr_destroy(&attr);
	hrw_set_hand_over(hrw_hand_over_to);
}

void
hrw_input_arrived(int number)
{
	hrw_client *c = hrw_client_table[number];
	if (c == nullptr)
		return;
	if (c->status & HRW_READER_WAITS)
		pthread_cond_signal(&hrw_input_cv[number]);
	cuse_file_wakeup(c->file, hrw_fill_kept_read, c);
}

void
hrw_wake_readers(void)
{
	for (hrw_client *c = hrw_clients.first; c != nullptr; c = c->link.next)
		if (c->status & HRW_READER_WAITS)
			pthread_cond_signal(&hrw_input_cv[c->number]);
}

void
hrw_wake_all(void)
{
	hrw_wake_clients();
	hrw_wake_readers();
	hrw_midi_wake();
	cuse_poll_wakeup();
}
