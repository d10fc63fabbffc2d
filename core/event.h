// The event as the daemon carries it: the classic record with the fourth
// word of a UMP packet beside it.
#pragma once

#include <cstdint>

#include "core/alsa.h"

// An event as the daemon carries it where a reader may need a UMP packet:
// the classic record and the fourth packet word, laid out as
// snd_seq_ump_event.  A snd_seq_event with SNDRV_SEQ_EVENT_UMP in `flags`
// is always the `ev` of one of these (the write method, queue cells and
// delivery keep it so), which is how the last word travels with it.
struct hrw_event {
	snd_seq_event ev;
	uint32_t ump3;
};

static_assert(sizeof(hrw_event) == sizeof(snd_seq_ump_event));

// Whether the event is a UMP packet.
inline bool
hrw_is_ump(const snd_seq_event *ev)
{
	return (ev->flags & SNDRV_SEQ_EVENT_UMP) != 0;
}

// The fourth word of a UMP event, 0 for a classic one.
inline uint32_t
hrw_ump3(const snd_seq_event *ev)
{
	return hrw_is_ump(ev) ? reinterpret_cast<const hrw_event *>(ev)->ump3 : 0;
}

// The event with its fourth word.
inline hrw_event
hrw_event_of(const snd_seq_event *ev)
{
	return hrw_event{*ev, hrw_ump3(ev)};
}
