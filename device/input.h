// MIDI input: the thread that polls the devices, feeds their bytes to the
// parser and sends what it completes.
#pragma once

#include <pthread.h>

#include "core/lock.h"

struct hrw_client;

// The MIDI input thread waits here while no device can be read; a new
// device client signals it.  Waited on without a deadline.
extern pthread_cond_t hrw_midi_cv;

// Feeds one byte from the client's device; dispatches what it completes.
// hrw_mtx held.
void hrw_midi_parse(hrw_client *client, uint8_t byte) HRW_REQUIRES(hrw_mtx);

// Bytes read from one device in one pass of the input thread.  A device
// that sends without pause would otherwise keep hrw_mtx for ever.
constexpr int HRW_MIDI_READ_MAX = 256;

// Reads the bytes waiting on the client's read descriptor one at a time and
// parses them, until none is left, end of file, an error or
// HRW_MIDI_READ_MAX bytes.  True when it stopped at the limit, so bytes may
// still be waiting.  Called when poll found the descriptor readable, so
// end of file before the first byte marks the client hung up.  hrw_mtx held.
bool hrw_midi_read(hrw_client *client) HRW_REQUIRES(hrw_mtx);

// Body of the MIDI input thread; never returns.
void *hrw_midi_input_thread(void *);
