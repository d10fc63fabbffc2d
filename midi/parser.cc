// The MIDI 1.0 byte parser: bytes in, one event out for every finished
// message.  Running status, system common and real-time messages are
// handled.  SysEx is gathered: a message of up to HRW_MIDI_SYSEX_MAX bytes
// leaves as one event from F0 to F7, a longer one as full events and a
// last one ending in F7.  Real-time bytes inside it leave at once; any
// other status byte ends it, and what was gathered leaves as it stands, as
// it does when the device goes.  The state is the caller's record; nothing
// here locks, routes or touches a client.
#include "midi/parser.h"

#include <cstring>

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

// Turns a complete message (status s, data d1 and d2) into *ev, all else
// zero; false for a status byte that makes no event.
bool
convert(uint8_t s, uint8_t d1, uint8_t d2, snd_seq_event *ev)
{
	memset(ev, 0, sizeof(*ev));
	return hrw_midi_message_event(s, d1, d2, ev);
}

// The gathered SysEx bytes as an event; they stay in the parser's state,
// valid until the next byte is parsed.
void
sysex_event(hrw_midi_in *st, snd_seq_event *ev)
{
	memset(ev, 0, sizeof(*ev));
	ev->type = SNDRV_SEQ_EVENT_SYSEX;
	hrw_set_ext(ev, st->sysex, st->sysex_len);
}

bool
in_sysex(const hrw_midi_in *st)
{
	return st->parse_state == HRW_MIDI_SYSEX || st->parse_state == HRW_MIDI_SYSEX_START;
}

// Gathers a byte of SysEx; true with *out when it ends the message (F7) or
// fills the buffer, which then starts empty at the next byte.
bool
gather(hrw_midi_in *st, uint8_t b, snd_seq_event *out)
{
	if (st->parse_state == HRW_MIDI_SYSEX_START) {
		st->sysex[0] = 0xF0;
		st->sysex_len = 1;
		st->parse_state = HRW_MIDI_SYSEX;
	} else if (st->sysex_len == HRW_MIDI_SYSEX_MAX) {
		st->sysex_len = 0;  // the last full event has been taken
	}
	st->sysex[st->sysex_len++] = b;
	if (b == 0xF7)
		st->parse_state = HRW_MIDI_IDLE;
	else if (st->sysex_len < HRW_MIDI_SYSEX_MAX)
		return false;
	sysex_event(st, out);
	return true;
}

// Whatever was being assembled is replaced by the new status.
bool
parse_status(hrw_midi_in *st, uint8_t b, snd_seq_event *out)
{
	uint8_t *m = st->msg;

	st->parse_state = HRW_MIDI_IDLE;
	if (b < 0xC0 || (b >= 0xE0 && b < 0xF0) || b == 0xF2) {
		m[0] = b;
		st->parse_state = HRW_MIDI_FIRST;
	} else if (b < 0xE0 || b == 0xF1 || b == 0xF3) {
		m[0] = b;
		st->parse_state = HRW_MIDI_ONE;
	} else if (b == 0xF0) {
		st->sysex[0] = 0xF0;
		st->sysex_len = 1;
		st->parse_state = HRW_MIDI_SYSEX;
	} else if (b == 0xF6) {
		return convert(b, 0, 0, out);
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
	default:  // idle: a stray data byte
		st->parse_state = HRW_MIDI_IDLE;
		return false;
	}
}

}  // namespace

bool
hrw_midi_message_event(uint8_t s, uint8_t d1, uint8_t d2, snd_seq_event *ev)
{
	if (s < 0x80)
		return false;
	d1 &= 0x7F;
	d2 &= 0x7F;
	memset(&ev->data, 0, sizeof(ev->data));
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

int
hrw_midi_parse_byte(hrw_midi_in *st, uint8_t b, snd_seq_event out[2])
{
	// Real-time bytes stand anywhere, even inside another message or
	// SysEx, and leave the state alone.
	if (b >= 0xF8)
		return convert(b, 0, 0, &out[0]) ? 1 : 0;
	if (!in_sysex(st)) {
		if (b >= 0x80)
			return parse_status(st, b, &out[0]) ? 1 : 0;
		return parse_data(st, b, &out[0]) ? 1 : 0;
	}
	if (b < 0x80 || b == 0xF7)
		return gather(st, b, &out[0]) ? 1 : 0;
	// Any other status byte ends the SysEx, which leaves as it stands.  A
	// new F0 is gathered only from the next byte on, since the bytes of the
	// one it ends are still out.
	int n = hrw_midi_parse_end(st, &out[0]) ? 1 : 0;
	if (b == 0xF0) {
		st->parse_state = HRW_MIDI_SYSEX_START;
		return n;
	}
	return n + (parse_status(st, b, &out[n]) ? 1 : 0);
}

bool
hrw_midi_parse_end(hrw_midi_in *st, snd_seq_event *out)
{
	const uint8_t state = st->parse_state;
	st->parse_state = HRW_MIDI_IDLE;
	if (state == HRW_MIDI_SYSEX_START) {
		st->sysex[0] = 0xF0;
		st->sysex_len = 1;
	} else if (state != HRW_MIDI_SYSEX || st->sysex_len == 0 || st->sysex_len == HRW_MIDI_SYSEX_MAX) {
		return false;  // nothing gathered since the last event
	}
	sysex_event(st, out);
	return true;
}
