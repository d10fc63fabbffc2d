// The UMP codec.  Conversions go through MIDI 1.0 UMP: a classic event
// becomes its MIDI 1.0 bytes (the device encoder's own reading of it) and
// those one system (type 1) or MIDI 1.0 channel voice (type 2) packet;
// MIDI 2.0 channel voice (type 4) is scaled from and to type 2.  Only the
// classic 14-bit controllers go to MIDI 2.0 directly, which carries them
// whole where MIDI 1.0 needs two or four controllers.
// Nothing here keeps state, allocates or touches a client.
#include "midi/ump.h"

#include <cstring>

#include "midi/encoder.h"
#include "midi/parser.h"

namespace {

constexpr uint32_t HRW_MT_UTILITY = 0x0;
constexpr uint32_t HRW_MT_SYSTEM = 0x1;
constexpr uint32_t HRW_MT_MIDI1 = 0x2;
constexpr uint32_t HRW_MT_SYSEX7 = 0x3;
constexpr uint32_t HRW_MT_MIDI2 = 0x4;
constexpr uint32_t HRW_MT_STREAM = 0xF;

uint32_t
message_type(uint32_t w0)
{
	return w0 >> 28;
}

uint32_t
with_group(uint32_t w0, int group)
{
	return (w0 & ~0x0f000000u) | (static_cast<uint32_t>(group & 0x0f) << 24);
}

// The event's header with empty data: time, addresses, queue and the flags
// other than the length kind and the UMP bit.
hrw_event
bare_header(const hrw_event *in)
{
	hrw_event e = *in;
	e.ev.flags &= ~(SNDRV_SEQ_EVENT_LENGTH_MASK | SNDRV_SEQ_EVENT_UMP);
	memset(&e.ev.data, 0, sizeof(e.ev.data));
	e.ump3 = 0;
	return e;
}

hrw_event
packet_event(const hrw_event *in, uint32_t w0, uint32_t w1)
{
	hrw_event e = bare_header(in);
	const uint32_t w[4] = {w0, w1, 0, 0};
	hrw_ump_set_words(&e, w);
	return e;
}

// ---- classic to MIDI 1.0 UMP ----------------------------------------------

// The data of a classic SysEx event as its packets carry it: without a
// leading F0 and a trailing F7, which make the packets' status.
struct sysex_span {
	const uint8_t *d;
	uint32_t len;
	bool starts, ends;
};

sysex_span
sysex_data(const snd_seq_event *ev)
{
	sysex_span s = {hrw_ext_data(ev), hrw_ext_len(ev), false, false};
	s.starts = s.len > 0 && s.d[0] == 0xF0;
	if (s.starts) {
		s.d++;
		s.len--;
	}
	s.ends = s.len > 0 && s.d[s.len - 1] == 0xF7;
	if (s.ends)
		s.len--;
	return s;
}

// The 14-bit controller events, which MIDI 1.0 sends as runs of
// controllers: MSB and LSB, or parameter number and value for (N)RPN; 0
// for any other event.
int
midi1_from_14bit(const hrw_event *in, uint32_t group, hrw_event out[HRW_UMP_MAX_OUT])
{
	const snd_seq_ev_ctrl &c = in->ev.data.control;
	const uint32_t head = HRW_MT_MIDI1 << 28 | group << 24 | (0xb0 | (c.channel & 0x0f)) << 16;
	const uint32_t v = static_cast<uint32_t>(c.value) & 0x3fff;
	auto cc = [&](uint32_t ctrl, uint32_t value) {
		return packet_event(in, head | (ctrl & 0x7f) << 8 | (value & 0x7f), 0);
	};
	switch (in->ev.type) {
	case SNDRV_SEQ_EVENT_CONTROL14:
		if (c.param >= 32) {
			out[0] = cc(c.param, static_cast<uint32_t>(c.value));
			return 1;
		}
		out[0] = cc(c.param, v >> 7);
		out[1] = cc(c.param + 32, v);
		return 2;
	case SNDRV_SEQ_EVENT_REGPARAM:
	case SNDRV_SEQ_EVENT_NONREGPARAM: {
		const bool rpn = in->ev.type == SNDRV_SEQ_EVENT_REGPARAM;
		out[0] = cc(rpn ? 101 : 99, c.param >> 7);
		out[1] = cc(rpn ? 100 : 98, c.param);
		out[2] = cc(6, v >> 7);
		out[3] = cc(38, v);
		return 4;
	}
	default:
		return 0;
	}
}

// The same for MIDI 2.0, which carries them whole: one controller with the
// 14-bit value scaled up, or one registered or assignable controller.  0
// for what it sends as MIDI 1.0 does (a controller above 31).
int
midi2_from_14bit(const hrw_event *in, uint32_t group, hrw_event out[HRW_UMP_MAX_OUT])
{
	const snd_seq_ev_ctrl &c = in->ev.data.control;
	const uint32_t head = HRW_MT_MIDI2 << 28 | group << 24;
	const uint32_t ch = c.channel & 0x0f;
	const uint32_t v = hrw_ump_scale_up(static_cast<uint32_t>(c.value) & 0x3fff, 14, 32);
	switch (in->ev.type) {
	case SNDRV_SEQ_EVENT_CONTROL14:
		if (c.param >= 32)
			return 0;
		out[0] = packet_event(in, head | (0xb0 | ch) << 16 | c.param << 8, v);
		return 1;
	case SNDRV_SEQ_EVENT_REGPARAM:
	case SNDRV_SEQ_EVENT_NONREGPARAM: {
		const uint32_t status = in->ev.type == SNDRV_SEQ_EVENT_REGPARAM ? 0x20 : 0x30;
		const uint32_t number = ((c.param >> 7) & 0x7f) << 8 | (c.param & 0x7f);
		out[0] = packet_event(in, head | (status | ch) << 16 | number, v);
		return 1;
	}
	default:
		return 0;
	}
}

// Classic to MIDI 1.0 UMP; 0 when the event has no MIDI 1.0 form.
int
midi1_from_classic(const hrw_event *in, uint32_t group, hrw_event out[HRW_UMP_MAX_OUT])
{
	if (int n = midi1_from_14bit(in, group, out); n != 0)
		return n;
	// A TICK's 0xF9 is no status byte of a packet.
	if (in->ev.type == SNDRV_SEQ_EVENT_TICK)
		return 0;
	uint8_t b[HRW_MIDI_MSG_MAX] = {};
	const size_t n = hrw_midi_encode(&in->ev, b);
	if (n == 0)
		return 0;
	const uint32_t mt = b[0] >= 0xF0 ? HRW_MT_SYSTEM : HRW_MT_MIDI1;
	const uint32_t d1 = n > 1 ? b[1] : 0;
	const uint32_t d2 = n > 2 ? b[2] : 0;
	out[0] = packet_event(in, mt << 28 | group << 24 | uint32_t(b[0]) << 16 | d1 << 8 | d2, 0);
	return 1;
}

// ---- MIDI 1.0 UMP and MIDI 2.0 channel voice --------------------------------

// A MIDI 1.0 channel voice packet as MIDI 2.0 (words w[0], w[1]); false
// for a status byte that is none.
bool
midi2_from_midi1(uint32_t m1, uint32_t w[2])
{
	const uint32_t status = (m1 >> 16) & 0xff;
	const uint32_t d1 = (m1 >> 8) & 0x7f;
	const uint32_t d2 = m1 & 0x7f;
	const uint32_t head = (HRW_MT_MIDI2 << 28) | (m1 & 0x0f000000u);
	switch (status & 0xf0) {
	case 0x90:
		if (d2 == 0) {
			// A note-on of velocity 0 is a note-off in MIDI 1.0 only.
			w[0] = head | (0x80 | (status & 0x0f)) << 16 | d1 << 8;
			w[1] = hrw_ump_scale_up(0x40, 7, 16) << 16;
			return true;
		}
		[[fallthrough]];
	case 0x80:
		w[0] = head | status << 16 | d1 << 8;
		w[1] = hrw_ump_scale_up(d2, 7, 16) << 16;
		return true;
	case 0xa0:
	case 0xb0:
		w[0] = head | status << 16 | d1 << 8;
		w[1] = hrw_ump_scale_up(d2, 7, 32);
		return true;
	case 0xc0:
		w[0] = head | status << 16;
		w[1] = d1 << 24;
		return true;
	case 0xd0:
		w[0] = head | status << 16;
		w[1] = hrw_ump_scale_up(d1, 7, 32);
		return true;
	case 0xe0:
		w[0] = head | status << 16;
		w[1] = hrw_ump_scale_up(d2 << 7 | d1, 14, 32);
		return true;
	default:
		return false;
	}
}

// A MIDI 2.0 channel voice packet as MIDI 1.0 packets; 0 for the messages
// MIDI 1.0 has no form for (per-note messages, relative controllers).
int
midi1_from_midi2(const uint32_t w[2], uint32_t m1[HRW_UMP_MAX_OUT])
{
	const uint32_t head = (HRW_MT_MIDI1 << 28) | (w[0] & 0x0f000000u);
	const uint32_t status = (w[0] >> 16) & 0xff;
	const uint32_t ch = status & 0x0f;
	const uint32_t index = (w[0] >> 8) & 0x7f;
	auto cc = [&](uint32_t ctrl, uint32_t value) { return head | (0xb0 | ch) << 16 | ctrl << 8 | (value & 0x7f); };

	switch (status & 0xf0) {
	case 0x90: {
		uint32_t v = w[1] >> 25;
		// A MIDI 2.0 note-on of any velocity stays a note-on.
		m1[0] = head | status << 16 | index << 8 | (v != 0 ? v : 1);
		return 1;
	}
	case 0x80:
		m1[0] = head | status << 16 | index << 8 | w[1] >> 25;
		return 1;
	case 0xa0:
	case 0xb0:
		m1[0] = head | status << 16 | index << 8 | w[1] >> 25;
		return 1;
	case 0xc0: {
		int n = 0;
		if (w[0] & 1) {  // bank valid
			m1[n++] = cc(0, w[1] >> 8);
			m1[n++] = cc(32, w[1]);
		}
		m1[n++] = head | status << 16 | ((w[1] >> 24) & 0x7f) << 8;
		return n;
	}
	case 0xd0:
		m1[0] = head | status << 16 | (w[1] >> 25) << 8;
		return 1;
	case 0xe0: {
		const uint32_t v = w[1] >> 18;
		m1[0] = head | status << 16 | (v & 0x7f) << 8 | v >> 7;
		return 1;
	}
	case 0x20:    // registered controller
	case 0x30: {  // assignable controller
		const bool rpn = (status & 0xf0) == 0x20;
		const uint32_t v = w[1] >> 18;
		m1[0] = cc(rpn ? 101 : 99, index);
		m1[1] = cc(rpn ? 100 : 98, w[0]);
		m1[2] = cc(6, v >> 7);
		m1[3] = cc(38, v);
		return 4;
	}
	default:
		return 0;
	}
}

// ---- UMP to classic ----------------------------------------------------------

// A system or MIDI 1.0 channel voice packet as a classic event, as a MIDI
// device's bytes would make it; false when there is none.
bool
classic_from_midi1(uint32_t m1, snd_seq_event *ev)
{
	const uint8_t status = static_cast<uint8_t>(m1 >> 16);
	// UMP's system messages have no tick.
	if (status == 0xF9)
		return false;
	return hrw_midi_message_event(status, static_cast<uint8_t>(m1 >> 8), static_cast<uint8_t>(m1), ev);
}

int
classic_from_ump(const hrw_event *in, hrw_event out[HRW_UMP_MAX_OUT])
{
	uint32_t w[4];
	hrw_ump_words(in, w);
	uint32_t m1[HRW_UMP_MAX_OUT];
	int n = 0;
	switch (message_type(w[0])) {
	case HRW_MT_SYSTEM:
	case HRW_MT_MIDI1:
		m1[n++] = w[0];
		break;
	case HRW_MT_MIDI2:
		n = midi1_from_midi2(w, m1);
		break;
	default:  // SysEx included: it needs the packets before it (hrw_ump_sysex7)
		return 0;
	}
	int k = 0;
	for (int i = 0; i < n; i++) {
		out[k] = bare_header(in);
		if (classic_from_midi1(m1[i], &out[k].ev))
			k++;
	}
	return k;
}

// A UMP packet for a reader of the other UMP version: channel voice
// messages are scaled across, everything else goes as it is.
int
ump_across(const hrw_event *in, uint32_t version, hrw_event out[HRW_UMP_MAX_OUT])
{
	uint32_t w[4];
	hrw_ump_words(in, w);
	const uint32_t mt = message_type(w[0]);
	if (mt == HRW_MT_MIDI1 && version == SNDRV_SEQ_CLIENT_UMP_MIDI_2_0) {
		uint32_t m2[2];
		if (!midi2_from_midi1(w[0], m2))
			return 0;
		out[0] = packet_event(in, m2[0], m2[1]);
		return 1;
	}
	if (mt == HRW_MT_MIDI2 && version == SNDRV_SEQ_CLIENT_UMP_MIDI_1_0) {
		uint32_t m1[HRW_UMP_MAX_OUT];
		const int n = midi1_from_midi2(w, m1);
		for (int i = 0; i < n; i++)
			out[i] = packet_event(in, m1[i], 0);
		return n;
	}
	out[0] = *in;
	return 1;
}

}  // namespace

