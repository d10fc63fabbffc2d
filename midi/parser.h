// The MIDI 1.0 byte parser, from bytes to events.
#pragma once

#include <cstdint>

#include "core/alsa.h"

// SysEx bytes the parser gathers into one event: a message up to this long
// is one event, a longer one leaves in events of this size.
constexpr uint32_t HRW_MIDI_SYSEX_MAX = 256;

// The parser's state, one for each byte stream: the caller's record, zero
// before the first byte.
struct hrw_midi_in {
	uint8_t parse_state;
	uint8_t msg[3];
	uint16_t sysex_len;                 // bytes in sysex
	uint8_t sysex[HRW_MIDI_SYSEX_MAX];  // the SysEx being gathered
};

// parse_state values of hrw_midi_in.
constexpr uint8_t HRW_MIDI_IDLE = 0;    // no message; data bytes ignored
constexpr uint8_t HRW_MIDI_ONE = 1;     // one data byte expected
constexpr uint8_t HRW_MIDI_FIRST = 2;   // first of two data bytes expected
constexpr uint8_t HRW_MIDI_SECOND = 3;  // second of two expected
constexpr uint8_t HRW_MIDI_SYSEX = 4;   // in SysEx, sysex_len bytes gathered
// In SysEx, its F0 not gathered yet: it came while the bytes of the
// message it ended were still out in an event.
constexpr uint8_t HRW_MIDI_SYSEX_START = 5;

// The event of one complete MIDI 1.0 message, the one place where a
// message becomes an event (bytes here, UMP packets in midi/ump.cc): sets
// the type and data of *ev and leaves the rest as it is.  d1 and d2 are
// taken to 7 bits and ignored where the message has fewer.  False for a
// status that makes no event (a data byte, F0 and F7, the undefined ones).
bool hrw_midi_message_event(uint8_t s, uint8_t d1, uint8_t d2, snd_seq_event *ev);

// The parser proper, without routing: feeds byte b to *st and returns how
// many messages it completed (0 to 2: a status byte may end a SysEx and be
// a message of its own), each in out[] (type, flags and data only; the rest
// is zero).  A SysEx event's data stays in *st, valid until the next call.
int hrw_midi_parse_byte(hrw_midi_in *st, uint8_t b, snd_seq_event out[2]);

// The device has gone: a SysEx it never ended, as it stands, into *out
// (true), valid until the next call.  The parser is idle afterwards.
bool hrw_midi_parse_end(hrw_midi_in *st, snd_seq_event *out);
