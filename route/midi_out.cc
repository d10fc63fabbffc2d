// Delivery to a device client, through the device's output buffer.
//
// Routing never writes to a device: it holds hrw_mtx, and a device may take
// bytes slowly (MIDI runs at 3125 bytes a second) or not at all.  Each
// event's bytes go whole into the device's buffer instead, a ring of bytes
// and a ring of the messages in it.  When they go into an empty buffer, the
// thread whose turn put them there writes them itself to the device's
// non-blocking descriptor as soon as it has released the lock (the turn
// end, hrw_midi_out_take_marked and hrw_midi_out_write_taken), so a note
// costs no hand-over to another thread; what the device does not take then
// waits for the MIDI thread (device/input.cc), which writes it when the
// device can take it, with the lock released too.  One thread at a time
// writes from a buffer (`busy`), so the bytes keep their order.  So a SysEx
// dump of any size reaches the device byte for byte at the device's pace,
// and nobody else waits for it.
//
// What waits for a device holds its sender's pool: each message keeps the
// cells of its event charged to the client it was sent for until its last
// byte is written.  A writer whose pool is full of such cells waits in its
// write (frontend/io.cc), so a fast sender is slowed to the device's pace
// rather than robbed.  A device that takes nothing for HRW_MIDI_OUT_STALL_MS
// loses everything waiting for it, and every message after that, each one
// counted in its sender's event_lost, until it can take bytes again.
#include "route/midi_out.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/bitset.h"
#include "core/client.h"
#include "core/event.h"
#include "midi/encoder.h"
#include "queue/queue.h"

namespace {

int64_t
monotonic_ms(void)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The jobs the thread took at the end of its turn, to write once it has
// released the lock; `writing` while it writes and settles them.  Every
// thread that ends turns has them, so they are few: the devices a turn
// fills beyond them are left to the MIDI thread.
constexpr int HRW_TURN_JOBS = 8;
thread_local hrw_midi_out_job taken[HRW_TURN_JOBS];
thread_local int ntaken;
thread_local bool writing;

// The MIDI thread's wake-up pipe; -1 until the thread makes it.
int wake_pipe[2] HRW_GUARDED_BY(hrw_mtx) = {-1, -1};
bool thread_polls HRW_GUARDED_BY(hrw_mtx);  // the thread sits in poll
bool wake_sent HRW_GUARDED_BY(hrw_mtx);     // a byte is in the pipe

// Gives `cells` back to the pool of client `owner` (-1: nobody).
void
release_cells(int32_t owner, uint32_t cells) HRW_REQUIRES(hrw_mtx)
{
	if (owner < 0)
		return;
	if (hrw_client *c = hrw_find_client(owner))
		c->out_cells -= static_cast<int32_t>(cells);
	hrw_pool_release(owner, static_cast<int32_t>(cells));
}

void
count_lost(int32_t owner) HRW_REQUIRES(hrw_mtx)
{
	if (owner < 0)
		return;
	if (hrw_client *c = hrw_find_client(owner))
		c->event_lost++;
}

// Appends n bytes at the head of the ring, wrapping; the caller made sure
// of the room.
void
put_bytes(hrw_midi_out_buf *b, const uint8_t *src, uint32_t n) HRW_REQUIRES(hrw_mtx)
{
	const uint32_t at = b->head % HRW_MIDI_OUT_BYTES;
	const uint32_t first = n < HRW_MIDI_OUT_BYTES - at ? n : HRW_MIDI_OUT_BYTES - at;
	memcpy(b->bytes + at, src, first);
	memcpy(b->bytes, src + first, n - first);
	b->head += n;
}

}  // namespace

pthread_cond_t hrw_midi_out_cv = PTHREAD_COND_INITIALIZER;
int64_t (*hrw_midi_out_clock)(void) = monotonic_ms;
hrw_client_set hrw_midi_out_marks;

hrw_midi_out_buf *
hrw_midi_out_new(int fd)
{
	hrw_midi_out_buf *b = static_cast<hrw_midi_out_buf *>(calloc(1, sizeof(hrw_midi_out_buf)));
	if (b != nullptr)
		b->fd = fd;
	return b;
}

