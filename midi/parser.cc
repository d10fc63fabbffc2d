// The MIDI 1.0 byte parser: bytes in, one event out for every finished
// message.  Running status, system common and real-time messages are
// handled; SysEx leaves in pieces of at most 3 bytes, each as soon as it is
// complete.  The state is the caller's record; nothing here locks, routes
// or touches a client.
#include "midi/parser.h"

#include <cstring>

#include "core/client.h"
#include "core/event.h"

namespace {

// Event types of the status bytes 0xF0..0xFF; 0 where no event exists.
// clang-format off
constexpr uint8_t system_type[16] = {
	0,                                  // F0: SysEx, handled apart
	SNDRV_SEQ_EVENT_QFRAME,             // F1
	SNDRV_SEQ_EVENT_SONGPOS,            // F2
	SNDRV_SEQ_EVENT_SONGSEL,            // F3
	0, 0,                               // F4, F5: undefined
	SNDRV_SEQ_EVENT_TUNE_REQUEST,       // F6
	0,                                  // F7: end of SysEx, handled apart
	SNDRV_SEQ_EVENT_CLOCK,              // F8
	SNDRV_SEQ_EVENT_TICK,               // F9: the tick, as the kernel's coder has it
	SNDRV_SEQ_EVENT_START,              // FA
	SNDRV_SEQ_EVENT_CONTINUE,           // FB
	SNDRV_SEQ_EVENT_STOP,               // FC
	0,                                  // FD: undefined
	SNDRV_SEQ_EVENT_SENSING,            // FE
	SNDRV_SEQ_EVENT_RESET,              // FF
};
// clang-format on

// Event types of the channel messages by the status byte's high nibble.
// clang-format off
constexpr uint8_t channel_type[8] = {
	SNDRV_SEQ_EVENT_NOTEOFF,    // 8x
	SNDRV_SEQ_EVENT_NOTEON,     // 9x: velocity 0 stays a note-on
	SNDRV_SEQ_EVENT_KEYPRESS,   // Ax
	SNDRV_SEQ_EVENT_CONTROLLER, // Bx
	SNDRV_SEQ_EVENT_PGMCHANGE,  // Cx
	SNDRV_SEQ_EVENT_CHANPRESS,  // Dx
	SNDRV_SEQ_EVENT_PITCHBEND,  // Ex
	0,
};
// clang-format on

// Turns a complete message (status s, data d1 and d2) into *ev; false for
// a status byte that makes no event.
bool
convert(uint8_t s, uint8_t d1, uint8_t d2, snd_seq_event *ev)
{
	d1 &= 0x7F;
	d2 &= 0x7F;
	memset(ev, 0, sizeof(*ev));
	if (s >= 0xF0) {
		ev->type = system_type[s & 0x0F];
		if (ev->type == SNDRV_SEQ_EVENT_SONGPOS)
			ev->data.control.value = d2 * 128 + d1;
		else if (ev->type == SNDRV_SEQ_EVENT_QFRAME || ev->type == SNDRV_SEQ_EVENT_SONGSEL)
			ev->data.control.value = d1;
		return ev->type != 0;
	}
	const uint8_t n = s & 0x0F;
	ev->type = channel_type[(s >> 4) - 8];
	switch (s & 0xF0) {
	case 0x80:
	case 0x90:
	case 0xA0:
		ev->data.note.channel = n;
		ev->data.note.note = d1;
		ev->data.note.velocity = d2;
		break;
	case 0xB0:
		ev->data.control.channel = n;
		ev->data.control.param = d1;
		ev->data.control.value = d2;
		break;
	case 0xE0:
		ev->data.control.channel = n;
		ev->data.control.value = (d2 * 128 + d1) - 8192;
		break;
	default:  // C0, D0
		ev->data.control.channel = n;
		ev->data.control.value = d1;
		break;
	}
	return true;
}

// A piece of SysEx: its bytes stay in the parser's state, valid until the
// next byte is parsed.
bool
sysex_piece(const uint8_t *bytes, uint32_t k, snd_seq_event *ev)
{
	memset(ev, 0, sizeof(*ev));
	ev->type = SNDRV_SEQ_EVENT_SYSEX;
	hrw_set_ext(ev, bytes, k);
	return true;
}

bool
parse_status(hrw_midi_in *st, uint8_t b, snd_seq_event *out)
{
	uint8_t *m = st->msg;
	const uint8_t state = st->parse_state;

	// Whatever was being assembled is replaced by the new status.
	st->parse_state = HRW_MIDI_IDLE;
	if (b < 0xC0 || (b >= 0xE0 && b < 0xF0) || b == 0xF2) {
		m[0] = b;
		st->parse_state = HRW_MIDI_FIRST;
	} else if (b < 0xE0 || b == 0xF1 || b == 0xF3) {
		m[0] = b;
		st->parse_state = HRW_MIDI_ONE;
	} else if (b == 0xF0) {
		m[0] = 0xF0;  // the start byte opens the first piece
		st->parse_state = HRW_MIDI_SYSEX1;
	} else if (b == 0xF6) {
		return convert(b, 0, 0, out);
	} else if (b == 0xF7 && state >= HRW_MIDI_SYSEX0 && state <= HRW_MIDI_SYSEX2) {
		// The end byte closes the piece after the bytes it holds.
		const uint8_t k = state - HRW_MIDI_SYSEX0;
		m[k] = 0xF7;
		return sysex_piece(m, k + 1u, out);
	}
	// F4, F5 and an F7 outside SysEx leave the parser idle.
	return false;
}

bool
parse_data(hrw_midi_in *st, uint8_t b, snd_seq_event *out)
{
	uint8_t *m = st->msg;

	switch (st->parse_state) {
	case HRW_MIDI_ONE:
		m[1] = b;
		m[2] = 0;
		// Running status for channel messages only.
		st->parse_state = m[0] < 0xF0 ? HRW_MIDI_ONE : HRW_MIDI_IDLE;
		return convert(m[0], m[1], m[2], out);
	case HRW_MIDI_FIRST:
		m[1] = b;
		st->parse_state = HRW_MIDI_SECOND;
		return false;
	case HRW_MIDI_SECOND:
		m[2] = b;
		st->parse_state = m[0] < 0xF0 ? HRW_MIDI_FIRST : HRW_MIDI_IDLE;
		return convert(m[0], m[1], m[2], out);
	case HRW_MIDI_SYSEX0:
		m[0] = b;
		st->parse_state = HRW_MIDI_SYSEX1;
		return false;
	case HRW_MIDI_SYSEX1:
		m[1] = b;
		st->parse_state = HRW_MIDI_SYSEX2;
		return false;
	case HRW_MIDI_SYSEX2:
		m[2] = b;
		st->parse_state = HRW_MIDI_SYSEX0;
		return sysex_piece(m, 3, out);
	default:  // idle: a stray data byte
		st->parse_state = HRW_MIDI_IDLE;
		return false;
	}
}

}  // namespace

bool
hrw_midi_parse_byte(hrw_midi_in *st, uint8_t b, snd_seq_event *out)
{
	// Real-time bytes stand anywhere, even inside another message or
	// SysEx, and leave the state alone.
	if (b >= 0xF8)
		return convert(b, 0, 0, out);
	if (b >= 0x80)
		return parse_status(st, b, out);
	return parse_data(st, b, out);
}
