// The open timer file, shared by the period thread (timer.cc) and the
// node's methods (node.cc).
#pragma once

#include <stdint.h>
#include <time.h>

#include "core/list.h"
#include "core/lock.h"
#include "host/cuse.h"
#include "timer/timer.h"

constexpr uint32_t HRW_TMR_QUEUE_MAX = 1024;     // records a file may hold
constexpr uint32_t HRW_TMR_QUEUE_MIN = 32;       // smallest size PARAMS takes
constexpr uint32_t HRW_TMR_QUEUE_DEFAULT = 128;  // until PARAMS names one
// The shortest period: shorter ones would only keep the thread busy.
constexpr uint64_t HRW_TMR_MIN_PERIOD_NS = 1000000;

// One record, in whichever format the file reads: `event` and `tstamp` for
// the extended format; `res` and `val` (the ticks) for both.
struct hrw_tmr_record {
	int32_t event;
	uint32_t res;
	struct timespec tstamp;
	uint32_t val;
};

enum class hrw_tmr_state : uint8_t { stopped, running, paused };

struct hrw_tmr_file {
	hrw_tq_link<hrw_tmr_file> link HRW_GUARDED_BY(hrw_tmr_mtx);
	cuse_file *file;                                    // for wake-ups; null on a host without the additions
	hrw_tmr_global *timer HRW_GUARDED_BY(hrw_tmr_mtx);  // null until SELECT
	bool tread HRW_GUARDED_BY(hrw_tmr_mtx);
	hrw_tmr_state state HRW_GUARDED_BY(hrw_tmr_mtx);
	uint32_t flags HRW_GUARDED_BY(hrw_tmr_mtx);   // SNDRV_TIMER_PSFLG_*
	uint32_t ticks HRW_GUARDED_BY(hrw_tmr_mtx);   // a period, in timer ticks
	uint32_t filter HRW_GUARDED_BY(hrw_tmr_mtx);  // events of the extended format
	uint32_t last_res HRW_GUARDED_BY(hrw_tmr_mtx);
	uint64_t deadline HRW_GUARDED_BY(hrw_tmr_mtx);       // running: when the period ends
	uint64_t left HRW_GUARDED_BY(hrw_tmr_mtx);           // otherwise: what is left of it
	struct timespec tstamp HRW_GUARDED_BY(hrw_tmr_mtx);  // the last period's end
	uint32_t overrun HRW_GUARDED_BY(hrw_tmr_mtx);
	uint32_t lost HRW_GUARDED_BY(hrw_tmr_mtx);
	uint32_t qsize HRW_GUARDED_BY(hrw_tmr_mtx);
	uint32_t qhead HRW_GUARDED_BY(hrw_tmr_mtx);
	uint32_t qused HRW_GUARDED_BY(hrw_tmr_mtx);
	hrw_tmr_record queue[HRW_TMR_QUEUE_MAX] HRW_GUARDED_BY(hrw_tmr_mtx);
};

// Every open file, in order of opening.
extern hrw_tq_head<hrw_tmr_file> hrw_tmr_files HRW_GUARDED_BY(hrw_tmr_mtx);
extern hrw_tmr_global hrw_tmr_globals[2];

void hrw_tmr_lock(void) HRW_ACQUIRE(hrw_tmr_mtx);
void hrw_tmr_unlock(void) HRW_RELEASE(hrw_tmr_mtx);
// The thread sleeps on it until the next period ends; starting a file
// wakes it.
void hrw_tmr_kick(void) HRW_REQUIRES(hrw_tmr_mtx);
// Waits for a kick (or the deadline) with hrw_tmr_mtx held; 0 or ETIMEDOUT.
int hrw_tmr_wait(const struct timespec *deadline) HRW_REQUIRES(hrw_tmr_mtx);

// The length of f's period in nanoseconds (never below the minimum).
uint64_t hrw_tmr_period(const hrw_tmr_file *f) HRW_REQUIRES(hrw_tmr_mtx);
// Puts an event of the extended format in f's queue, if its filter takes
// it, and wakes f's reader.
void hrw_tmr_event(hrw_tmr_file *f, int32_t event, uint32_t val, uint64_t now) HRW_REQUIRES(hrw_tmr_mtx);
// Empties f's queue.
void hrw_tmr_flush(hrw_tmr_file *f) HRW_REQUIRES(hrw_tmr_mtx);
// Moves whole records of f's queue into `buf` (`len` bytes) in f's format;
// the bytes moved, 0 when none is queued.
int hrw_tmr_take(hrw_tmr_file *f, void *buf, int len) HRW_REQUIRES(hrw_tmr_mtx);
