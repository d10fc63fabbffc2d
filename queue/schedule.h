// Scheduling written events on queues.  hrw_mtx held throughout.
#pragma once

#include <cstdint>

#include "core/alsa.h"
#include "core/lock.h"

struct hrw_client;

// Files a copy of `ev` on its queue in the sender's pool, a relative time
// made absolute.  An event for a queue that does not exist goes nowhere and
// is not a loss (no destination, as in routing); a full pool or a failed
// allocation loses it, counted in the client's event_lost.
void hrw_schedule_event(hrw_client *client, const snd_seq_event *ev) HRW_REQUIRES(hrw_mtx);
// Files the note-off that follows a note with duration (SNDRV_SEQ_EVENT_NOTE)
// just dispatched: from the same source to the same `dest`, with its
// off_velocity, `duration` later on the note's queue (ticks or
// milliseconds as the note is timed), or `duration` milliseconds from now
// for a direct note.  It is the sender's event like any it scheduled.
void hrw_schedule_note_off(hrw_client *client, const snd_seq_event *note) HRW_REQUIRES(hrw_mtx);
