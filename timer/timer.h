// The ALSA timer node: the global timers, the open timers and their thread.
//
// Every open of the node is a timer file.  SELECT binds it to one of the
// global timers; START, STOP, CONTINUE and PAUSE run it; each period that
// ends puts a record in the file's queue (a tick count in the plain read
// format, or an event with its time stamp in the extended one, TREAD), and
// reads take them out.  One thread ends the periods of every running file.
#pragma once

#include <stdint.h>
#include <time.h>

#include "core/lock.h"
#include "host/cuse.h"

// The published layouts of the timer interface (64-bit).
struct snd_timer_id {
	int32_t dev_class;
	int32_t dev_sclass;
	int32_t card;
	int32_t device;
	int32_t subdevice;
};

struct snd_timer_ginfo {
	snd_timer_id tid;
	uint32_t flags;
	int32_t card;
	char id[64];
	char name[80];
	unsigned long reserved0;
	unsigned long resolution;
	unsigned long resolution_min;
	unsigned long resolution_max;
	uint32_t clients;
	unsigned char reserved[32];
};

struct snd_timer_gparams {
	snd_timer_id tid;
	unsigned long period_num;
	unsigned long period_den;
	unsigned char reserved[32];
};

struct snd_timer_gstatus {
	snd_timer_id tid;
	unsigned long resolution;
	unsigned long resolution_num;
	unsigned long resolution_den;
	unsigned char reserved[32];
};

struct snd_timer_select {
	snd_timer_id id;
	unsigned char reserved[32];
};

struct snd_timer_info {
	uint32_t flags;
	int32_t card;
	char id[64];
	char name[80];
	unsigned long reserved0;
	unsigned long resolution;
	unsigned char reserved[64];
};

struct snd_timer_params {
	uint32_t flags;
	uint32_t ticks;
	uint32_t queue_size;
	uint32_t reserved0;
	uint32_t filter;
	unsigned char reserved[60];
};

struct snd_timer_status {
	struct timespec tstamp;
	uint32_t resolution;
	uint32_t lost;
	uint32_t overrun;
	uint32_t queue;
	unsigned char reserved[64];
};

struct snd_timer_read {
	uint32_t resolution;
	uint32_t ticks;
};

struct snd_timer_tread {
	int32_t event;
	struct timespec tstamp;
	uint32_t val;
};

constexpr int32_t HRW_TMR_VERSION = (2 << 16) | (0 << 8) | 7;

constexpr int32_t SNDRV_TIMER_CLASS_NONE = -1;
constexpr int32_t SNDRV_TIMER_CLASS_SLAVE = 0;
constexpr int32_t SNDRV_TIMER_CLASS_GLOBAL = 1;
constexpr int32_t SNDRV_TIMER_SCLASS_NONE = 0;
constexpr int32_t SNDRV_TIMER_GLOBAL_SYSTEM = 0;
constexpr int32_t SNDRV_TIMER_GLOBAL_HRTIMER = 3;

constexpr uint32_t SNDRV_TIMER_PSFLG_AUTO = 1u << 0;
constexpr uint32_t SNDRV_TIMER_PSFLG_EXCLUSIVE = 1u << 1;
constexpr uint32_t SNDRV_TIMER_PSFLG_EARLY_EVENT = 1u << 2;

enum : int32_t {
	SNDRV_TIMER_EVENT_RESOLUTION = 0,
	SNDRV_TIMER_EVENT_TICK,
	SNDRV_TIMER_EVENT_START,
	SNDRV_TIMER_EVENT_STOP,
	SNDRV_TIMER_EVENT_CONTINUE,
	SNDRV_TIMER_EVENT_PAUSE,
	SNDRV_TIMER_EVENT_EARLY,
};