void
hrw_ump_words(const hrw_event *e, uint32_t w[4])
{
	memcpy(w, e->ev.data.raw32, sizeof(e->ev.data.raw32));
	w[3] = e->ump3;
}

void
hrw_ump_set_words(hrw_event *e, const uint32_t w[4])
{
	memcpy(e->ev.data.raw32, w, sizeof(e->ev.data.raw32));
	e->ump3 = w[3];
	e->ev.flags &= ~SNDRV_SEQ_EVENT_LENGTH_MASK;
	e->ev.flags |= SNDRV_SEQ_EVENT_UMP;
}

int
hrw_ump_group(uint32_t w0)
{
	const uint32_t mt = message_type(w0);
	if (mt == HRW_MT_UTILITY || mt == HRW_MT_STREAM)
		return -1;
	return static_cast<int>((w0 >> 24) & 0x0f);
}

int
hrw_ump_channel(uint32_t w0, bool *note)
{
	const uint32_t mt = message_type(w0);
	if (mt != HRW_MT_MIDI1 && mt != HRW_MT_MIDI2)
		return -1;
	const uint32_t op = (w0 >> 20) & 0x0f;
	*note = op >= 0x8 && op <= 0xa;
	return static_cast<int>((w0 >> 16) & 0x0f);
}

