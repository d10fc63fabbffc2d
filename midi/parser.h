// MIDI input: the parser state every device client carries, the parser,
// and the thread that polls the devices and feeds it.
#pragma once

#include <cstdint>

#include "core/alsa.h"
#include "core/lock.h"

struct hrw_client;

// parse_state values.
constexpr uint8_t HRW_MIDI_IDLE = 0;       // no message; data bytes ignored
constexpr uint8_t HRW_MIDI_ONE = 1;        // one data byte expected
constexpr uint8_t HRW_MIDI_FIRST = 2;      // first of two data bytes expected
constexpr uint8_t HRW_MIDI_SECOND = 3;     // second of two expected
constexpr uint8_t HRW_MIDI_SYSEX0 = 4;     // in SysEx, current piece empty
constexpr uint8_t HRW_MIDI_SYSEX1 = 5;     // in SysEx, one byte in the piece
constexpr uint8_t HRW_MIDI_SYSEX2 = 6;     // in SysEx, two bytes in the piece

struct hrw_midi_in {
	uint8_t parse_state;
	uint8_t msg[3];
	// Set by the input thread when the device hung up, gave end of file
	// when poll called it readable (a plain file, a pipe without writer),
	// or failed a read (EIO, EISDIR): poll would report it at once, for
	// ever.  The client is then left out of the poll set, and the scan
	// loop takes it as the device gone and destroys it.
	uint8_t hung_up;
	// Output side, kept here with the rest of a device client's MIDI
	// state: set when the device did not take a message within
	// HRW_MIDI_OUT_WAIT_MS, cleared when it takes bytes again.
	uint8_t out_stalled;
};

// The parser proper, without routing: feeds byte b to *st and, when it
// completes a message, fills *out (type, flags and data only; the rest is
// zero) and returns true.
bool hrw_midi_parse_byte(hrw_midi_in *st, uint8_t b, snd_seq_event *out);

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
