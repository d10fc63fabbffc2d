// What a write brings: its buffer read one whole event at a time, and what
// the write does with each event.
//
// On the wire an event is its 28-byte record; a UMP event of a client of a
// MIDI version is 32 bytes; a variable-length one is its record followed
// by its data.  The reader yields each in the form routing takes it: the
// writer's number as source client, no UMP flag from a client without a
// MIDI version (its records are all 28 bytes), no length bits on a UMP
// packet, and a note-on of velocity 0 as the note-off it means.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/client.h"
#include "core/event.h"
#include "core/lock.h"
#include "host/cuse.h"
#include "route/control.h"

// A write's buffer, from the next event on.  Where copies stay in the
// daemon's memory it reads records ahead in one copy, straight into the
// caller's slots (a run's), where each is then yielded in place: a plain
// event is kept where it stands, with no copy of its own.  Elsewhere it
// reads each event's bytes as it needs them (each copy lets go of hrw_mtx,
// the writer_busy bit set meanwhile).  Its calls are all inline and the
// buffer for variable data is the caller's, so nothing takes the reader's
// address: its fields stay in registers through a write.
struct hrw_write_reader {
	hrw_client *c;
	bool local;  // the host's copies stay in the daemon's memory (cuse_copy_is_local)
	// The client's buffer after the records read ahead, and its bytes from
	// there on.
	const uint8_t *pos;
	int left;
	int at, have;   // the records read ahead not yet yielded: the caller's slots [at, have)
	int burst;      // records the next read ahead takes at most, or 0 for no bound of its own
	uint8_t *data;  // HRW_MAX_EXT_LEN bytes for the last event's variable data
};

// What the reader tells of the event it read beside its record and its
// size, each for the events it concerns: the fourth word of a UMP event,
// and whether the data of a variable-length one is there (false for data
// longer than any event may carry, which was passed over).
struct hrw_written {
	uint32_t ump3;
	bool data_whole;
};

constexpr int HRW_WRITE_RECORD = static_cast<int>(sizeof(snd_seq_event));
constexpr int HRW_WRITE_UMP_RECORD = static_cast<int>(sizeof(snd_seq_ump_event));

// The reader at the start of the `len` bytes at `buf` that `c` wrote, with
// the caller's HRW_MAX_EXT_LEN bytes at `data` for variable data.  hrw_mtx
// held.
inline void
hrw_write_reader_init(hrw_write_reader *r, hrw_client *c, const void *buf, int len, uint8_t *data) HRW_REQUIRES(hrw_mtx)
{
	r->c = c;
	r->local = cuse_copy_is_local() != 0;
	r->pos = static_cast<const uint8_t *>(buf);
	r->left = len;
	r->at = 0;
	r->have = 0;
	r->burst = 0;
	r->data = data;
}

// A copy from the client with the lock released and the writer_busy bit
// set, for copies that may wait.  hrw_mtx held.
int hrw_copy_in_released(hrw_client *c, const void *src, void *dst, int len) HRW_REQUIRES(hrw_mtx);

// Copies from the client: under the lock where the host's copies cannot
// wait, otherwise with the lock released.  hrw_mtx held.
inline int
hrw_copy_in(const hrw_write_reader *r, const void *src, void *dst, int len) HRW_REQUIRES(hrw_mtx)
{
	return r->local ? cuse_copy_in(src, dst, len) : hrw_copy_in_released(r->c, src, dst, len);
}

// Reads records ahead into the caller's slots from `kept` on, when a whole
// record is left: as many as there are slots and whole records where
// copies stay local, else one.  1, or the failed copy's code.  hrw_mtx
// held.
inline int
hrw_write_read_ahead(hrw_write_reader *r, snd_seq_event *slots, int kept, int nslots) HRW_REQUIRES(hrw_mtx)
{
	int n = r->local ? nslots - kept : 1;
	if (r->burst != 0) {
		// After an event that cut it short, reading ahead grows back as
		// the records come, until the slots bound it.
		if (n > r->burst)
			n = r->burst;
		r->burst = r->burst < nslots ? r->burst * 2 : 0;
	}
	if (n * HRW_WRITE_RECORD > r->left)
		n = static_cast<int>(static_cast<unsigned>(r->left) / HRW_WRITE_RECORD);
	// The reader is ready for them before the copy (a failed one ends the
	// write), so that nothing of it waits across the copy.
	const uint8_t *from = r->pos;
	r->at = kept;
	r->have = kept + n;
	r->pos += n * HRW_WRITE_RECORD;
	r->left -= n * HRW_WRITE_RECORD;
	const int rc = hrw_copy_in(r, from, &slots[kept], n * HRW_WRITE_RECORD);
	return rc != 0 ? rc : 1;
}

