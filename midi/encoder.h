// The MIDI 1.0 encoder, from events to bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/alsa.h"

// Bytes of the message for `ev` into out[8]; 0 for a type without a form.
size_t hrw_midi_encode(const snd_seq_event *ev, uint8_t out[8]);
