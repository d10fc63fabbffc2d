// The MIDI 1.0 encoder: each event becomes whole MIDI messages, as
// libasound's own coder makes them with running status off: a 14-bit
// controller below 32 as its MSB and LSB controllers, an NRPN or RPN as its
// two selector and two data-entry controllers, each with its status byte.
// A TICK is the real-time byte 0xF9, as the kernel's coder has it.  SysEx
// is not coded: its bytes go out as they stand (route/midi_out.cc).  There
// is no running status, so the encoder keeps no state between events.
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

// A controller message: status, controller and value, into out.
size_t
controller(uint8_t ch, uint32_t param, uint32_t value, uint8_t *out)
{
	return channel_msg(0xB0, ch, param, value, 3, out);
}

// A 14-bit controller: the MSB controller and then its LSB (param + 32);
// one plain controller for a param of 32 and up, which has no pair.
size_t
control14(const snd_seq_ev_ctrl &c, uint8_t *out)
{
	const uint32_t v = static_cast<uint32_t>(c.value);
	if (c.param >= 32)
		return controller(c.channel, c.param, v, out);
	controller(c.channel, c.param, v >> 7, out);
	return 3 + controller(c.channel, c.param + 32, v, out + 3);
}

// An NRPN or RPN: the parameter's MSB and LSB selectors, then the value's
// MSB and LSB data entry (controllers 6 and 38).
size_t
xrpn(const snd_seq_ev_ctrl &c, bool registered, uint8_t *out)
{
	const uint32_t v = static_cast<uint32_t>(c.value);
	const uint8_t select_msb = registered ? 101 : 99, select_lsb = registered ? 100 : 98;
	controller(c.channel, select_msb, c.param >> 7, out);
	controller(c.channel, select_lsb, c.param, out + 3);
	controller(c.channel, 6, v >> 7, out + 6);
	return 9 + controller(c.channel, 38, v, out + 9);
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
	{SNDRV_SEQ_EVENT_TICK, 0xF9},
	{SNDRV_SEQ_EVENT_TUNE_REQUEST, 0xF6},
	{SNDRV_SEQ_EVENT_RESET, 0xFF},
	{SNDRV_SEQ_EVENT_SENSING, 0xFE},
};
// clang-format on

}  // namespace

size_t
hrw_midi_encode(const snd_seq_event *ev, uint8_t out[HRW_MIDI_MSG_MAX])
{
	const snd_seq_ev_note &n = ev->data.note;
	const snd_seq_ev_ctrl &c = ev->data.control;
	// Logical shifts of the 32-bit value, as the wire form wants.
	const uint32_t v = static_cast<uint32_t>(c.value);

	switch (ev->type) {
	case SNDRV_SEQ_EVENT_NOTEON:
		return channel_msg(0x90, n.channel, n.note, n.velocity, 3, out);
	case SNDRV_SEQ_EVENT_NOTEOFF:
		return channel_msg(0x80, n.channel, n.note, n.velocity, 3, out);
	case SNDRV_SEQ_EVENT_KEYPRESS:
		return channel_msg(0xA0, n.channel, n.note, n.velocity, 3, out);
	case SNDRV_SEQ_EVENT_CONTROLLER:
		return controller(c.channel, c.param, v, out);
	case SNDRV_SEQ_EVENT_CONTROL14:
		return control14(c, out);
	case SNDRV_SEQ_EVENT_NONREGPARAM:
	case SNDRV_SEQ_EVENT_REGPARAM:
		return xrpn(c, ev->type == SNDRV_SEQ_EVENT_REGPARAM, out);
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
