// Scheduling and queue control (stub, filled in below).
#include "queue/schedule.h"

#include "queue/queue.h"

void hrw_schedule_event(hrw_client *, const snd_seq_event *) {}
void hrw_queue_control(const snd_seq_event *) {}
void hrw_queue_start(int32_t, uint32_t) {}
void hrw_queue_continue(int32_t, uint32_t) {}
void hrw_queue_stop(int32_t, uint32_t) {}
void hrw_queue_setpos_tick(int32_t, uint32_t, uint32_t) {}
void hrw_queue_setpos_time(int32_t, uint32_t, uint32_t, uint32_t) {}
void hrw_queue_tempo(int32_t, uint32_t, int32_t) {}
void hrw_queue_skew(int32_t, uint32_t, int32_t, int32_t) {}