// Command words, in the encoding the host hands the methods (FreeBSD's:
// bit 31 copy in, bit 30 copy out, bit 29 no argument, size in bits 16-28).
constexpr unsigned long
hrw_tmr_word(bool in, bool out, unsigned nr, unsigned size)
{
	return (in ? 0x80000000ul : 0) | (out ? 0x40000000ul : 0) | (!in && !out ? 0x20000000ul : 0) |
	       (static_cast<unsigned long>(size & 0x1fff) << 16) | ('T' << 8) | nr;
}
constexpr unsigned long SNDRV_TIMER_IOCTL_PVERSION = hrw_tmr_word(false, true, 0x00, 4);
constexpr unsigned long SNDRV_TIMER_IOCTL_NEXT_DEVICE = hrw_tmr_word(true, true, 0x01, sizeof(snd_timer_id));
constexpr unsigned long SNDRV_TIMER_IOCTL_TREAD = hrw_tmr_word(true, false, 0x02, 4);
constexpr unsigned long SNDRV_TIMER_IOCTL_GINFO = hrw_tmr_word(true, true, 0x03, sizeof(snd_timer_ginfo));
constexpr unsigned long SNDRV_TIMER_IOCTL_GPARAMS = hrw_tmr_word(true, false, 0x04, sizeof(snd_timer_gparams));
constexpr unsigned long SNDRV_TIMER_IOCTL_GSTATUS = hrw_tmr_word(true, true, 0x05, sizeof(snd_timer_gstatus));
constexpr unsigned long SNDRV_TIMER_IOCTL_SELECT = hrw_tmr_word(true, false, 0x10, sizeof(snd_timer_select));
constexpr unsigned long SNDRV_TIMER_IOCTL_INFO = hrw_tmr_word(false, true, 0x11, sizeof(snd_timer_info));
constexpr unsigned long SNDRV_TIMER_IOCTL_PARAMS = hrw_tmr_word(true, false, 0x12, sizeof(snd_timer_params));
constexpr unsigned long SNDRV_TIMER_IOCTL_STATUS = hrw_tmr_word(false, true, 0x14, sizeof(snd_timer_status));
constexpr unsigned long SNDRV_TIMER_IOCTL_START = hrw_tmr_word(false, false, 0xa0, 0);
constexpr unsigned long SNDRV_TIMER_IOCTL_STOP = hrw_tmr_word(false, false, 0xa1, 0);
constexpr unsigned long SNDRV_TIMER_IOCTL_CONTINUE = hrw_tmr_word(false, false, 0xa2, 0);
constexpr unsigned long SNDRV_TIMER_IOCTL_PAUSE = hrw_tmr_word(false, false, 0xa3, 0);
// The extended read with 64-bit time of 32-bit programs: on a 64-bit
// system the same records as TREAD.
constexpr unsigned long SNDRV_TIMER_IOCTL_TREAD64 = hrw_tmr_word(true, false, 0xa4, 4);

// The lock of the timer node's state; never held together with hrw_mtx.
extern hrw_mutex hrw_tmr_mtx;

// A global timer the node offers.
struct hrw_tmr_global {
	int32_t device;                                // SNDRV_TIMER_GLOBAL_*
	const char *id;                                // identification
	const char *name;                              // what programs show
	uint32_t res_ns;                               // one tick
	uint32_t clients HRW_GUARDED_BY(hrw_tmr_mtx);  // files bound to it
};

// The global timer `id` names (class, device and subdevice), or null.
const hrw_tmr_global *hrw_tmr_find(const snd_timer_id &id);
// The id of global timer `device` as NEXT_DEVICE shows it.
snd_timer_id hrw_tmr_global_id(int32_t device);

// Sets up the lock's condition and, unless told not to, starts the thread
// that ends the periods.  False when that thread cannot start.
bool hrw_tmr_init(bool start_thread = true);

// The node's methods (host/cuse.h).
int hrw_tmr_open(cuse_dev *dev, int fflags);
int hrw_tmr_close(cuse_dev *dev, int fflags);
int hrw_tmr_read(cuse_dev *dev, int fflags, void *buf, int len);
int hrw_tmr_write(cuse_dev *dev, int fflags, const void *buf, int len);
int hrw_tmr_ioctl(cuse_dev *dev, int fflags, unsigned long cmd, void *arg);
int hrw_tmr_poll(cuse_dev *dev, int fflags, int events);

// Ends every period due at `now` (CLOCK_MONOTONIC nanoseconds) and returns
// when the next one ends (UINT64_MAX: none runs).  The thread's pass; the
// tests call it with times of their own.
uint64_t hrw_tmr_run_pass(uint64_t now) HRW_EXCLUDES(hrw_tmr_mtx);
// The clock the periods run on, in nanoseconds; the tests may replace it.
extern uint64_t (*hrw_tmr_clock)(void);
