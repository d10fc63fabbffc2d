// The MIDI 1.0 encoder, from events to bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/alsa.h"

// The most bytes one event gives (an NRPN or RPN: four controllers, each
// with its status byte).
constexpr size_t HRW_MIDI_MSG_MAX = 12;

// Bytes of the message for `ev` into out; 0 for a type without a form.
size_t hrw_midi_encode(const snd_seq_event *ev, uint8_t out[HRW_MIDI_MSG_MAX]);
