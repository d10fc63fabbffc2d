// Delivery to a device client: each event becomes the encoder's MIDI bytes
// in the device's output buffer, written to the device without hrw_mtx by
// the thread whose turn filled it, at once, and what the device does not
// take then by the MIDI thread as fast as the device takes it.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "core/alsa.h"
#include "core/lock.h"

struct hrw_client;

// Bytes a device's output buffer holds: the largest event the default pool
// lets a client write (about 28 KB) twice over.
constexpr uint32_t HRW_MIDI_OUT_BYTES = 65536;
// Messages it holds (a power of two), each one event's bytes.
constexpr uint32_t HRW_MIDI_OUT_MSGS = 4096;
// A device that takes no byte for this long while bytes wait for it loses
// them all; later messages are lost at once until it can take bytes again.
constexpr int HRW_MIDI_OUT_STALL_MS = 1000;

// One message waiting in a device's output buffer.
struct hrw_midi_out_msg {
	uint32_t end;    // byte index (free running) just past its bytes
	uint32_t cells;  // cells of its owner's pool it holds
	int32_t owner;   // the client charged, -1 once that client has gone
};

// A device client's output buffer, made with the client and freed after it.
// The bytes from `tail` to `head` wait for the device, in messages from
// `msg_tail` to `msg_head`.  While `busy`, one thread (the MIDI thread, or
// the one whose turn filled the empty buffer) writes bytes of that span
// without hrw_mtx; routing only ever appends after `head`, and nobody moves
// `tail` but that thread, under the lock, so the span it reads never
// changes under it and the bytes reach the device in order whichever
// thread writes them.
struct hrw_midi_out_buf {
	// The device's write descriptor, set when the buffer is made: whoever
	// writes from the buffer writes to it.  The scan loop owns it and
	// closes it only after the client has gone.
	int32_t fd;
	uint32_t head HRW_GUARDED_BY(hrw_mtx);
	uint32_t tail HRW_GUARDED_BY(hrw_mtx);
	uint32_t msg_head HRW_GUARDED_BY(hrw_mtx);
	uint32_t msg_tail HRW_GUARDED_BY(hrw_mtx);
	// CLOCK_MONOTONIC ms when the device last took bytes, or when bytes
	// began to wait for it; 0 while nothing waits.
	int64_t progress_ms HRW_GUARDED_BY(hrw_mtx);
	bool busy HRW_GUARDED_BY(hrw_mtx);  // a thread writes from it
	// What marks a device that takes nothing: messages for it are lost at
	// once.  `stalled` after a stall, until poll finds room again;
	// `hung_up` after a failed write or a hang-up, until the scan loop
	// replaces the client; `gone` while the client is destroyed.
	bool stalled HRW_GUARDED_BY(hrw_mtx);
	bool hung_up HRW_GUARDED_BY(hrw_mtx);
	bool gone HRW_GUARDED_BY(hrw_mtx);
	hrw_midi_out_msg msgs[HRW_MIDI_OUT_MSGS] HRW_GUARDED_BY(hrw_mtx);
	uint8_t bytes[HRW_MIDI_OUT_BYTES];
};

// A write made without the lock: the waiting bytes of one device, as they
// stand in its ring (one or two pieces).
struct hrw_midi_out_job {
	hrw_client *client;
	int fd;
	iovec iov[2];
	int iovcnt;
	ssize_t written;  // what writev returned
	int err;          // its errno when it failed
};

// Makes a device client's buffer for its write descriptor `fd` (calloc;
// null without memory), and frees it.
hrw_midi_out_buf *hrw_midi_out_new(int fd);
void hrw_midi_out_free(hrw_midi_out_buf *b);

// The clock of the stall rule: CLOCK_MONOTONIC in milliseconds (tests set
// their own).
extern int64_t (*hrw_midi_out_clock)(void);

