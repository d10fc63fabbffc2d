// The timer node's methods and its request table.
//
// Requests follow the timer interface as libasound's timer API uses it: the
// global requests (NEXT_DEVICE, GINFO, GPARAMS, GSTATUS) need no timer,
// those marked in the table act on the timer the file selected and fail
// with EBADFD before SELECT.  The argument moves through a frame as the sequencer's
// dispatcher moves it: copied in when the word says so, the handler run on
// it with hrw_tmr_mtx held, copied back only after success.
#include <errno.h>
#include <string.h>

#include <new>

#include "core/name.h"

#include "timer/file.h"

namespace {

constexpr unsigned long TMR_IOC_IN = 0x80000000ul;
constexpr unsigned long TMR_IOC_OUT = 0x40000000ul;
constexpr unsigned long TMR_IOCPARM_MASK = 0x1fff;
constexpr uint32_t TMR_EVENT_FILTER = (1u << SNDRV_TIMER_EVENT_RESOLUTION) | (1u << SNDRV_TIMER_EVENT_TICK) |
                                      (1u << SNDRV_TIMER_EVENT_START) | (1u << SNDRV_TIMER_EVENT_STOP) |
                                      (1u << SNDRV_TIMER_EVENT_CONTINUE) | (1u << SNDRV_TIMER_EVENT_PAUSE) |
                                      (1u << SNDRV_TIMER_EVENT_EARLY);

typedef int tmr_handler(hrw_tmr_file *f, void *arg);

hrw_tmr_file *
file_of(cuse_dev *dev)
{
	return static_cast<hrw_tmr_file *>(cuse_dev_get_per_file_handle(dev));
}

hrw_tmr_global *
global_of(const snd_timer_id &id)
{
	return const_cast<hrw_tmr_global *>(hrw_tmr_find(id));
}

int
tmr_pversion(hrw_tmr_file *, void *arg)
{
	memcpy(arg, &HRW_TMR_VERSION, sizeof(HRW_TMR_VERSION));
	return 0;
}

// The global timers in device order; a class below zero asks for the
// first, and after the last the class comes back as none.
int
tmr_next_device(hrw_tmr_file *, void *arg)
{
	snd_timer_id *id = static_cast<snd_timer_id *>(arg);
	const hrw_tmr_global *next = nullptr;

	if (id->dev_class < 0) {
		next = &hrw_tmr_globals[0];
	} else if (id->dev_class == SNDRV_TIMER_CLASS_GLOBAL) {
		for (const hrw_tmr_global &g : hrw_tmr_globals) {
			if (g.device > id->device) {
				next = &g;
				break;
			}
		}
	}
	if (next == nullptr)
		id->dev_class = SNDRV_TIMER_CLASS_NONE;
	else
		*id = hrw_tmr_global_id(next->device);
	return 0;
}

int
tmr_ginfo(hrw_tmr_file *, void *arg) HRW_REQUIRES(hrw_tmr_mtx)
{
	snd_timer_ginfo *gi = static_cast<snd_timer_ginfo *>(arg);
	hrw_tmr_global *g = global_of(gi->tid);
	if (g == nullptr)
		return CUSE_ERR_NO_DEVICE;
	snd_timer_id tid = gi->tid;
	*gi = {};
	gi->tid = tid;
	gi->card = -1;
	hrw_strlcpy(gi->id, g->id, sizeof(gi->id));
	hrw_strlcpy(gi->name, g->name, sizeof(gi->name));
	gi->resolution = g->res_ns;
	gi->resolution_min = g->res_ns;
	gi->resolution_max = g->res_ns;
	gi->clients = g->clients;
	return 0;
}

// Neither timer has a period of its own to set.
int
tmr_gparams(hrw_tmr_file *, void *arg)
{
	const snd_timer_gparams *gp = static_cast<const snd_timer_gparams *>(arg);
	if (hrw_tmr_find(gp->tid) == nullptr)
		return CUSE_ERR_NO_DEVICE;
	return CUSE_ERR_NOT_SUPPORTED;
}

int
tmr_gstatus(hrw_tmr_file *, void *arg)
{
	snd_timer_gstatus *gs = static_cast<snd_timer_gstatus *>(arg);
	const hrw_tmr_global *g = hrw_tmr_find(gs->tid);
	if (g == nullptr)
		return CUSE_ERR_NO_DEVICE;
	snd_timer_id tid = gs->tid;
	*gs = {};
	gs->tid = tid;
	gs->resolution = g->res_ns;
	gs->resolution_num = g->res_ns;
	gs->resolution_den = 1000000000ul;
	return 0;
}

// The format is chosen before a timer is.
int
tmr_tread(hrw_tmr_file *f, void *arg) HRW_REQUIRES(hrw_tmr_mtx)
{
	int32_t on;
	memcpy(&on, arg, sizeof(on));
	if (f->timer != nullptr)
		return CUSE_ERR_BUSY;
	f->tread = on != 0;
	hrw_tmr_flush(f);
	return 0;
}

void
release_timer(hrw_tmr_file *f) HRW_REQUIRES(hrw_tmr_mtx)
{
	if (f->timer == nullptr)
		return;
	f->timer->clients--;
	f->timer = nullptr;
	f->state = hrw_tmr_state::stopped;
}

int
tmr_select(hrw_tmr_file *f, void *arg) HRW_REQUIRES(hrw_tmr_mtx)
{
	const snd_timer_select *sel = static_cast<const snd_timer_select *>(arg);
	hrw_tmr_global *g = global_of(sel->id);
	release_timer(f);
	if (g == nullptr)
		return CUSE_ERR_NO_DEVICE;
	g->clients++;
	f->timer = g;
	f->ticks = 1;
	f->flags = 0;
	f->left = hrw_tmr_period(f);
	f->last_res = 0;
	hrw_tmr_flush(f);
	return 0;
}

int
tmr_info(hrw_tmr_file *f, void *arg) HRW_REQUIRES(hrw_tmr_mtx)
{
	snd_timer_info *info = static_cast<snd_timer_info *>(arg);
	*info = {};
	info->card = -1;
	hrw_strlcpy(info->id, f->timer->id, sizeof(info->id));
	hrw_strlcpy(info->name, f->timer->name, sizeof(info->name));
	info->resolution = f->timer->res_ns;
	return 0;
}

// A period below a millisecond is refused, as the interface refuses it;
// the queue starts afresh at its new size.
int
tmr_params(hrw_tmr_file *f, void *arg) HRW_REQUIRES(hrw_tmr_mtx)
{
	const snd_timer_params *p = static_cast<const snd_timer_params *>(arg);
	if (p->ticks < 1 || static_cast<uint64_t>(p->ticks) * f->timer->res_ns < HRW_TMR_MIN_PERIOD_NS)
		return CUSE_ERR_INVALID;
	if (p->queue_size > 0 && (p->queue_size < HRW_TMR_QUEUE_MIN || p->queue_size > HRW_TMR_QUEUE_MAX))
		return CUSE_ERR_INVALID;
	f->flags = p->flags & (SNDRV_TIMER_PSFLG_AUTO | SNDRV_TIMER_PSFLG_EXCLUSIVE | SNDRV_TIMER_PSFLG_EARLY_EVENT);
	f->ticks = p->ticks;
	f->filter = p->filter & TMR_EVENT_FILTER;
	if (p->queue_size > 0)
		f->qsize = p->queue_size;
	hrw_tmr_flush(f);
	if (f->state != hrw_tmr_state::running)
		f->left = hrw_tmr_period(f);
	if (f->flags & SNDRV_TIMER_PSFLG_EARLY_EVENT) {
		if (f->tread)
			hrw_tmr_event(f, SNDRV_TIMER_EVENT_EARLY, 0, hrw_tmr_clock());
		else
			f->queue[f->qused++] = {SNDRV_TIMER_EVENT_EARLY, 0, {}, 0};
	}
	return 0;
}

int
tmr_status(hrw_tmr_file *f, void *arg) HRW_REQUIRES(hrw_tmr_mtx)
{
	snd_timer_status *st = static_cast<snd_timer_status *>(arg);
	*st = {};
	st->tstamp = f->tstamp;
	st->resolution = f->timer->res_ns;
	st->lost = f->lost;
	st->overrun = f->overrun;
	st->queue = f->qused;
	return 0;
}

void
run(hrw_tmr_file *f, uint64_t now, uint64_t left) HRW_REQUIRES(hrw_tmr_mtx)
{
	f->state = hrw_tmr_state::running;
	f->deadline = now + left;
	hrw_tmr_kick();
}

// START begins a whole period, also on a running timer.
int
tmr_start(hrw_tmr_file *f, void *) HRW_REQUIRES(hrw_tmr_mtx)
{
	uint64_t now = hrw_tmr_clock();
	f->lost = 0;
	f->last_res = 0;
	run(f, now, hrw_tmr_period(f));
	hrw_tmr_event(f, SNDRV_TIMER_EVENT_START, f->timer->res_ns, now);
	return 0;
}

// STOP and PAUSE need a running timer; after STOP a CONTINUE begins a whole
// period, after PAUSE it finishes the one paused.
int
halt(hrw_tmr_file *f, bool pause) HRW_REQUIRES(hrw_tmr_mtx)
{
	if (f->state != hrw_tmr_state::running)
		return CUSE_ERR_BUSY;
	uint64_t now = hrw_tmr_clock();
	f->state = pause ? hrw_tmr_state::paused : hrw_tmr_state::stopped;
	f->left = !pause ? hrw_tmr_period(f) : f->deadline > now ? f->deadline - now : 0;
	hrw_tmr_event(f, pause ? SNDRV_TIMER_EVENT_PAUSE : SNDRV_TIMER_EVENT_STOP, 0, now);
	return 0;
}

int
tmr_stop(hrw_tmr_file *f, void *) HRW_REQUIRES(hrw_tmr_mtx)
{
	return halt(f, false);
}

int
tmr_pause(hrw_tmr_file *f, void *) HRW_REQUIRES(hrw_tmr_mtx)
{
	return halt(f, true);
}

int
tmr_continue(hrw_tmr_file *f, void *) HRW_REQUIRES(hrw_tmr_mtx)
{
	if (f->state == hrw_tmr_state::running)
		return CUSE_ERR_BUSY;
	uint64_t now = hrw_tmr_clock();
	run(f, now, f->left);
	hrw_tmr_event(f, SNDRV_TIMER_EVENT_CONTINUE, f->timer->res_ns, now);
	return 0;
}

struct tmr_request {
	unsigned long cmd;
	tmr_handler *fn;
	bool selected;  // refused (EBADFD) before SELECT
};

// clang-format off
const tmr_request tmr_table[] = {
	{SNDRV_TIMER_IOCTL_PVERSION,    tmr_pversion},
	{SNDRV_TIMER_IOCTL_NEXT_DEVICE, tmr_next_device},
	{SNDRV_TIMER_IOCTL_TREAD,       tmr_tread},
	{SNDRV_TIMER_IOCTL_TREAD64,     tmr_tread},
	{SNDRV_TIMER_IOCTL_GINFO,       tmr_ginfo},
	{SNDRV_TIMER_IOCTL_GPARAMS,     tmr_gparams},
	{SNDRV_TIMER_IOCTL_GSTATUS,     tmr_gstatus},
	{SNDRV_TIMER_IOCTL_SELECT,      tmr_select},
	{SNDRV_TIMER_IOCTL_INFO,        tmr_info, true},
	{SNDRV_TIMER_IOCTL_PARAMS,      tmr_params, true},
	{SNDRV_TIMER_IOCTL_STATUS,      tmr_status, true},
	{SNDRV_TIMER_IOCTL_START,       tmr_start, true},
	{SNDRV_TIMER_IOCTL_STOP,        tmr_stop, true},
	{SNDRV_TIMER_IOCTL_CONTINUE,    tmr_continue, true},
	{SNDRV_TIMER_IOCTL_PAUSE,       tmr_pause, true},
};
// clang-format on

constexpr size_t TMR_MAX_ARG = sizeof(snd_timer_ginfo);

}  // namespace