void
hrw_midi_out_free(hrw_midi_out_buf *b)
{
	free(b);
}

void
hrw_midi_out(hrw_client *origin, hrw_client *client, const snd_seq_event *ev)
{
	hrw_midi_out_buf *b = client->midi_out;
	if (b == nullptr)
		return;
	uint8_t msg[HRW_MIDI_MSG_MAX];
	const uint8_t *bytes = msg;
	uint32_t len;
	if (ev->type == SNDRV_SEQ_EVENT_SYSEX) {
		// Its bytes as they came, without looking for F0 or F7.
		if (!hrw_is_variable(ev))
			return;
		bytes = hrw_ext_data(ev);
		len = hrw_ext_len(ev);
	} else {
		len = static_cast<uint32_t>(hrw_midi_encode(ev, msg));
	}
	if (len == 0)
		return;
	if (b->stalled || b->hung_up || b->gone || HRW_MIDI_OUT_BYTES - (b->head - b->tail) < len ||
	    b->msg_head - b->msg_tail == HRW_MIDI_OUT_MSGS) {
		origin->event_lost++;
		return;
	}
	const bool was_empty = b->head == b->tail;
	put_bytes(b, bytes, len);
	const uint32_t cells = hrw_event_cells(ev);
	b->msgs[b->msg_head++ % HRW_MIDI_OUT_MSGS] = {b->head, cells, origin->number};
	origin->pool_used += static_cast<int32_t>(cells);
	origin->out_cells += static_cast<int32_t>(cells);
	if (was_empty)
		hrw_bit_set(hrw_midi_out_marks, client->number);
}

bool
hrw_midi_out_take_marked(void)
{
	// A device that cannot be taken is gone, or busy with a writer that
	// wakes the MIDI thread for what it leaves.
	int64_t now = 0;
	for (int n; (n = hrw_bit_take(hrw_midi_out_marks)) < HRW_MAX_CLIENTS;) {
		hrw_client *c = hrw_client_table[n];
		if (now == 0)
			now = hrw_midi_out_clock();
		if (c == nullptr || c->type != hrw_client_type::device)
			continue;
		if (ntaken == HRW_TURN_JOBS)
			hrw_midi_wake();
		else if (hrw_midi_out_take(c, now, &taken[ntaken]))
			ntaken++;
	}
	return ntaken != 0;
}

void
hrw_midi_out_write_taken(void)
{
	// The settling turn's own end may take more jobs: they are written by
	// this loop, not by a call within it.
	if (ntaken == 0 || writing)
		return;
	writing = true;
	while (ntaken != 0) {
		const int n = ntaken;
		for (int i = 0; i < n; i++)
			hrw_midi_out_write(&taken[i]);
		hrw_lock();
		const int64_t now = hrw_midi_out_clock();
		for (int i = 0; i < n; i++) {
			hrw_midi_out_done(&taken[i], now);
			const hrw_midi_out_buf *b = taken[i].client->midi_out;
			if (b->head != b->tail && !b->hung_up && !b->gone)
				hrw_midi_wake();
		}
		ntaken = 0;
		hrw_unlock();
	}
	writing = false;
}

bool
hrw_midi_out_take(hrw_client *c, int64_t now_ms, hrw_midi_out_job *job)
{
	hrw_midi_out_buf *b = c->midi_out;
	if (b == nullptr || b->busy || b->gone || b->head == b->tail)
		return false;
	if (b->progress_ms == 0)
		b->progress_ms = now_ms;
	const uint32_t at = b->tail % HRW_MIDI_OUT_BYTES;
	const uint32_t n = b->head - b->tail;
	const uint32_t first = n < HRW_MIDI_OUT_BYTES - at ? n : HRW_MIDI_OUT_BYTES - at;
	job->client = c;
	job->fd = b->fd;
	job->iov[0] = {b->bytes + at, first};
	job->iov[1] = {b->bytes, n - first};
	job->iovcnt = n > first ? 2 : 1;
	job->written = 0;
	job->err = 0;
	b->busy = true;
	return true;
}

