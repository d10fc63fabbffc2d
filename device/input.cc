// MIDI input: one thread polls the read descriptors of all device clients,
// reads what arrives one byte at a time and feeds each byte to that client's
// parser (midi/parser.h), and sends every finished message at once from the
// client's port 0.
//
// The thread holds hrw_mtx except inside poll and while it waits for a
// device to appear.  It reads at most HRW_MIDI_READ_MAX bytes of a device
// in one pass, so a device that never stops sending cannot keep the lock.
// A device that hung up is dropped from the poll set (poll would report it
// at once, for ever) until the scan loop destroys its client; the scan loop
// alone closes descriptors.
#include "device/input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/client.h"
#include "core/lock.h"
#include "midi/parser.h"
#include "route/control.h"
#include "route/route.h"

pthread_cond_t hrw_midi_cv = PTHREAD_COND_INITIALIZER;

namespace {

constexpr int HRW_MIDI_POLL_MAX = HRW_MAX_CLIENTS;  // every device client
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
	return c->type == hrw_client_type::device && c->read_fd >= 0 && !c->midi_in.hung_up;
}

}  // namespace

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
		for (hrw_client *c = hrw_clients.first; c != nullptr && n < HRW_MIDI_POLL_MAX; c = c->link.next) {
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
