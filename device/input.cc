// The MIDI thread: one thread polls the read descriptors of all device
// clients, reads what arrives one byte at a time and feeds each byte to
// that client's parser (midi/parser.h), and sends every finished message at
// once from the client's port 0.  It also writes to the devices what the
// thread that routed their bytes left in their output buffers
// (route/midi_out.h): that thread writes them itself once it has released
// the lock, and wakes this one through a pipe when the device did not take
// them all; this thread then writes them to the device's non-blocking
// descriptor, polling for room when the device takes them slower than they
// come.
//
// The thread holds hrw_mtx except inside poll and inside its writes to the
// devices, which are made with the lock released: a device that is slow or
// stuck holds up nobody but the senders whose bytes wait for it.  It reads
// at most HRW_MIDI_READ_MAX bytes of a device in one pass, so a device that
// never stops sending cannot keep the lock.  A device that hung up is
// dropped from the poll set (poll would report it at once, for ever) until
// the scan loop destroys its client; the scan loop alone closes
// descriptors.
#include "device/input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/client.h"
#include "core/lock.h"
#include "device/part.h"
#include "midi/parser.h"
#include "route/midi_out.h"
#include "route/route.h"

namespace {

// A read and a write entry for every client, and the wake-up pipe.
constexpr int HRW_MIDI_POLL_MAX = 2 * HRW_MAX_CLIENTS + 1;
constexpr int HRW_MIDI_POLL_MS = 1000;
constexpr short HRW_POLL_GONE = POLLHUP | POLLERR | POLLNVAL;
// After a pass that stopped at HRW_MIDI_READ_MAX the thread stays off the
// lock this long: poll would return at once, and a thread woken for the
// lock needs longer than that to take it.  So a flooding device is read at
// up to 256 KB/s, far above the MIDI wire rate, and every other thread
// still gets its turn.
constexpr useconds_t HRW_MIDI_YIELD_US = 1000;

// True when the descriptor hung up now, asked afresh: the poll result may
// belong to a descriptor that has since been closed and its number reused.
bool
hung_up_now(int fd)
{
	pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, 0) == 1 && (p.revents & HRW_POLL_GONE) != 0;
}

bool
pollable(const hrw_client *c) HRW_REQUIRES(hrw_mtx)
{
	const hrw_device_part *d = c->device;
	return d != nullptr && d->read_fd >= 0 && !d->hung_up;
}

// A device whose descriptor the thread polls for room: bytes wait for it,
// or it stalled and must show it takes bytes again.  Not while another
// thread writes to it: that one wakes this one for what it leaves.
bool
wants_room(const hrw_client *c) HRW_REQUIRES(hrw_mtx)
{
	const hrw_midi_out_buf *b = c->midi_out;
	return b != nullptr && !b->hung_up && !b->gone && !b->busy && (b->head != b->tail || b->stalled);
}

// What a poll entry stands for: the client it was made for (by number, as
// the record may go during the poll) and which of its descriptors.
struct poll_entry {
	int32_t number;
	bool write;
};

// Sends what the device's parser completed from the device client's port 0.
void
send_parsed(hrw_client *client, snd_seq_event *ev) HRW_REQUIRES(hrw_mtx)
{
	ev->source.client = static_cast<uint8_t>(client->number);
	ev->source.port = 0;
	ev->queue = SNDRV_SEQ_QUEUE_DIRECT;
	// The event as parsed is addressed to 0:0 for queue 0, so the device's
	// Start, Continue and Stop steer that queue; then it goes to the
	// port's subscribers.
	hrw_steer_queue(ev);
	ev->dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	ev->dest.port = SNDRV_SEQ_ADDRESS_UNKNOWN;
	hrw_dispatch_event(client, ev);
}

}  // namespace

void
hrw_midi_parse(hrw_client *client, uint8_t byte)
{
	snd_seq_event evs[2];
	const int n = hrw_midi_parse_byte(&client->device->midi_in, byte, evs);
	for (int i = 0; i < n; i++)
		send_parsed(client, &evs[i]);
}

void
hrw_midi_input_end(hrw_client *client)
{
	snd_seq_event ev;
	if (hrw_midi_parse_end(&client->device->midi_in, &ev))
		send_parsed(client, &ev);
}

