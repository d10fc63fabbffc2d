// The event as the daemon carries it: the classic record with the fourth
// word of a UMP packet beside it.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/alsa.h"

// An event as the daemon carries it where a reader may need a UMP packet:
// the classic record and the fourth packet word, laid out as
// snd_seq_ump_event.  A snd_seq_event with SNDRV_SEQ_EVENT_UMP in `flags`
// is always the `ev` of one of these (the write method, queue cells and
// delivery keep it so), which is how the last word travels with it.
struct hrw_event {
	snd_seq_event ev;
	uint32_t ump3;
};

static_assert(sizeof(hrw_event) == sizeof(snd_seq_ump_event));

// Whether the event is a UMP packet.
inline bool
hrw_is_ump(const snd_seq_event *ev)
{
	return (ev->flags & SNDRV_SEQ_EVENT_UMP) != 0;
}

// The fourth word of a UMP event, 0 for a classic one.
inline uint32_t
hrw_ump3(const snd_seq_event *ev)
{
	return hrw_is_ump(ev) ? reinterpret_cast<const hrw_event *>(ev)->ump3 : 0;
}

// The event with its fourth word.
inline hrw_event
hrw_event_of(const snd_seq_event *ev)
{
	return hrw_event{*ev, hrw_ump3(ev)};
}

// Variable-length events.  Whoever hands one on (the write method, the MIDI
// input, a queue, a conversion) points `data.ext.ptr` at its bytes, which
// stay valid only for that call; every ring and queue that keeps the event
// keeps a copy of the bytes.  Kept, they are counted as the interface
// counts them: one cell for the record and one for each 28 bytes of data.
constexpr uint32_t HRW_CELL_SIZE = sizeof(snd_seq_event);

// Whether the event carries variable-length data (a UMP packet never does).
inline bool
hrw_is_variable(const snd_seq_event *ev)
{
	return !hrw_is_ump(ev) && (ev->flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
}

// Whether the event is plain: classic and of fixed length, one cell.
inline bool
hrw_is_plain(const snd_seq_event *ev)
{
	return !hrw_is_ump(ev) && !hrw_is_variable(ev);
}

// The number of data bytes, without the interface's marker bits.
inline uint32_t
hrw_ext_len(const snd_seq_event *ev)
{
	return ev->data.ext.len & ~SNDRV_SEQ_EXT_MASK;
}

// The data of a variable-length event.
inline const uint8_t *
hrw_ext_data(const snd_seq_event *ev)
{
	const uint8_t *p;
	memcpy(&p, ev->data.ext.ptr, sizeof(p));
	return p;
}

// Makes `ev` a variable-length event of `len` bytes at `data`.
inline void
hrw_set_ext(snd_seq_event *ev, const void *data, uint32_t len)
{
	static_assert(sizeof(ev->data.ext.ptr) == sizeof(data));
	ev->flags = static_cast<uint8_t>((ev->flags & ~SNDRV_SEQ_EVENT_LENGTH_MASK) | SNDRV_SEQ_EVENT_LENGTH_VARIABLE);
	ev->data.ext.len = len;
	memcpy(ev->data.ext.ptr, &data, sizeof(data));
}

// Cells of `len` data bytes.
constexpr uint32_t
hrw_data_cells(uint32_t len)
{
	return (len + HRW_CELL_SIZE - 1) / HRW_CELL_SIZE;
}

// The cells the event takes in a pool or an input ring.
inline uint32_t
hrw_event_cells(const snd_seq_event *ev)
{
	return hrw_is_variable(ev) ? 1 + hrw_data_cells(hrw_ext_len(ev)) : 1;
}
