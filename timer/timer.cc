// The global timers, the record queues and the thread that ends periods.
//
// A running file's period ends at its deadline; the thread sleeps until the
// earliest deadline of all files (a timed wait with the least timer slack),
// then ends every period due, and a file that was late by whole periods gets
// them all in one record, as a timer interrupt that came late would.  A
// record for a reader that has not taken the last one is added to it when
// both count ticks: an unread queue grows by one record only when there is
// something new to say, and a full one counts an overrun.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/prctl.h>

#include <climits>

#include "timer/file.h"

hrw_mutex hrw_tmr_mtx = {PTHREAD_MUTEX_INITIALIZER};
hrw_tq_head<hrw_tmr_file> hrw_tmr_files = {nullptr, &hrw_tmr_files.first};

// The system timer ticks at the Debian kernel's rate (250 Hz); the
// high-resolution timer counts nanoseconds.
hrw_tmr_global hrw_tmr_globals[2] = {
	{SNDRV_TIMER_GLOBAL_SYSTEM, "system", "system timer", 4000000, 0},
	{SNDRV_TIMER_GLOBAL_HRTIMER, "hrtimer", "HR timer", 1, 0},
};

namespace {

pthread_cond_t tmr_cv;

uint64_t
monotonic_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct timespec
to_timespec(uint64_t ns)
{
	struct timespec ts;
	ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
	ts.tv_nsec = static_cast<long>(ns % 1000000000u);
	return ts;
}

// Wakes f's kept read (filled from its queue) and its poll.
void
wake(hrw_tmr_file *f) HRW_REQUIRES(hrw_tmr_mtx)
{
	if (f->file == nullptr)
		return;
	cuse_file_wakeup(
		f->file,
		[](void *arg, void *buf, int len) HRW_NO_LOCK_ANALYSIS {
			// Called inside cuse_file_wakeup, with hrw_tmr_mtx held.
			return hrw_tmr_take(static_cast<hrw_tmr_file *>(arg), buf, len);
		},
		f);
}

hrw_tmr_record *
last_record(hrw_tmr_file *f) HRW_REQUIRES(hrw_tmr_mtx)
{
	if (f->qused == 0)
		return nullptr;
	return &f->queue[(f->qhead + f->qused - 1) % f->qsize];
}

void
append(hrw_tmr_file *f, const hrw_tmr_record &r) HRW_REQUIRES(hrw_tmr_mtx)
{
	if (f->qused >= f->qsize) {
		f->overrun++;
		return;
	}
	f->queue[(f->qhead + f->qused) % f->qsize] = r;
	f->qused++;
}

// `ticks` timer ticks went by on f's timer.
void
tick(hrw_tmr_file *f, uint64_t ticks, uint64_t now) HRW_REQUIRES(hrw_tmr_mtx)
{
	uint32_t res = f->timer->res_ns;
	uint32_t n = ticks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ticks);
	struct timespec ts = to_timespec(now);
	hrw_tmr_record *last = last_record(f);

	f->tstamp = ts;
	if (!f->tread) {
		if (last != nullptr && last->res == res)
			last->val += n;
		else
			append(f, {SNDRV_TIMER_EVENT_TICK, res, ts, n});
	} else {
		if ((f->filter & (1u << SNDRV_TIMER_EVENT_RESOLUTION)) && f->last_res != res) {
			append(f, {SNDRV_TIMER_EVENT_RESOLUTION, res, ts, res});
			last = last_record(f);
		}
		f->last_res = res;
		if (last != nullptr && last->event == SNDRV_TIMER_EVENT_TICK) {
			last->tstamp = ts;
			last->val += n;
		} else {
			append(f, {SNDRV_TIMER_EVENT_TICK, res, ts, n});
		}
	}
	wake(f);
}

}  // namespace

uint64_t (*hrw_tmr_clock)(void) = monotonic_ns;

void
hrw_tmr_lock(void) HRW_NO_LOCK_ANALYSIS
{
	pthread_mutex_lock(&hrw_tmr_mtx.m);
}

void
hrw_tmr_unlock(void) HRW_NO_LOCK_ANALYSIS
{
	pthread_mutex_unlock(&hrw_tmr_mtx.m);
}

void
hrw_tmr_kick(void)
{
	pthread_cond_broadcast(&tmr_cv);
}

int
hrw_tmr_wait(const struct timespec *deadline)
{
	if (deadline == nullptr)
		return pthread_cond_wait(&tmr_cv, &hrw_tmr_mtx.m);
	return pthread_cond_timedwait(&tmr_cv, &hrw_tmr_mtx.m, deadline);
}

