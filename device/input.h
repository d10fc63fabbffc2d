// The MIDI thread: it polls the devices, feeds the bytes they send to the
// parser and sends what it completes, and writes to each device what waits
// in its output buffer (route/midi_out.h) as the device takes it.
#pragma once

#include <cstdint>

#include "core/lock.h"

struct hrw_client;

// Feeds one byte from the client's device; dispatches what it completes.
// hrw_mtx held.
void hrw_midi_parse(hrw_client *client, uint8_t byte) HRW_REQUIRES(hrw_mtx);
// The client's device has gone: a SysEx it never ended goes out as it
// stands.  hrw_mtx held.
void hrw_midi_input_end(hrw_client *client) HRW_REQUIRES(hrw_mtx);

// Bytes read from one device in one pass of the input thread.  A device
// that sends without pause would otherwise keep hrw_mtx for ever.
constexpr int HRW_MIDI_READ_MAX = 256;

// Reads what waits on the client's read descriptor, at most
// HRW_MIDI_READ_MAX bytes in one read, and parses it byte by byte.  True
// when it took the limit, so bytes may still be waiting.  Called when poll found the descriptor readable, so
// end of file before the first byte marks the client hung up.  hrw_mtx held.
bool hrw_midi_read(hrw_client *client) HRW_REQUIRES(hrw_mtx);

// Writes, with hrw_mtx released meanwhile, what waits for every device
// client that can take it, and settles the buffers by what each write
// took.  `now_ms` is CLOCK_MONOTONIC in ms.  hrw_mtx held on entry and on
// return.
void hrw_midi_write_pass(int64_t now_ms) HRW_REQUIRES(hrw_mtx);
// Loses what waits for every device that took nothing for
// HRW_MIDI_OUT_STALL_MS, and marks it stalled.  hrw_mtx held.
void hrw_midi_drop_stalled(int64_t now_ms) HRW_REQUIRES(hrw_mtx);

// Body of the MIDI thread; never returns.
void *hrw_midi_input_thread(void *);
