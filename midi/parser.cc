// MIDI input: one thread polls the read descriptors of all device clients,
// reads what arrives one byte at a time and feeds each byte to that client's
// parser, which sends every finished message at once from the client's
// port 0.  Running status, system common and real-time messages are
// handled; SysEx leaves in pieces of at most 3 bytes, each as soon as it is
// complete.
//
// The thread holds hrw_mtx except inside poll and while it waits for a
// device to appear.  It reads at most HRW_MIDI_READ_MAX bytes of a device
// in one pass, so a device that never stops sending cannot keep the lock.
// A device that hung up is dropped from the poll set (poll would report it
// at once, for ever) until the scan loop destroys its client; the scan loop
// alone closes descriptors.
#include "midi/parser.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/lock.h"
#include "core/route.h"
#include "frontend/client.h"
#include "queue/schedule.h"

namespace {

constexpr int HRW_MIDI_POLL_MAX = 32;
constexpr int HRW_MIDI_POLL_MS = 1000;
constexpr short HRW_POLL_GONE = POLLHUP | POLLERR | POLLNVAL;
// After a pass that stopped at HRW_MIDI_READ_MAX the thread stays off the
// lock this long: poll would return at once, and a thread woken for the
// lock needs longer than that to take it.  So a flooding device is read at
// up to 256 KB/s, far above the MIDI wire rate, and every other thread
// still gets its turn.
constexpr useconds_t HRW_MIDI_YIELD_US = 1000;

// Event types of the status bytes 0xF0..0xFF; 0 where no event exists.
constexpr uint8_t system_type[16] = {
	0,                                  // F0: SysEx, handled apart
	SNDRV_SEQ_EVENT_QFRAME,             // F1
	SNDRV_SEQ_EVENT_SONGPOS,            // F2
	SNDRV_SEQ_EVENT_SONGSEL,            // F3
	0, 0,                               // F4, F5: undefined
	SNDRV_SEQ_EVENT_TUNE_REQUEST,       // F6
	0,                                  // F7: end of SysEx, handled apart
	SNDRV_SEQ_EVENT_CLOCK,              // F8
	0,                                  // F9: undefined
	SNDRV_SEQ_EVENT_START,              // FA
	SNDRV_SEQ_EVENT_CONTINUE,           // FB
	SNDRV_SEQ_EVENT_STOP,               // FC
	0,                                  // FD: undefined
	SNDRV_SEQ_EVENT_SENSING,            // FE
	SNDRV_SEQ_EVENT_RESET,              // FF
};

// Event types of the channel messages by the status byte's high nibble.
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

bool
sysex_piece(const uint8_t *bytes, uint32_t k, snd_seq_event *ev)
{
	memset(ev, 0, sizeof(*ev));
	ev->type = SNDRV_SEQ_EVENT_SYSEX;
	ev->flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	ev->data.ext.len = k;
	memcpy(ev->data.ext.ptr, bytes, k);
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

// True when the descriptor hung up now, asked afresh: the poll result may
// belong to a descriptor that has since been closed and its number reused.
bool
hung_up_now(int fd)
{
	pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, 0) == 1 && (p.revents & HRW_POLL_GONE) != 0;
}

bool
pollable(const hrw_client *c)
{
	return c->type == hrw_client_type::device && c->read_fd >= 0 && !c->midi_in.hung_up;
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

void
hrw_midi_parse(hrw_client *client, uint8_t byte)
{
	snd_seq_event ev;
	if (!hrw_midi_parse_byte(&client->midi_in, byte, &ev))
		return;
	ev.source.client = static_cast<uint8_t>(client->number);
	ev.source.port = 0;
	ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
	// The event as parsed is addressed to 0:0 for queue 0, so the device's
	// Start, Continue and Stop steer that queue; then it goes to the
	// port's subscribers.
	hrw_queue_control(&ev);
	ev.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	ev.dest.port = SNDRV_SEQ_ADDRESS_UNKNOWN;
	hrw_dispatch_event(client, &ev);
}

bool
hrw_midi_read(hrw_client *client)
{
	uint8_t b;
	for (int n = 0; n < HRW_MIDI_READ_MAX; n++) {
		ssize_t r = read(client->read_fd, &b, 1);
		if (r != 1) {
			// Readable, yet nothing but end of file: polling it again would
			// only spin.  (A tty without VMIN reads 0 when empty, but poll
			// calls it readable only with a byte waiting.)  A read that
			// fails for any other reason than having nothing now fails
			// again at once: the device has gone for us, and the scan loop
			// takes its client away.
			if ((r == 0 && n == 0) || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
				client->midi_in.hung_up = 1;
			return false;
		}
		hrw_midi_parse(client, b);
	}
	return true;
}

void *
hrw_midi_input_thread(void *)
{
	pollfd fds[HRW_MIDI_POLL_MAX];
	memset(fds, 0, sizeof(fds));
	bool flooded = false;  // the last pass left bytes waiting

	hrw_lock();
	for (;;) {
		nfds_t n = 0;
		for (hrw_client *c = hrw_clients.first; c != nullptr && n < HRW_MIDI_POLL_MAX;
		     c = c->link.next) {
			if (!pollable(c))
				continue;
			fds[n].fd = c->read_fd;
			fds[n].events = POLLIN | POLLRDNORM;
			fds[n].revents = 0;
			n++;
		}
		if (n == 0) {
			// A new device client signals hrw_midi_cv.
			hrw_wake_clients();
			hrw_cond_wait(&hrw_midi_cv);
			continue;
		}

		// What the last pass parsed goes to its readers now.
		hrw_unlock();
		if (flooded)
			usleep(HRW_MIDI_YIELD_US);
		poll(fds, n, HRW_MIDI_POLL_MS);
		hrw_lock();
		flooded = false;

		// The list may have changed during the poll: entry i serves the
		// i-th pollable client only while it still holds that descriptor.
		nfds_t i = 0;
		for (hrw_client *c = hrw_clients.first; c != nullptr && i < n; c = c->link.next) {
			if (!pollable(c))
				continue;
			const pollfd &p = fds[i++];
			if (p.fd != c->read_fd)
				continue;
			if ((p.revents & POLLIN) && hrw_midi_read(c))
				flooded = true;
			if ((p.revents & HRW_POLL_GONE) && hung_up_now(c->read_fd))
				c->midi_in.hung_up = 1;
		}
	}
	return nullptr;
}
