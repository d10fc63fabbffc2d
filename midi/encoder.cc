// MIDI output: each event delivered to a device client leaves as one whole
// MIDI message (or the raw bytes of one SysEx piece) in a single write.
// There is no running status and no SysEx framing of our own, so the
// encoder keeps no state between events.
//
// The write descriptor is blocking and the caller holds hrw_mtx, so a device
// that stops taking bytes would stall the whole sequencer.  A message
// therefore waits at most HRW_MIDI_OUT_WAIT_MS for the device to become
// writable; what is not written whole by then is lost and counted.  The
// wait is paid once per stall: until the device takes bytes again, the
// messages for it are lost without waiting.
#include "midi/encoder.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "frontend/client.h"

namespace {

long
ms_since(const timespec &start)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Waits until `fd` can take bytes or reports a fault, at most `wait_ms`.
// False when the time ran out.
bool
wait_writable(int fd, int wait_ms)
{
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		long left = wait_ms - ms_since(start);
		if (left < 0)
			left = 0;
		pollfd p = {fd, POLLOUT, 0};
		int n = poll(&p, 1, static_cast<int>(left));
		if (n > 0)
			return true;  // writable, or a fault the write will report
		if (n == 0 || errno != EINTR || left == 0)
			return false;
	}
}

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

constexpr single_byte single_bytes[] = {
	{SNDRV_SEQ_EVENT_START, 0xFA},
	{SNDRV_SEQ_EVENT_CONTINUE, 0xFB},
	{SNDRV_SEQ_EVENT_STOP, 0xFC},
	{SNDRV_SEQ_EVENT_CLOCK, 0xF8},
	{SNDRV_SEQ_EVENT_TUNE_REQUEST, 0xF6},
	{SNDRV_SEQ_EVENT_RESET, 0xFF},
	{SNDRV_SEQ_EVENT_SENSING, 0xFE},
};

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

void
hrw_midi_out(hrw_client *origin, hrw_client *client, const snd_seq_event *ev)
{
	if (client->write_fd < 0)
		return;
	uint8_t msg[8];
	size_t len = hrw_midi_encode(ev, msg);
	if (len == 0)
		return;
	uint8_t &stalled = client->midi_in.out_stalled;
	if (!wait_writable(client->write_fd, stalled ? 0 : HRW_MIDI_OUT_WAIT_MS)) {
		stalled = 1;
		origin->event_lost++;
		return;
	}
	stalled = 0;
	if (write(client->write_fd, msg, len) != static_cast<ssize_t>(len))
		origin->event_lost++;
}
