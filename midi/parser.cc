// MIDI input stub.
#include "midi/parser.h"

void hrw_midi_parse(hrw_client *, uint8_t) {}
void *hrw_midi_input_thread(void *) { return nullptr; }
