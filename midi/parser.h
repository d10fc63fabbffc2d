// The MIDI 1.0 byte parser, from bytes to events.
#pragma once

#include <cstdint>

#include "core/alsa.h"

struct hrw_midi_in;

// parse_state values of hrw_midi_in (core/client.h).
constexpr uint8_t HRW_MIDI_IDLE = 0;    // no message; data bytes ignored
constexpr uint8_t HRW_MIDI_ONE = 1;     // one data byte expected
constexpr uint8_t HRW_MIDI_FIRST = 2;   // first of two data bytes expected
constexpr uint8_t HRW_MIDI_SECOND = 3;  // second of two expected
constexpr uint8_t HRW_MIDI_SYSEX0 = 4;  // in SysEx, current piece empty
constexpr uint8_t HRW_MIDI_SYSEX1 = 5;  // in SysEx, one byte in the piece
constexpr uint8_t HRW_MIDI_SYSEX2 = 6;  // in SysEx, two bytes in the piece

// The parser proper, without routing: feeds byte b to *st and, when it
// completes a message, fills *out (type, flags and data only; the rest is
// zero) and returns true.
bool hrw_midi_parse_byte(hrw_midi_in *st, uint8_t b, snd_seq_event *out);
