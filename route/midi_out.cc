// Delivery to a device client: each event leaves as the encoder's one
// whole MIDI message (or the raw bytes of one SysEx piece) in a single
// write.
//
// The write descriptor is blocking and the caller holds hrw_mtx, so a device
// that stops taking bytes would stall the whole sequencer.  A message
// therefore waits at most HRW_MIDI_OUT_WAIT_MS for the device to become
// writable; what is not written whole by then is lost and counted.  The
// wait is paid once per stall: until the device takes bytes again, the
// messages for it are lost without waiting.
#include "route/midi_out.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/client.h"
#include "midi/encoder.h"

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

}  // namespace

void
hrw_midi_out(hrw_client *origin, hrw_client *client, const snd_seq_event *ev)
{
	if (client->write_fd < 0)
		return;
	uint8_t msg[HRW_MIDI_MSG_MAX];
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