// The rest of an event that is not a plain record (a UMP one, or one of
// variable length), the record yielded in *ev: as hrw_next_written says.
// hrw_mtx held.
inline int
hrw_written_rest(hrw_write_reader *r, snd_seq_event *ev, hrw_written *w) HRW_REQUIRES(hrw_mtx)
{
	// A UMP record is longer, and data follows a variable-length one: what
	// was read ahead behind the record is not a record, and the next is
	// read from the event's end, one record first, since a writer of such
	// events tends to write more of them.
	const int back = (r->have - r->at + 1) * HRW_WRITE_RECORD;
	r->pos -= back;
	r->left += back;
	r->have = r->at;
	r->burst = 1;
	if (hrw_is_ump(ev)) {
		if (r->left < HRW_WRITE_UMP_RECORD)
			return CUSE_ERR_INVALID;
		if (int rc = hrw_copy_in(r, r->pos + HRW_WRITE_RECORD, &w->ump3, sizeof(w->ump3)); rc != 0)
			return rc;
		r->pos += HRW_WRITE_UMP_RECORD;
		r->left -= HRW_WRITE_UMP_RECORD;
		ev->flags &= ~SNDRV_SEQ_EVENT_LENGTH_MASK;  // a packet is its own length
		return HRW_WRITE_UMP_RECORD;
	}
	const uint32_t len = hrw_ext_len(ev);
	if (len > static_cast<uint32_t>(r->left - HRW_WRITE_RECORD))
		return CUSE_ERR_INVALID;
	w->data_whole = len <= HRW_MAX_EXT_LEN;
	if (w->data_whole)
		if (int rc = hrw_copy_in(r, r->pos + HRW_WRITE_RECORD, r->data, static_cast<int>(len)); rc != 0)
			return rc;
	hrw_set_ext(ev, w->data_whole ? r->data : nullptr, len);
	const int size = HRW_WRITE_RECORD + static_cast<int>(len);
	r->pos += size;
	r->left -= size;
	return size;
}

// Whether less than a record is left: the write ends there.
inline bool
hrw_written_end(const hrw_write_reader *r)
{
	return r->at == r->have && r->left < HRW_WRITE_RECORD;
}

