// Scheduling written events on queues, and queue control by events
// addressed to the system timer port 0:0.  hrw_mtx held throughout.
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
// Acts on a queue-control event addressed to 0:0; others are ignored.
void hrw_queue_control(const snd_seq_event *ev) HRW_REQUIRES(hrw_mtx);

// The queue-control operations of client c on queue q, each done only when
// the queue exists and c may change it.

void hrw_queue_start(int32_t c, uint32_t q) HRW_REQUIRES(hrw_mtx);
void hrw_queue_continue(int32_t c, uint32_t q) HRW_REQUIRES(hrw_mtx);
void hrw_queue_stop(int32_t c, uint32_t q) HRW_REQUIRES(hrw_mtx);
void hrw_queue_setpos_tick(int32_t c, uint32_t q, uint32_t tick) HRW_REQUIRES(hrw_mtx);
void hrw_queue_setpos_time(int32_t c, uint32_t q, uint32_t sec, uint32_t nsec) HRW_REQUIRES(hrw_mtx);
void hrw_queue_tempo(int32_t c, uint32_t q, int32_t value) HRW_REQUIRES(hrw_mtx);
void hrw_queue_skew(int32_t c, uint32_t q, int32_t value, int32_t base) HRW_REQUIRES(hrw_mtx);
