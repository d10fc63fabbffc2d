// MIDI output stub.
#include "midi/encoder.h"

size_t hrw_midi_encode(const snd_seq_event *, uint8_t *) { return 0; }
void hrw_midi_out(hrw_client *, hrw_client *, const snd_seq_event *) {}