bool
hrw_midi_read(hrw_client *client)
{
	// One read takes what waits.  Byte by byte, every note cost four reads,
	// and each read of a tty that finds its buffer empty first waits for
	// the tty's own flush work: a switch to a kernel worker and back.
	uint8_t buf[HRW_MIDI_READ_MAX];
	hrw_device_part *d = client->device;
	const ssize_t r = read(d->read_fd, buf, sizeof buf);
	if (r <= 0) {
		// Readable, yet nothing but end of file: polling it again would
		// only spin.  (A tty without VMIN reads 0 when empty, but poll
		// calls it readable only with a byte waiting.)  A read that fails
		// for any other reason than having nothing now fails again at
		// once: the device has gone for us, and the scan loop takes its
		// client away.
		if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
			d->hung_up = true;
		return false;
	}
	for (ssize_t i = 0; i < r; i++)
		hrw_midi_parse(client, buf[i]);
	return r == static_cast<ssize_t>(sizeof buf);
}

void
hrw_midi_write_pass(int64_t now_ms)
{
	hrw_midi_out_job jobs[HRW_MAX_CLIENTS];
	int n = 0;
	for (hrw_client *c = hrw_clients.first; c != nullptr && n < HRW_MAX_CLIENTS; c = c->link.next)
		if (c->device != nullptr && hrw_midi_out_take(c, now_ms, &jobs[n]))
			n++;
	if (n == 0)
		return;
	// The buffers are busy: their clients stay allocated, and the spans
	// written stay as they are, until hrw_midi_out_done.
	hrw_unlock();
	for (int i = 0; i < n; i++)
		hrw_midi_out_write(&jobs[i]);
	hrw_lock();
	for (int i = 0; i < n; i++)
		hrw_midi_out_done(&jobs[i], now_ms);
}

void
hrw_midi_drop_stalled(int64_t now_ms)
{
	for (hrw_client *c = hrw_clients.first; c != nullptr; c = c->link.next) {
		if (c->device == nullptr || hrw_midi_out_stall_in(c, now_ms) != 0)
			continue;
		hrw_midi_out_drop(c);
		c->midi_out->stalled = true;
	}
}

void *
hrw_midi_input_thread(void *)
{
	pollfd fds[HRW_MIDI_POLL_MAX];
	poll_entry what[HRW_MIDI_POLL_MAX];
	bool flooded = false;  // the last pass left bytes waiting

	hrw_lock();
	hrw_midi_wake_init();
	for (;;) {
		const int64_t now = hrw_midi_out_clock();
		int64_t timeout = HRW_MIDI_POLL_MS;
		nfds_t n = 0;
		fds[n] = {hrw_midi_wake_fd(), POLLIN, 0};
		what[n++] = {-1, false};
		for (hrw_client *c = hrw_clients.first; c != nullptr && n + 2 <= HRW_MIDI_POLL_MAX; c = c->link.next) {
			if (pollable(c)) {
				fds[n] = {c->device->read_fd, POLLIN | POLLRDNORM, 0};
				what[n++] = {c->number, false};
			}
			if (wants_room(c)) {
				fds[n] = {c->midi_out->fd, POLLOUT, 0};
				what[n++] = {c->number, true};
				const int64_t stall = hrw_midi_out_stall_in(c, now);
				if (stall >= 0 && stall < timeout)
					timeout = stall;
			}
		}

		// What the last pass parsed goes to its readers now.
		hrw_midi_polling(true);
		hrw_unlock();
		if (flooded)
			usleep(HRW_MIDI_YIELD_US);
		poll(fds, n, static_cast<int>(timeout));
		hrw_lock();
		hrw_midi_polling(false);
		flooded = false;

		// The list may have changed during the poll: an entry serves its
		// client only while that still holds the descriptor.
		for (nfds_t i = 1; i < n; i++) {
			const pollfd &p = fds[i];
			hrw_client *c = hrw_client_table[what[i].number];
			if (c == nullptr || c->device == nullptr || p.revents == 0)
				continue;
			if (what[i].write) {
				hrw_midi_out_buf *b = c->midi_out;
				if (b == nullptr || p.fd != b->fd)
					continue;
				if ((p.revents & HRW_POLL_GONE) && hung_up_now(b->fd)) {
					hrw_midi_out_drop(c);
					b->hung_up = true;
				} else if (p.revents & POLLOUT) {
					b->stalled = false;
				}
				continue;
			}
			hrw_device_part *d = c->device;
			if (p.fd != d->read_fd || !pollable(c))
				continue;
			if ((p.revents & POLLIN) && hrw_midi_read(c))
				flooded = true;
			if ((p.revents & HRW_POLL_GONE) && hung_up_now(d->read_fd))
				d->hung_up = true;
		}
		hrw_midi_write_pass(hrw_midi_out_clock());
		hrw_midi_drop_stalled(hrw_midi_out_clock());
	}
	return nullptr;
}