// Puts the event's bytes in the device's buffer, charging their cells to
// `origin`'s pool until the device has taken them.  A full buffer, a
// stalled device or a buffer whose device has gone loses the event,
// counted in origin->event_lost.  Bytes put in an empty buffer mark the
// device for the end of the turn (hrw_midi_out_take_marked).
void hrw_midi_out(hrw_client *origin, hrw_client *client, const snd_seq_event *ev) HRW_REQUIRES(hrw_mtx);

// The end of a turn that marked devices (core/lock.h's turn end, which
// frontend sets): hrw_midi_out_take_marked, with the lock held, takes
// their waiting bytes as jobs of the calling thread (their buffers busy;
// eight devices at most, the others' bytes wait for the MIDI thread);
// hrw_midi_out_write_taken, once the lock is released, writes them and
// takes the lock again to settle them.  What a device did not take waits
// for the MIDI thread, which is woken for it.  hrw_midi_out_take_marked
// is true when the thread has jobs to write; a turn that marked no device
// (hrw_midi_out_marked) has none.
extern hrw_client_set hrw_midi_out_marks HRW_GUARDED_BY(hrw_mtx);  // the devices whose empty buffer this turn filled
inline bool
hrw_midi_out_marked(void) HRW_REQUIRES(hrw_mtx)
{
	return hrw_bit_any(hrw_midi_out_marks);
}
bool hrw_midi_out_take_marked(void) HRW_REQUIRES(hrw_mtx);
void hrw_midi_out_write_taken(void) HRW_EXCLUDES(hrw_mtx);

// The writers' side.  hrw_midi_out_take fills *job with the bytes
// waiting for the client's device and marks the buffer busy; false when
// nothing waits (or it is busy or gone).  `now_ms` starts the stall clock
// of bytes that were not waiting before.
bool hrw_midi_out_take(hrw_client *c, int64_t now_ms, hrw_midi_out_job *job) HRW_REQUIRES(hrw_mtx);
// Writes the job's bytes to its device's non-blocking descriptor, without
// the lock, and keeps in the job what the write returned.
void hrw_midi_out_write(hrw_midi_out_job *job) HRW_EXCLUDES(hrw_mtx);
// After the write: what the device took leaves the buffer, and each
// message it finished gives its owner's cells back.  A failed write (not
// for want of room) loses everything waiting, counted, and marks the
// buffer hung up.
void hrw_midi_out_done(const hrw_midi_out_job *job, int64_t now_ms) HRW_REQUIRES(hrw_mtx);
// Milliseconds until what waits for the client's device is lost to a stall
// (0: now), or -1 when nothing waits.
int64_t hrw_midi_out_stall_in(const hrw_client *c, int64_t now_ms) HRW_REQUIRES(hrw_mtx);
// Loses everything waiting for the device, one count for each message's
// owner, and gives back the owners' cells.
void hrw_midi_out_drop(hrw_client *c) HRW_REQUIRES(hrw_mtx);

// Client `number` has gone: the bytes it sent still go to the devices, but
// charge nobody when they leave (the number may soon be someone else's).
void hrw_midi_out_forget(int32_t number) HRW_REQUIRES(hrw_mtx);
// The device client is being destroyed (already off the client list):
// what waits for it is lost, counted.  True when the MIDI thread no longer
// writes from the buffer, which may then be freed; otherwise wait on
// hrw_midi_out_cv and ask again.
bool hrw_midi_out_close(hrw_client *c) HRW_REQUIRES(hrw_mtx);
// Broadcast when a write to a device ends.
extern pthread_cond_t hrw_midi_out_cv;

// The MIDI thread's wake-up: a pipe whose read end it polls beside the
// devices.  hrw_midi_wake writes to it when the thread sits in poll and was
// not woken yet: new bytes for a device, a new device, or a signal.
void hrw_midi_wake_init(void) HRW_REQUIRES(hrw_mtx);
int hrw_midi_wake_fd(void) HRW_REQUIRES(hrw_mtx);
void hrw_midi_wake(void) HRW_REQUIRES(hrw_mtx);
// The thread goes into poll (true) or comes back from it (false, which
// also empties the pipe).
void hrw_midi_polling(bool polling) HRW_REQUIRES(hrw_mtx);
