// The MIDI 1.0 encoder: each event becomes one whole MIDI message (or the
// raw bytes of one SysEx piece).  There is no running status and no SysEx
// framing of our own, so the encoder keeps no state between events.
#include "midi/encoder.h"

#include <cstring>

namespace {

// A channel message: status | channel, then one or two data bytes.
size_t
channel_msg(uint8_t status, uint8_t ch, uint32_t d1, uint32_t d2, size_t len, uint8_t out[8])
{
	out[0] = status | (ch & 0x0F);
	out[1] = d1 & 0x7F;
	out[2] = d2 & 0x7F;
	return len;
}

// The messages of one status byte alone.
struct single_byte {
	uint8_t type;
	uint8_t status;
};

// clang-format off
constexpr single_byte single_bytes[] = {
	{SNDRV_SEQ_EVENT_START, 0xFA},
	{SNDRV_SEQ_EVENT_CONTINUE, 0xFB},
	{SNDRV_SEQ_EVENT_STOP, 0xFC},
	{SNDRV_SEQ_EVENT_CLOCK, 0xF8},
	{SNDRV_SEQ_EVENT_TUNE_REQUEST, 0xF6},
	{SNDRV_SEQ_EVENT_RESET, 0xFF},
	{SNDRV_SEQ_EVENT_SENSING, 0xFE},
};
// clang-format on

}  // namespace

size_t
hrw_midi_encode(const snd_seq_event *ev, uint8_t out[8])
{
	const snd_seq_ev_note &n = ev->data.note;
	const snd_seq_ev_ctrl &c = ev->data.control;
	// Logical shifts of the 32-bit value, as the wire form wants.
	const uint32_t v = static_cast<uint32_t>(c.value);

	switch (ev->type) {
	case SNDRV_SEQ_EVENT_NOTE:  // its note-off follows as an event of its own
	case SNDRV_SEQ_EVENT_NOTEON:
		return channel_msg(0x90, n.channel, n.note, n.velocity, 3, out);
	case SNDRV_SEQ_EVENT_NOTEOFF:
		return channel_msg(0x80, n.channel, n.note, n.velocity, 3, out);
	case SNDRV_SEQ_EVENT_KEYPRESS:
		return channel_msg(0xA0, n.channel, n.note, n.velocity, 3, out);
	case SNDRV_SEQ_EVENT_CONTROLLER:
		return channel_msg(0xB0, c.channel, c.param, v, 3, out);
	case SNDRV_SEQ_EVENT_PGMCHANGE:
		return channel_msg(0xC0, c.channel, v, 0, 2, out);
	case SNDRV_SEQ_EVENT_CHANPRESS:
		return channel_msg(0xD0, c.channel, v, 0, 2, out);
	case SNDRV_SEQ_EVENT_PITCHBEND:
		// value + 8192 as 14 bits: 8192 is a multiple of 128, so only the
		// top bit of the high 7 flips.
		return channel_msg(0xE0, c.channel, v, ((v >> 7) & 0x7F) ^ 0x40, 3, out);
	case SNDRV_SEQ_EVENT_SONGPOS:
		return channel_msg(0xF2, 0, v, v >> 7, 3, out);
	case SNDRV_SEQ_EVENT_SONGSEL:
		return channel_msg(0xF3, 0, v, 0, 2, out);
	case SNDRV_SEQ_EVENT_QFRAME:
		return channel_msg(0xF1, 0, v, 0, 2, out);
	case SNDRV_SEQ_EVENT_SYSEX: {
		// The bytes as they came, without looking for F0 or F7; a piece
		// longer than the inline room cannot exist inside the daemon.
		size_t len = ev->data.ext.len;
		if (len > sizeof(ev->data.ext.ptr))
			len = sizeof(ev->data.ext.ptr);
		memcpy(out, ev->data.ext.ptr, len);
		return len;
	}
	default:
		break;
	}
	for (const single_byte &sb : single_bytes) {
		if (sb.type == ev->type) {
			out[0] = sb.status;
			return 1;
		}
	}
	return 0;
}
