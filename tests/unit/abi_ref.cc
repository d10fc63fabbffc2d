// Sizes, offsets and constants of the system's published sequencer
// interface header, as plain (name, value) tables for abi_test.cc.  The
// published names clash with harrowd's own in core/alsa.h, so this file
// sees nothing but the published header.
//
// The system's header may come from before MIDI 2.0 or later: abi_list.h
// holds only what all of them agree on.  The ioctl words here are in the
// Linux encoding; the test decodes them.  The
// header expands them with the kernel's own _IOR/_IOW macros, which it
// expects its includer to provide.
#include <linux/ioctl.h>
#include <sound/asequencer.h>

#include "tests/unit/abi_ref.h"

// Headers from before MIDI 2.0 (Debian 12's first linux-libc-dev) name
// neither the event-data union nor midi_version; the layout is the same.
#ifndef SNDRV_SEQ_EVENT_UMP
typedef decltype(snd_seq_event::data) snd_seq_event_data;
#define midi_version reserved
#endif

extern const hrw_abi_entry hrw_abi_ref[];
extern const size_t hrw_abi_ref_count;

const hrw_abi_entry hrw_abi_ref[] = {
#include "tests/unit/abi_list.h"
};
const size_t hrw_abi_ref_count = sizeof(hrw_abi_ref) / sizeof(hrw_abi_ref[0]);