int
hrw_tmr_open(cuse_dev *dev, int)
{
	hrw_tmr_file *f = new (std::nothrow) hrw_tmr_file{};
	if (f == nullptr)
		return CUSE_ERR_NO_MEMORY;
	f->file = cuse_dev_get_file(dev);
	hrw_tmr_lock();
	f->qsize = HRW_TMR_QUEUE_DEFAULT;
	f->ticks = 1;
	hrw_tq_insert_tail<&hrw_tmr_file::link>(hrw_tmr_files, f);
	hrw_tmr_unlock();
	cuse_dev_set_per_file_handle(dev, f);
	return 0;
}

int
hrw_tmr_close(cuse_dev *dev, int)
{
	hrw_tmr_file *f = file_of(dev);
	if (f == nullptr)
		return CUSE_ERR_INVALID;
	hrw_tmr_lock();
	release_timer(f);
	hrw_tq_remove<&hrw_tmr_file::link>(hrw_tmr_files, f);
	hrw_tmr_unlock();
	cuse_dev_set_per_file_handle(dev, nullptr);
	delete f;
	return 0;
}

// Whole records only; a read waits for the first and takes what is queued.
int
hrw_tmr_read(cuse_dev *dev, int fflags, void *buf, int len)
{
	static thread_local char frame[HRW_TMR_QUEUE_MAX * sizeof(snd_timer_tread)];
	hrw_tmr_file *f = file_of(dev);
	if (f == nullptr)
		return CUSE_ERR_INVALID;
	if (len > static_cast<int>(sizeof(frame)))
		len = sizeof(frame);

	hrw_tmr_lock();
	int unit = f->tread ? sizeof(snd_timer_tread) : sizeof(snd_timer_read);
	if (len < unit) {
		hrw_tmr_unlock();
		return CUSE_ERR_INVALID;
	}
	for (;;) {
		int n = hrw_tmr_take(f, frame, len);
		if (n > 0) {
			hrw_tmr_unlock();
			int r = cuse_copy_out(frame, buf, n);
			return r != 0 ? r : n;
		}
		if (fflags & CUSE_FFLAG_NONBLOCK) {
			hrw_tmr_unlock();
			return CUSE_ERR_WOULDBLOCK;
		}
		// Kept by the host, the read is answered later and returns nothing now.
		int r = cuse_read_park(buf, len);
		if (r == 0 || r == CUSE_ERR_SIGNAL || r == CUSE_ERR_BUSY) {
			hrw_tmr_unlock();
			return r;
		}
		// A host that keeps no read: wait here, a second at a time.
		if (hrw_peer_signalled()) {
			hrw_tmr_unlock();
			return CUSE_ERR_SIGNAL;
		}
		struct timespec deadline = hrw_deadline_ms(1000);
		hrw_tmr_wait(&deadline);
	}
}