void
hrw_midi_out_write(hrw_midi_out_job *job)
{
	do
		job->written = writev(job->fd, job->iov, job->iovcnt);
	while (job->written < 0 && errno == EINTR);
	job->err = job->written < 0 ? errno : 0;
}

void
hrw_midi_out_done(const hrw_midi_out_job *job, int64_t now_ms)
{
	hrw_midi_out_buf *b = job->client->midi_out;
	b->busy = false;
	pthread_cond_broadcast(&hrw_midi_out_cv);
	if (b->gone)
		return;
	if (job->written < 0) {
		if (job->err != EAGAIN && job->err != EWOULDBLOCK && job->err != EINTR) {
			// The device failed: what waits is lost, and so is what
			// comes until the scan loop has replaced the client.
			hrw_midi_out_drop(job->client);
			b->hung_up = true;
		}
		return;
	}
	if (job->written == 0)
		return;
	b->tail += static_cast<uint32_t>(job->written);
	b->progress_ms = b->head == b->tail ? 0 : now_ms;
	// Messages wholly written give back their cells.
	while (b->msg_tail != b->msg_head) {
		const hrw_midi_out_msg &m = b->msgs[b->msg_tail % HRW_MIDI_OUT_MSGS];
		if (static_cast<int32_t>(m.end - b->tail) > 0)
			break;
		release_cells(m.owner, m.cells);
		b->msg_tail++;
	}
}

int64_t
hrw_midi_out_stall_in(const hrw_client *c, int64_t now_ms)
{
	const hrw_midi_out_buf *b = c->midi_out;
	if (b == nullptr || b->head == b->tail || b->progress_ms == 0)
		return -1;
	const int64_t left = b->progress_ms + HRW_MIDI_OUT_STALL_MS - now_ms;
	return left > 0 ? left : 0;
}

void
hrw_midi_out_drop(hrw_client *c)
{
	hrw_midi_out_buf *b = c->midi_out;
	if (b == nullptr)
		return;
	for (; b->msg_tail != b->msg_head; b->msg_tail++) {
		const hrw_midi_out_msg &m = b->msgs[b->msg_tail % HRW_MIDI_OUT_MSGS];
		count_lost(m.owner);
		release_cells(m.owner, m.cells);
	}
	b->tail = b->head;
	b->progress_ms = 0;
}

void
hrw_midi_out_forget(int32_t number)
{
	for (hrw_client *c = hrw_clients.first; c != nullptr; c = c->link.next) {
		hrw_midi_out_buf *b = c->midi_out;
		if (b == nullptr)
			continue;
		for (uint32_t i = b->msg_tail; i != b->msg_head; i++) {
			hrw_midi_out_msg &m = b->msgs[i % HRW_MIDI_OUT_MSGS];
			if (m.owner == number)
				m.owner = -1;
		}
	}
}

bool
hrw_midi_out_close(hrw_client *c)
{
	hrw_midi_out_buf *b = c->midi_out;
	if (b == nullptr)
		return true;
	if (!b->gone) {
		// While the MIDI thread still writes, the span stays: it is only
		// read, and nothing is appended to a buffer that is gone.
		hrw_midi_out_drop(c);
		b->gone = true;
	}
	return !b->busy;
}

void
hrw_midi_wake_init(void)
{
	if (wake_pipe[0] >= 0)
		return;
	if (pipe(wake_pipe) != 0) {
		wake_pipe[0] = wake_pipe[1] = -1;
		return;
	}
	for (int fd : wake_pipe) {
		fcntl(fd, F_SETFL, O_NONBLOCK);
		fcntl(fd, F_SETFD, FD_CLOEXEC);
	}
}

int
hrw_midi_wake_fd(void)
{
	return wake_pipe[0];
}

void
hrw_midi_wake(void)
{
	if (!thread_polls || wake_sent || wake_pipe[1] < 0)
		return;
	const uint8_t one = 1;
	if (write(wake_pipe[1], &one, 1) == 1)
		wake_sent = true;
}

void
hrw_midi_polling(bool polling)
{
	thread_polls = polling;
	if (polling || !wake_sent)
		return;
	uint8_t drain[16];
	while (read(wake_pipe[0], drain, sizeof(drain)) > 0) {
	}
	wake_sent = false;
}
