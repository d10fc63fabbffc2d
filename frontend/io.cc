// The device's data methods: read, write and poll.
//
// Events cross the device one at a time.  Clients of MIDI version 1 or 2
// read records of 32 bytes (snd_seq_ump_event) and write their UMP events
// as such; every other record is the 28-byte classic event.  A
// variable-length event (SysEx, USR_VAR0-4) travels whole: written, it is
// its record followed by its data; read, its record followed by the data
// padded to whole records, as libasound unpacks it.  A write takes its
// buffer one whole event at a time through the reader of
// frontend/written.h, whose classifier says what becomes of each.  The lock
// rule is HACKING.md's; here, each wait and each pool sleep is made with
// the lock released and the client's reader_busy or writer_busy bit set,
// so that a second call of the same kind on the client
// is refused with CUSE_ERR_BUSY meanwhile; so is each copy, on a host whose
// copies may wait.  Where copies stay in the daemon's memory they are made
// under the lock, which then changes hands once per call, not per event.
//
// A read with nothing to return is kept by the host when it can keep one
// (cuse_read_park), and holds no thread: the turn under the lock that puts
// input in its client's ring fills it (hrw_input_arrived, from hrw_unlock)
// with everything that turn delivered, and answers it once the lock is
// released.  Elsewhere the read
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
#include "frontend/written.h"
#include "queue/schedule.h"
#include "route/midi_out.h"
#include "route/route.h"