int
hrw_tmr_write(cuse_dev *, int, const void *, int)
{
	return CUSE_ERR_INVALID;
}

int
hrw_tmr_ioctl(cuse_dev *dev, int, unsigned long cmd, void *arg)
{
	alignas(8) unsigned char frame[TMR_MAX_ARG];
	hrw_tmr_file *f = file_of(dev);
	if (f == nullptr)
		return CUSE_ERR_INVALID;
	const tmr_request *req = nullptr;
	for (const tmr_request &r : tmr_table)
		if (r.cmd == cmd)
			req = &r;
	if (req == nullptr)
		return CUSE_ERR_INVALID;
	int size = static_cast<int>((cmd >> 16) & TMR_IOCPARM_MASK);
	memset(frame, 0, sizeof(frame));
	if ((cmd & TMR_IOC_IN) && size > 0) {
		if (int r = cuse_copy_in(arg, frame, size))
			return r;
	}
	hrw_tmr_lock();
	int res = req->selected && f->timer == nullptr ? CUSE_ERR_BAD_STATE : req->fn(f, frame);
	hrw_tmr_unlock();
	if (res == 0 && (cmd & TMR_IOC_OUT) && size > 0)
		res = cuse_copy_out(frame, arg, size);
	return res;
}

int
hrw_tmr_poll(cuse_dev *dev, int, int events)
{
	hrw_tmr_file *f = file_of(dev);
	if (f == nullptr)
		return CUSE_POLL_NONE;
	hrw_tmr_lock();
	int ready = f->qused > 0 ? CUSE_POLL_READ : CUSE_POLL_NONE;
	hrw_tmr_unlock();
	return ready & events;
}