bool
hrw_ump_is_note_off(uint32_t w0)
{
	const uint32_t mt = message_type(w0);
	return (mt == HRW_MT_MIDI1 || mt == HRW_MT_MIDI2) && ((w0 >> 20) & 0x0f) == 0x8;
}

uint32_t
hrw_ump_scale_up(uint32_t value, int src_bits, int dst_bits)
{
	const int scale = dst_bits - src_bits;
	const uint32_t shifted = value << scale;
	const uint32_t centre = 1u << (src_bits - 1);
	if (value <= centre)
		return shifted;
	// Above the centre the bits below the top one are repeated down to
	// the last bit, so that the maximum reaches the maximum.
	const int repeat_bits = src_bits - 1;
	uint32_t repeat = value & ((1u << repeat_bits) - 1);
	repeat = scale > repeat_bits ? repeat << (scale - repeat_bits) : repeat >> (repeat_bits - scale);
	uint32_t result = shifted;
	while (repeat != 0) {
		result |= repeat;
		repeat >>= repeat_bits;
	}
	return result;
}

uint32_t
hrw_ump_sysex_count(const snd_seq_event *ev)
{
	const sysex_span s = sysex_data(ev);
	return s.len == 0 ? 1 : (s.len + HRW_SYSEX_PACKET - 1) / HRW_SYSEX_PACKET;
}

