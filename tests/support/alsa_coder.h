// libasound's own MIDI event coder (snd_midi_event_*), run beside the
// daemon's so that tests can hold one to the other.  The events cross this
// interface as the 28 bytes of the published record, so that callers need
// not include libasound's headers (whose snd_seq_event clashes with the
// kernel's <sound/asequencer.h>).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// An event as libasound's coder gives or takes it: the 28-byte record and,
// for a variable-length event, its data (which the record's pointer would
// name).
struct hrw_alsa_event {
	std::array<uint8_t, 28> rec{};
	std::vector<uint8_t> ext;
};

// The bytes libasound makes of `ev` with running status off, as a device
// gets them; empty for a type it does not code.
std::vector<uint8_t> hrw_alsa_decode(const hrw_alsa_event &ev);

// The events libasound makes of `bytes`, fed one by one to a fresh coder
// with a buffer of 256 bytes; only type, flags and data are filled.
std::vector<hrw_alsa_event> hrw_alsa_encode(const std::vector<uint8_t> &bytes);