namespace {

constexpr int HRW_EVENT_SIZE = static_cast<int>(sizeof(snd_seq_event));
constexpr int HRW_UMP_EVENT_SIZE = static_cast<int>(sizeof(snd_seq_ump_event));
constexpr useconds_t HRW_POOL_WAIT_US = 10000;
constexpr int HRW_RUN_MAX = 64;  // plain events a write routes together

pthread_cond_t hrw_input_cv[HRW_MAX_CLIENTS];  // a blocked read of client n waits on slot n

// Copies to the client: under the lock where the host's copies cannot
// wait, otherwise with the lock released and the reader_busy bit set.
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

// Stores `n` bytes for the client: through the copy calls, or straight
// into a buffer of the daemon (`to_client` false: a kept read's answer).
// hrw_mtx held.
int
hrw_store(hrw_client *c, const void *src, uint8_t *pos, int n, bool to_client) HRW_REQUIRES(hrw_mtx)
{
	if (!to_client) {
		memcpy(pos, src, static_cast<size_t>(n));
		return 0;
	}
	return hrw_copy_out(c, src, pos, n);
}

// The same for `cells` cells of the ring from `cell` on, as they stand.
int
hrw_store_cells(hrw_client *c, uint32_t cell, uint32_t cells, uint8_t *pos, bool to_client) HRW_REQUIRES(hrw_mtx)
{
	const uint32_t slot = cell % HRW_IN_RING_SIZE;
	const uint32_t first = cells < HRW_IN_RING_SIZE - slot ? cells : HRW_IN_RING_SIZE - slot;
	const snd_seq_event *ring = c->program->in_ring;
	int rc = hrw_store(c, &ring[slot], pos, static_cast<int>(first * HRW_CELL_SIZE), to_client);
	if (rc == 0 && first < cells)
		rc = hrw_store(c, &ring[0], pos + first * HRW_CELL_SIZE,
		               static_cast<int>((cells - first) * HRW_CELL_SIZE), to_client);
	return rc;
}

// The size of the next event in the wire form of a reader of `rec`-byte
// records: its record, and for a variable-length one its data padded to
// whole records, where libasound looks for it.
int
hrw_wire_size(const hrw_client *c, int rec) HRW_REQUIRES(hrw_mtx)
{
	const hrw_program *p = c->program;
	const snd_seq_event &head = p->in_ring[p->in_read % HRW_IN_RING_SIZE];
	if (!hrw_is_variable(&head))
		return rec;
	const uint32_t len = hrw_ext_len(&head);
	return rec + static_cast<int>((len + rec - 1) / rec) * rec;
}

// Drops the event at the head of the client's ring, counted lost to its
// sender: the one that no read of this reader can take.
void
hrw_drop_head(hrw_client *c) HRW_REQUIRES(hrw_mtx)
{
	hrw_program *p = c->program;
	const snd_seq_event &head = p->in_ring[p->in_read % HRW_IN_RING_SIZE];
	if (hrw_client *src = hrw_find_client(head.source.client))
		src->event_lost++;
	p->in_read += hrw_event_cells(&head);
}

// Takes waiting events whole, while they fit: a classic reader's records
// and data stand in the ring as it reads them, so that runs of cells go
// out in one copy (two where the ring turns); a UMP reader's event is laid
// out in its 32-byte records first.  An event that does not fit waits for
// the next read, unless it comes first: libasound reads with the whole of
// its input buffer each time, so a read that cannot hold the first event
// means that none of the reader's reads ever will.  That event is dropped,
// counted lost to its sender, and the read fails with CUSE_ERR_NO_SPACE,
// the overflow libasound's callers know, after which the events behind it
// flow.  An event is consumed even when its copy fails.  Returns the bytes
// stored, or the failed copy's code (what was stored before goes
// unreported).  hrw_mtx held.
int
hrw_take_events(hrw_client *c, uint8_t *pos, int len, bool to_client) HRW_REQUIRES(hrw_mtx)
{
	int total = 0;

	hrw_program *p = c->program;
	const int rec = hrw_record_size(c);
	while (hrw_ring_count(c) != 0) {
		if (rec == HRW_EVENT_SIZE) {
			// The whole events that fit, counted in cells.
			const uint32_t waiting = hrw_ring_count(c);
			const uint32_t room = static_cast<uint32_t>(len / rec);
			uint32_t cells = 0, first = 0;
			while (cells < waiting) {
				const uint32_t k =
					hrw_event_cells(&p->in_ring[(p->in_read + cells) % HRW_IN_RING_SIZE]);
				if (k > room - cells)
					break;
				cells += k;
				if (first == 0)
					first = k;
			}
			if (cells == 0)
				break;
			// A failed copy consumes the first event, as it would one event.
			if (int rc = hrw_store_cells(c, p->in_read, cells, pos, to_client); rc != 0) {
				p->in_read += first;
				return rc;
			}
			p->in_read += cells;
			const int n = static_cast<int>(cells) * rec;
			pos += n;
			total += n;
			len -= n;
			continue;
		}
		const int n = hrw_wire_size(c, rec);
		if (n > len)
			break;
		const uint32_t slot = p->in_read % HRW_IN_RING_SIZE;
		const snd_seq_event &head = p->in_ring[slot];
		const uint32_t cells = hrw_event_cells(&head);
		uint8_t wire[HRW_UMP_EVENT_SIZE + HRW_MAX_EXT_LEN + HRW_UMP_EVENT_SIZE];
		const hrw_event e = {head, p->in_ump3[slot]};
		memcpy(wire, &e, HRW_UMP_EVENT_SIZE);
		if (cells > 1) {
			const uint32_t data = hrw_ext_len(&head);
			hrw_ring_bytes_out(c, p->in_read + 1, wire + rec, data);
			memset(wire + rec + data, 0, static_cast<size_t>(n - rec) - data);
		}
		p->in_read += cells;
		if (int rc = hrw_store(c, wire, pos, n, to_client); rc != 0)
			return rc;
		pos += n;
		total += n;
		len -= n;
	}
	if (total != 0 || hrw_ring_count(c) == 0)
		return total;
	hrw_drop_head(c);
	return CUSE_ERR_NO_SPACE;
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

// Client `number` received input: its kept read is filled, its blocked
// read woken and its poll noted, each only if there is one; the answer and
// the notice go once hrw_mtx is released.  What the host did with them,
// as cuse_file_wakeup tells it (`full`: nothing was done).  hrw_mtx held.
cuse_wake
hrw_input_arrived(int number) HRW_REQUIRES(hrw_mtx)
{
	hrw_client *c = hrw_client_table[number];
	if (c == nullptr || c->program == nullptr)
		return cuse_wake::done;
	if (c->status & HRW_READER_WAITS)
		pthread_cond_signal(&hrw_input_cv[number]);
	return cuse_file_wakeup(c->program->file, hrw_fill_kept_read, c);
}

// The clients marked for room to write: their pollers told.  What is left
// of the turn, as hrw_turn_held says it.  hrw_mtx held.
unsigned
hrw_room_handed_over(void) HRW_REQUIRES(hrw_mtx)
{
	unsigned left = 0;
	for (int n; (n = hrw_bit_take(hrw_room_pending)) < HRW_MAX_CLIENTS;) {
		const hrw_client *c = hrw_client_table[n];
		if (c == nullptr || c->program == nullptr)
			continue;
		const cuse_wake w = cuse_file_wakeup(c->program->file, nullptr, nullptr);
		if (w == cuse_wake::full) {
			hrw_bit_set(hrw_room_pending, n);
			return HRW_TURN_AFTER | HRW_TURN_AGAIN;
		}
		if (w == cuse_wake::held)
			left |= HRW_TURN_AFTER;
	}
	return left;
}

// The end of a turn under the lock (core/lock.h): the hand-over to the
// marked clients (input for a client's kept read, blocked read and poll,
// or its pollers told of room to write), and the bytes the turn put in
// empty device buffers taken out.  What the hand-over gives the host waits
// in the thread's outbox until the turn has released the lock.  hrw_mtx
// held.
unsigned
hrw_turn_held(void) HRW_REQUIRES(hrw_mtx)
{
	unsigned left = 0;
	cuse_hold_answers();
	// A hand-over may mark more clients; they are taken in the same turn.
	// One that cannot be made now stays marked for the next round.
	for (int n; (n = hrw_bit_take(hrw_wake_pending)) < HRW_MAX_CLIENTS;) {
		const cuse_wake w = hrw_input_arrived(n);
		if (w == cuse_wake::done)
			continue;
		if (w == cuse_wake::full) {
			hrw_bit_set(hrw_wake_pending, n);
			left = HRW_TURN_AFTER | HRW_TURN_AGAIN;
			break;
		}
		left |= HRW_TURN_AFTER;  // held: sent after the lock
	}
	if (!(left & HRW_TURN_AGAIN) && hrw_bit_any(hrw_room_pending))
		left |= hrw_room_handed_over();
	if (hrw_midi_out_marked() && hrw_midi_out_take_marked())
		left |= HRW_TURN_AFTER;
	return left;
}

// What the turn left for after the lock: the answers and notices its
// hand-over gave out, and the device bytes it took.
void
hrw_turn_released(void) HRW_EXCLUDES(hrw_mtx)
{
	cuse_send_answers();
	hrw_midi_out_write_taken();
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

// Routes (`direct`) or schedules one event.  0 when it went out;
// otherwise the value the write must return at once (the bytes so far, or
// the error when there are none).  hrw_mtx held.
int
hrw_send_event(hrw_client *c, int fflags, snd_seq_event *ev, bool direct, int total) HRW_REQUIRES(hrw_mtx)
{
	// A scheduled event takes a pool slot, and so does a direct note with
	// duration: its note-off waits on a queue.  Any other direct event
	// waits only for room its bytes for devices may need.
	const bool needs_slot = !direct || ev->type == SNDRV_SEQ_EVENT_NOTE;
	// A scheduled event takes as many as it has cells.
	const int32_t cells = static_cast<int32_t>(hrw_event_cells(ev));
	const int32_t slots = direct ? 1 : cells;
	int rc = hrw_wait_for_pool(c, fflags, total, [&]() HRW_REQUIRES(hrw_mtx) {
		return needs_slot ? c->output_pool - c->pool_used < slots : hrw_devices_hold_pool(c, cells);
	});
	if (rc != 0)
		return rc;
	if (direct)
		hrw_dispatch_event(c, ev);
	else
		hrw_schedule_event(c, ev);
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
		// Kept by the host, the read is answered later and returns nothing now.
		int kept = cuse_read_park(buf, len);
		if (kept == 0)
			break;
		if (kept == CUSE_ERR_BUSY || kept == CUSE_ERR_SIGNAL) {
			rc = kept;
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

	hrw_write_reader reader;
	uint8_t data[HRW_MAX_EXT_LEN];
	hrw_write_reader_init(&reader, c, buf, len, data);
	// Plain events in a row, of one source port, wait here and are routed
	// together, before any other event goes and before the write returns.
	snd_seq_event run[HRW_RUN_MAX];
	int nrun = 0;
	int total = 0;
	int rc = 0;  // non-zero: what the write returns instead of total
	hrw_written w = {};
	for (;;) {
		// Plain events may go to devices too: between reads, while devices
		// hold the pool, the run so far goes out and the write waits; not
		// after its last event, since it has nothing more to send.
		if (!hrw_written_ahead(&reader) && !hrw_written_end(&reader) && hrw_devices_hold_pool(c, 1)) {
			hrw_dispatch_run(c, run, nrun);
			nrun = 0;
			rc = hrw_wait_for_pool(c, fflags, total,
			                       [&]() HRW_REQUIRES(hrw_mtx) { return hrw_devices_hold_pool(c, 1); });
			if (rc != 0)
				break;
		}
		// Read into the run's slots: a plain event stays where it stands
		// when the events before it were kept, and moves to the run's end
		// otherwise.
		snd_seq_event *ev;
		const int size = hrw_next_written(&reader, run, nrun, HRW_RUN_MAX, &ev, &w);
		if (size <= 0) {
			rc = size;
			break;
		}
		int refusal = 0;
		const hrw_write_kind kind = hrw_classify_written(c, ev, w.data_whole, &refusal);
		if (kind == hrw_write_kind::run) {
			if (nrun != 0 && ev->source.port != run[0].source.port) {
				hrw_dispatch_run(c, run, nrun);
				nrun = 0;
			}
			if (hrw_written_slot(&reader) != nrun)
				run[nrun] = *ev;
			if (++nrun == HRW_RUN_MAX) {
				hrw_dispatch_run(c, run, nrun);
				nrun = 0;
			}
		} else if (kind != hrw_write_kind::skipped) {
			// The event with its fourth UMP word: whatever routing or a
			// queue keeps of a UMP event keeps that word too.
			hrw_event e = {*ev, hrw_is_ump(ev) ? w.ump3 : 0};
			hrw_dispatch_run(c, run, nrun);
			nrun = 0;
			// What this write sent before a refused event stays sent and
			// is reported.
			if (kind == hrw_write_kind::refused)
				rc = total != 0 ? total : refusal;
			else
				rc = hrw_send_event(c, fflags, &e.ev, kind == hrw_write_kind::direct, total);
			if (rc != 0)
				break;
		}
		total += size;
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
	hrw_set_turn_end(hrw_turn_held, hrw_turn_released);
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
	hrw_lock();
	hrw_wake_readers();
	hrw_midi_wake();
	hrw_unlock();
	cuse_poll_wakeup();
}