hrw_event
hrw_ump_sysex_packet(const hrw_event *in, uint32_t group, uint32_t k)
{
	const sysex_span s = sysex_data(&in->ev);
	const uint32_t off = k * HRW_SYSEX_PACKET;
	const uint32_t n = off < s.len ? (s.len - off < HRW_SYSEX_PACKET ? s.len - off : HRW_SYSEX_PACKET) : 0;
	const bool first = s.starts && k == 0;
	const bool last = s.ends && off + n >= s.len;
	const uint32_t status = first && last ? HRW_SYSEX_COMPLETE
	                        : first       ? HRW_SYSEX_START
	                        : last        ? HRW_SYSEX_END
	                                      : HRW_SYSEX_CONTINUE;
	uint8_t b[HRW_SYSEX_PACKET] = {};
	if (n != 0)
		memcpy(b, s.d + off, n);
	const uint32_t w0 =
		HRW_MT_SYSEX7 << 28 | (group & 0x0f) << 24 | status << 20 | n << 16 | uint32_t(b[0]) << 8 | b[1];
	const uint32_t w1 = uint32_t(b[2]) << 24 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5];
	hrw_event e = packet_event(in, w0, w1);
	e.ev.type = SNDRV_SEQ_EVENT_SYSEX;
	return e;
}

