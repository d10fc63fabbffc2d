#include "core/lock.h"

#include <time.h>

#include "core/check.h"

hrw_mutex hrw_mtx = {PTHREAD_MUTEX_INITIALIZER, {false}};
uint32_t hrw_wake_pending;
uint32_t hrw_room_pending;
hrw_hand_over_t *hrw_hand_over;

namespace {

// Turns under the lock last a few microseconds, and a thread that sleeps
// on it takes longer than that to wake; while every waiter sleeps the lock
// stands free until the woken one runs.  So a thread that finds the lock
// taken waits this long, about two turns of a write of 64 events, before
// it sleeps.
constexpr int64_t HRW_LOCK_SPIN_NS = 10000;

inline void
hrw_cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	__asm__ __volatile__("yield");
#endif
}

int64_t
hrw_now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes the lock, spinning first while it is held; false when the spin
// ended without it.
bool
hrw_spin_for_lock(void)
{
	const int64_t end = hrw_now_ns() + HRW_LOCK_SPIN_NS;
	do {
		for (int i = 0; i < 64 && hrw_mtx.held.load(std::memory_order_relaxed); i++)
			hrw_cpu_relax();
		if (!hrw_mtx.held.load(std::memory_order_relaxed) && pthread_mutex_trylock(&hrw_mtx.m) == 0)
			return true;
	} while (hrw_now_ns() < end);
	return false;
}

}  // namespace

void
hrw_lock_init(void)
{
	pthread_mutex_init(&hrw_mtx.m, nullptr);
	hrw_mtx.held.store(false, std::memory_order_relaxed);
}

void
hrw_set_hand_over(hrw_hand_over_t *fn)
{
	hrw_hand_over = fn;
}

void
hrw_wake_clients(void)
{
	while (hrw_wake_pending != 0) {
		int number = __builtin_ctz(hrw_wake_pending);
		hrw_wake_pending &= hrw_wake_pending - 1;
		if (hrw_hand_over != nullptr)
			hrw_hand_over(number, true);
	}
	while (hrw_room_pending != 0) {
		int number = __builtin_ctz(hrw_room_pending);
		hrw_room_pending &= hrw_room_pending - 1;
		if (hrw_hand_over != nullptr)
			hrw_hand_over(number, false);
	}
}

#ifdef HRW_LOCK_CHECKS
namespace {
thread_local bool hrw_held_here;  // this thread holds hrw_mtx
}
#define HRW_HELD_HERE(v) (hrw_held_here = (v))
#else
#define HRW_HELD_HERE(v) ((void)0)
#endif

namespace {

// What the holder marks when it takes and gives up the lock: the flag the
// spinners watch, and in the test builds its own thread's.
inline void
hrw_mark_held(bool held)
{
	hrw_mtx.held.store(held, std::memory_order_relaxed);
	HRW_HELD_HERE(held);
}

}  // namespace

// The analysis does not look into these: they are the lock's own calls.
void
hrw_lock(void) HRW_NO_LOCK_ANALYSIS
{
	if (pthread_mutex_trylock(&hrw_mtx.m) != 0 && !hrw_spin_for_lock())
		pthread_mutex_lock(&hrw_mtx.m);
	hrw_mark_held(true);
}

void
hrw_unlock(void) HRW_NO_LOCK_ANALYSIS
{
	hrw_wake_clients();
	hrw_mark_held(false);
	pthread_mutex_unlock(&hrw_mtx.m);
}

void
hrw_unlock_quiet(void) HRW_NO_LOCK_ANALYSIS
{
	hrw_mark_held(false);
	pthread_mutex_unlock(&hrw_mtx.m);
}

void
hrw_cond_wait(pthread_cond_t *cv)
{
	hrw_mark_held(false);
	pthread_cond_wait(cv, &hrw_mtx.m);
	hrw_mark_held(true);
}

int
hrw_cond_timedwait(pthread_cond_t *cv, const struct timespec *deadline)
{
	hrw_mark_held(false);
	int rc = pthread_cond_timedwait(cv, &hrw_mtx.m, deadline);
	hrw_mark_held(true);
	return rc;
}

#ifdef HRW_LOCK_CHECKS
void
hrw_assert_held(void)
{
	HRW_ASSERT(hrw_held_here);
}
#endif

struct timespec
hrw_deadline_ms(long ms)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	ts.tv_sec += ms / 1000;
	ts.tv_nsec += (ms % 1000) * 1000000L;
	if (ts.tv_nsec >= 1000000000L) {
		ts.tv_nsec -= 1000000000L;
		ts.tv_sec++;
	}
	return ts;
}