const hrw_tmr_global *
hrw_tmr_find(const snd_timer_id &id)
{
	if (id.dev_class != SNDRV_TIMER_CLASS_GLOBAL || id.subdevice != 0)
		return nullptr;
	for (const hrw_tmr_global &g : hrw_tmr_globals)
		if (g.device == id.device)
			return &g;
	return nullptr;
}

snd_timer_id
hrw_tmr_global_id(int32_t device)
{
	return {SNDRV_TIMER_CLASS_GLOBAL, SNDRV_TIMER_SCLASS_NONE, -1, device, 0};
}

uint64_t
hrw_tmr_period(const hrw_tmr_file *f)
{
	uint64_t ns = static_cast<uint64_t>(f->ticks) * f->timer->res_ns;
	return ns < HRW_TMR_MIN_PERIOD_NS ? HRW_TMR_MIN_PERIOD_NS : ns;
}

void
hrw_tmr_event(hrw_tmr_file *f, int32_t event, uint32_t val, uint64_t now)
{
	if (!f->tread || !(f->filter & (1u << event)))
		return;
	append(f, {event, f->timer != nullptr ? f->timer->res_ns : 0, to_timespec(now), val});
	wake(f);
}

void
hrw_tmr_flush(hrw_tmr_file *f)
{
	f->qhead = 0;
	f->qused = 0;
}

int
hrw_tmr_take(hrw_tmr_file *f, void *buf, int len)
{
	char *p = static_cast<char *>(buf);
	size_t unit = f->tread ? sizeof(snd_timer_tread) : sizeof(snd_timer_read);
	size_t room = len > 0 ? static_cast<size_t>(len) : 0;
	size_t n = 0;

	for (; f->qused > 0 && room - n >= unit; n += unit) {
		const hrw_tmr_record &r = f->queue[f->qhead];
		if (f->tread) {
			snd_timer_tread t = {};
			t.event = r.event;
			t.tstamp = r.tstamp;
			t.val = r.val;
			memcpy(p + n, &t, sizeof(t));
		} else {
			snd_timer_read t = {r.res, r.val};
			memcpy(p + n, &t, sizeof(t));
		}
		f->qhead = (f->qhead + 1) % f->qsize;
		f->qused--;
	}
	return static_cast<int>(n);
}

namespace {

uint64_t
pass(uint64_t now) HRW_REQUIRES(hrw_tmr_mtx)
{
	uint64_t next = UINT64_MAX;

	for (hrw_tmr_file *f = hrw_tmr_files.first; f != nullptr; f = f->link.next) {
		if (f->state != hrw_tmr_state::running)
			continue;
		if (f->deadline <= now) {
			uint64_t period = hrw_tmr_period(f);
			uint64_t periods = 1 + (now - f->deadline) / period;
			f->deadline += periods * period;
			// A one-shot timer ends with its first period.
			if (!(f->flags & SNDRV_TIMER_PSFLG_AUTO)) {
				f->state = hrw_tmr_state::stopped;
				f->left = period;
				periods = 1;
			}
			tick(f, periods * period / f->timer->res_ns, now);
			if (f->state != hrw_tmr_state::running)
				continue;
		}
		if (f->deadline < next)
			next = f->deadline;
	}
	return next;
}

// The lock is held from each pass into the wait after it, so a file that
// starts meanwhile finds the thread waiting and kicks it.
void *
tmr_thread(void *) HRW_NO_LOCK_ANALYSIS
{
	// Wake-ups as close to the deadline as the kernel allows.
	prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
	hrw_tmr_lock();
	for (;;) {
		uint64_t next = pass(hrw_tmr_clock());
		if (next == UINT64_MAX) {
			hrw_tmr_wait(nullptr);
		} else if (next > hrw_tmr_clock()) {
			struct timespec ts = to_timespec(next);
			hrw_tmr_wait(&ts);
		}
	}
	return nullptr;
}

}  // namespace

uint64_t
hrw_tmr_run_pass(uint64_t now)
{
	hrw_tmr_lock();
	uint64_t next = pass(now);
	hrw_tmr_unlock();
	return next;
}

bool
hrw_tmr_init(bool start_thread)
{
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&tmr_cv, &attr);
	pthread_condattr_destroy(&attr);
	if (!start_thread)
		return true;
	pthread_t t;
	if (pthread_create(&t, nullptr, tmr_thread, nullptr) != 0)
		return false;
	pthread_detach(t);
	return true;
}