int
hrw_ump_sysex7(const uint32_t w[4], uint8_t bytes[HRW_SYSEX_PACKET], uint32_t *status)
{
	if (message_type(w[0]) != HRW_MT_SYSEX7)
		return -1;
	*status = (w[0] >> 20) & 0x0f;
	if (*status > HRW_SYSEX_END)
		return -1;
	uint32_t n = (w[0] >> 16) & 0x0f;
	if (n > HRW_SYSEX_PACKET)
		n = HRW_SYSEX_PACKET;
	// clang-format off
	const uint8_t all[HRW_SYSEX_PACKET] = {
		uint8_t(w[0] >> 8), uint8_t(w[0]), uint8_t(w[1] >> 24),
		uint8_t(w[1] >> 16), uint8_t(w[1] >> 8), uint8_t(w[1]),
	};
	// clang-format on
	for (uint32_t i = 0; i < n; i++)
		bytes[i] = all[i] & 0x7f;
	return static_cast<int>(n);
}

int
hrw_ump_convert(const hrw_event *in, uint32_t version, int group, hrw_event out[HRW_UMP_MAX_OUT])
{
	int n;
	if (!hrw_is_ump(&in->ev)) {
		if (version == SNDRV_SEQ_CLIENT_LEGACY_MIDI)
			return out[0] = *in, 1;
		if (in->ev.type == SNDRV_SEQ_EVENT_SYSEX && hrw_is_variable(&in->ev))
			return 0;  // any number of packets: hrw_ump_sysex_packet
		const uint32_t g = group < 0 ? 0 : static_cast<uint32_t>(group);
		if (version == SNDRV_SEQ_CLIENT_UMP_MIDI_2_0 && (n = midi2_from_14bit(in, g, out)) != 0)
			return n;
		hrw_event m1[HRW_UMP_MAX_OUT];
		n = midi1_from_classic(in, g, m1);
		if (n == 0)
			return out[0] = *in, 1;  // no UMP form: as it is
		if (version == SNDRV_SEQ_CLIENT_UMP_MIDI_1_0) {
			memcpy(out, m1, n * sizeof(hrw_event));
			return n;
		}
		int k = 0;
		for (int i = 0; i < n; i++)
			k += ump_across(&m1[i], version, &out[k]);  // at most one packet each way up
		return k;
	}
	if (version == SNDRV_SEQ_CLIENT_LEGACY_MIDI)
		return classic_from_ump(in, out);
	n = ump_across(in, version, out);
	if (group >= 0) {
		for (int i = 0; i < n; i++) {
			uint32_t w[4];
			hrw_ump_words(&out[i], w);
			if (hrw_ump_group(w[0]) >= 0) {
				w[0] = with_group(w[0], group);
				hrw_ump_set_words(&out[i], w);
			}
		}
	}
	return n;
}
