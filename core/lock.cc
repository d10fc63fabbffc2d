#include "core/lock.h"

#include <time.h>

#include "core/check.h"

hrw_mutex hrw_mtx = {PTHREAD_MUTEX_INITIALIZER};
hrw_client_set hrw_wake_pending;
hrw_client_set hrw_room_pending;
hrw_hand_over_t *hrw_hand_over;
hrw_turn_end_t *hrw_turn_end_held;
hrw_turn_end_t *hrw_turn_end_released;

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
hrw_set_hand_over(hrw_hand_over_t *fn)
{
	hrw_hand_over = fn;
}

void
hrw_set_turn_end(hrw_turn_end_t *held, hrw_turn_end_t *released)
{
	hrw_turn_end_held = held;
	hrw_turn_end_released = released;
}

namespace {

// Hands the input of this turn to the clients waiting for it, as far as
// the hand-over can go before the lock is released; false when some are
// left marked for another round.
bool
wake_clients(void) HRW_REQUIRES(hrw_mtx)
{
	// A hand-over may mark more clients; they are taken in the same turn.
	// One that cannot be made now stays marked for the next round.
	for (int n; (n = hrw_bit_take(hrw_wake_pending)) < HRW_MAX_CLIENTS;) {
		if (hrw_hand_over != nullptr && !hrw_hand_over(n, true)) {
			hrw_bit_set(hrw_wake_pending, n);
			return false;
		}
	}
	for (int n; (n = hrw_bit_take(hrw_room_pending)) < HRW_MAX_CLIENTS;) {
		if (hrw_hand_over != nullptr && !hrw_hand_over(n, false)) {
			hrw_bit_set(hrw_room_pending, n);
			return false;
		}
	}
	return true;
}

}  // namespace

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

void
hrw_unlock(void) HRW_NO_LOCK_ANALYSIS
{
	for (;;) {
		const bool all = wake_clients();
		if (hrw_turn_end_held != nullptr)
			hrw_turn_end_held();
		HRW_HELD_HERE(false);
		pthread_mutex_unlock(&hrw_mtx.m);
		if (hrw_turn_end_released != nullptr)
			hrw_turn_end_released();
		if (all)
			return;
		hrw_lock();
	}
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
