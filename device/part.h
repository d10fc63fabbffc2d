// The part of a device client that only device/ sees: made and freed with
// the client by device.cc, read by the MIDI thread (input.cc).
#pragma once

#include <cstdint>

#include "core/lock.h"
#include "midi/parser.h"

// What only a device client has (its hrw_client::device): its input side,
// the read descriptor it was made with (which the scan loop owns and
// closes after the client has gone) and the state of what it sends.  Its
// output side, with the write descriptor, is the buffer routing fills
// (hrw_client::midi_out).  hrw_create_device_client makes both with the
// client, hrw_destroy_device_client frees them.
struct hrw_device_part {
	int32_t read_fd HRW_GUARDED_BY(hrw_mtx);      // -1: the device only plays
	hrw_midi_in midi_in HRW_GUARDED_BY(hrw_mtx);  // the parser's state of what it sends
	// Set by the input thread when the device hung up, gave end of file
	// when poll called it readable (a plain file, a pipe without writer),
	// or failed a read (EIO, EISDIR): poll would report it at once, for
	// ever.  The client is then left out of the poll set, and the scan
	// loop takes it as the device gone and destroys it.
	bool hung_up HRW_GUARDED_BY(hrw_mtx);
};
