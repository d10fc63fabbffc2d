// Sizes, offsets and constants of the system's published sequencer
// interface header, as plain (name, value) tables for abi_test.cc.  The
// published names clash with harrowd's own in core/alsa.h, so this file
// sees nothing but the published header.
//
// Newer headers carve `midi_version` out of the front of the client-info
// reserved bytes; harrowd still treats those bytes as reserved, so our
// `reserved` is compared with the offset of `midi_version`.  The ioctl
// words here are in the Linux encoding; the test decodes them.  The
// header expands them with the kernel's own _IOR/_IOW macros, which it
// expects its includer to provide.
#include <linux/ioctl.h>
#include <sound/asequencer.h>

#include <cstddef>

// Headers from before MIDI 2.0 (Debian 12's first linux-libc-dev) name
// neither the event-data union nor midi_version; the layout is the same.
#ifndef SNDRV_SEQ_EVENT_UMP
typedef decltype(snd_seq_event::data) snd_seq_event_data;
#define midi_version reserved
#endif

struct hrw_abi_entry {
	const char *name;
	long value;
};

extern const hrw_abi_entry hrw_abi_ref[];
extern const size_t hrw_abi_ref_count;

#define HRW_ABI_SIZE(t) {"sizeof " #t, sizeof(t)},
#define HRW_ABI_OFFSET(t, f) {"offsetof " #t "." #f, offsetof(t, f)},
#define HRW_ABI_OFFSET_AS(t, ours, theirs) {"offsetof " #t "." #ours, offsetof(t, theirs)},
#define HRW_ABI_CONST(n) {#n, static_cast<long>(n)},
#define HRW_ABI_IOCTL(n) {#n, static_cast<long>(n)},

const hrw_abi_entry hrw_abi_ref[] = {
#include "tests/unit/abi_list.h"
};
const size_t hrw_abi_ref_count = sizeof(hrw_abi_ref) / sizeof(hrw_abi_ref[0]);
