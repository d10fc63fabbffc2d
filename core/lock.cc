#include "core/lock.h"

#include <time.h>

#include "core/check.h"

hrw_mutex hrw_mtx = {PTHREAD_MUTEX_INITIALIZER};
hrw_client_set hrw_wake_pending;
hrw_client_set hrw_room_pending;

namespace {

// The turn's end until the device methods set theirs: the marks cleared.
unsigned
hrw_turn_clear(void) HRW_REQUIRES(hrw_mtx)
{
	hrw_wake_pending = {};
	hrw_room_pending = {};
	return 0;
}

hrw_turn_held_t *hrw_turn_held = hrw_turn_clear;
hrw_turn_released_t *hrw_turn_released;

}  // namespace

void
hrw_lock_init(void)
{
	pthread_mutexattr_t mattr;

	// glibc's adaptive mutex; why, and why no longer spin of our own, is
	// told with the lock rule in HACKING.md.
	pthread_mutexattr_init(&mattr);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
	pthread_mutexattr_settype(&mattr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
	pthread_mutex_init(&hrw_mtx.m, &mattr);
	pthread_mutexattr_destroy(&mattr);
}

void
hrw_set_turn_end(hrw_turn_held_t *held, hrw_turn_released_t *released)
{
	hrw_turn_held = held;
	hrw_turn_released = released;
}

#ifdef HRW_LOCK_CHECKS
namespace {
thread_local bool hrw_held_here;  // this thread holds hrw_mtx
}
#define HRW_HELD_HERE(v) (hrw_held_here = (v))
#else
#define HRW_HELD_HERE(v) ((void)0)
#endif

// The analysis does not look into these: they are the lock's own calls.
void
hrw_lock(void) HRW_NO_LOCK_ANALYSIS
{
	pthread_mutex_lock(&hrw_mtx.m);
	HRW_HELD_HERE(true);
}

namespace {

// What a turn left for after the lock; another round under it when the
// hand-over could not go round.
[[gnu::noinline]] void
hrw_turn_rest(unsigned left) HRW_EXCLUDES(hrw_mtx)
{
	if (left & HRW_TURN_AFTER)
		hrw_turn_released();
	if (left & HRW_TURN_AGAIN) {
		hrw_lock();
		hrw_unlock();
	}
}

}  // namespace

void
hrw_unlock(void) HRW_NO_LOCK_ANALYSIS
{
	const unsigned left = hrw_turn_held();
	HRW_HELD_HERE(false);
	pthread_mutex_unlock(&hrw_mtx.m);
	if (left != 0)
		hrw_turn_rest(left);
}

void
hrw_unlock_quiet(void) HRW_NO_LOCK_ANALYSIS
{
	HRW_HELD_HERE(false);
	pthread_mutex_unlock(&hrw_mtx.m);
}

void
hrw_cond_wait(pthread_cond_t *cv)
{
	HRW_HELD_HERE(false);
	pthread_cond_wait(cv, &hrw_mtx.m);
	HRW_HELD_HERE(true);
}

int
hrw_cond_timedwait(pthread_cond_t *cv, const struct timespec *deadline)
{
	HRW_HELD_HERE(false);
	int rc = pthread_cond_timedwait(cv, &hrw_mtx.m, deadline);
	HRW_HELD_HERE(true);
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