// The next event: its record in one of the caller's `nslots` slots, *ev
// pointing at it (and a variable-length one at its data, copied into the
// buffer the reader was set up with), what else it has into *w.  The
// caller's first `kept` slots hold what it keeps and are not written
// (kept < nslots, and kept grows only by the caller copying the event it
// was just given to slots[kept], or *ev already is).  The bytes the event
// took in the buffer when there is one, 0 when less than a record is left
// (the write ends there), CUSE_ERR_INVALID when the rest is not a
// whole event (a UMP record cut short, data running past the buffer's
// end), or the failed copy's code.  hrw_mtx held.
inline int
hrw_next_written(hrw_write_reader *r, snd_seq_event *slots, int kept, int nslots, snd_seq_event **ev, hrw_written *w)
	HRW_REQUIRES(hrw_mtx)
{
	if (hrw_written_end(r))
		return 0;
	if (r->at == r->have)
		if (int rc = hrw_write_read_ahead(r, slots, kept, nslots); rc <= 0)
			return rc;
	snd_seq_event *e = *ev = &slots[r->at++];
	// Only clients of a MIDI version write UMP events; theirs are 32-byte
	// records, their other events 28 bytes as anyone's.
	uint8_t flags = e->flags;
	if (r->c->midi_version == SNDRV_SEQ_CLIENT_LEGACY_MIDI)
		flags &= ~SNDRV_SEQ_EVENT_UMP;
	e->source.client = static_cast<uint8_t>(r->c->number);
	e->flags = flags;
	if ((flags & SNDRV_SEQ_EVENT_UMP) || (flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE)
		return hrw_written_rest(r, e, w);
	if (e->type == SNDRV_SEQ_EVENT_NOTEON && e->data.note.velocity == 0)
		e->type = SNDRV_SEQ_EVENT_NOTEOFF;
	return HRW_WRITE_RECORD;
}

// Whether records read ahead wait to be yielded: the next event then comes
// without a copy.
inline bool
hrw_written_ahead(const hrw_write_reader *r)
{
	return r->at != r->have;
}

// The caller's slot of the event just yielded.
inline int
hrw_written_slot(const hrw_write_reader *r)
{
	return r->at - 1;
}

// What the write does with an event.
enum class hrw_write_kind {
	skipped,    // has no effect: SysEx without data, BOUNCE, NONE, a variable-length type that does not travel
	run,        // routed with the plain events around it: classic, fixed, direct to its port's subscribers
	direct,     // routed now
	scheduled,  // filed on its queue
	refused,    // ends the write with *refusal (after what it sent before)
};

// The variable-length types that travel: SysEx and the user-defined ones.
bool hrw_travels_variable(uint8_t type);

// Classic events of fixed length by type: most are plain; some have no
// effect (a SysEx without data, BOUNCE, NONE), and echo and a note with
// duration are routed apart.
enum class hrw_fixed_type : uint8_t { plain, skipped, apart };
inline constexpr std::array<hrw_fixed_type, 256> hrw_fixed_types = [] {
	std::array<hrw_fixed_type, 256> t{};
	t[SNDRV_SEQ_EVENT_SYSEX] = t[SNDRV_SEQ_EVENT_BOUNCE] = t[SNDRV_SEQ_EVENT_NONE] = hrw_fixed_type::skipped;
	t[SNDRV_SEQ_EVENT_ECHO] = t[SNDRV_SEQ_EVENT_NOTE] = hrw_fixed_type::apart;
	return t;
}();

// The kind of `ev` as read (`data_whole` as hrw_next_written said), written
// by `c`; *refusal is the code of a refused one: CUSE_ERR_NO_MEMORY for
// data no pool could ever hold, or that waits on a queue and outgrows the
// writer's pool; CUSE_ERR_INVALID for queue control the queue cannot take.
// hrw_mtx held.
inline hrw_write_kind
hrw_classify_written(const hrw_client *c, const snd_seq_event *ev, bool data_whole, int *refusal) HRW_REQUIRES(hrw_mtx)
{
	const bool direct = ev->queue == SNDRV_SEQ_QUEUE_DIRECT;
	const bool variable = hrw_is_variable(ev);
	const hrw_fixed_type fixed = hrw_is_ump(ev) || variable ? hrw_fixed_type::apart : hrw_fixed_types[ev->type];
	if (variable) {
		if (!hrw_travels_variable(ev->type))
			return hrw_write_kind::skipped;
		// One that no pool could ever hold, or that waits on a queue and
		// outgrows the writer's pool, is refused, not cut.
		if (!data_whole ||
		    (!direct && 1 + hrw_data_cells(hrw_ext_len(ev)) > static_cast<uint32_t>(c->output_pool))) {
			*refusal = CUSE_ERR_NO_MEMORY;
			return hrw_write_kind::refused;
		}
	} else if (fixed == hrw_fixed_type::skipped) {
		return hrw_write_kind::skipped;
	}
	if (!direct)
		return hrw_write_kind::scheduled;
	if (fixed == hrw_fixed_type::plain && ev->dest.client == SNDRV_SEQ_ADDRESS_SUBSCRIBERS)
		return hrw_write_kind::run;
	if (hrw_queue_control_refused(ev)) {
		*refusal = CUSE_ERR_INVALID;
		return hrw_write_kind::refused;
	}
	return hrw_write_kind::direct;
}
