// Queue control by events addressed to the system timer port 0:0.  hrw_mtx
// held throughout.
#pragma once

#include <cstdint>

#include "core/alsa.h"
#include "core/lock.h"

// Acts on a queue-control event addressed to 0:0; others are ignored.  True
// when it acted, with `notice` the event that tells the subscribers of 0:0
// what it did, for the caller to route (hrw_steer_queue, route/route.h).
bool hrw_queue_control(const snd_seq_event *ev, snd_seq_event *notice) HRW_REQUIRES(hrw_mtx);
// A queue-control event that asks for what no queue can take: a skew whose
// value or base is 0 (or negative).  Written for direct delivery, it fails
// the write.
bool hrw_queue_control_refused(const snd_seq_event *ev);

// The queue-control operations of client c on queue q, each done only when
// the queue exists and c may change it (and the value is positive, for
// tempo and skew); true when done.

bool hrw_queue_start(int32_t c, uint32_t q) HRW_REQUIRES(hrw_mtx);
bool hrw_queue_continue(int32_t c, uint32_t q) HRW_REQUIRES(hrw_mtx);
bool hrw_queue_stop(int32_t c, uint32_t q) HRW_REQUIRES(hrw_mtx);
bool hrw_queue_setpos_tick(int32_t c, uint32_t q, uint32_t tick) HRW_REQUIRES(hrw_mtx);
bool hrw_queue_setpos_time(int32_t c, uint32_t q, uint32_t sec, uint32_t nsec) HRW_REQUIRES(hrw_mtx);
bool hrw_queue_tempo(int32_t c, uint32_t q, int32_t value) HRW_REQUIRES(hrw_mtx);
bool hrw_queue_skew(int32_t c, uint32_t q, int32_t value, int32_t base) HRW_REQUIRES(hrw_mtx);
