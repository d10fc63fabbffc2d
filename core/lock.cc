#include "core/lock.h"

#include <time.h>

#include "daemon/cuse.h"

pthread_mutex_t hrw_mtx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t hrw_cv;

void
hrw_lock_init(void)
{
	pthread_condattr_t attr;

	pthread_mutex_init(&hrw_mtx, nullptr);
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&hrw_cv, &attr);
	pthread_condattr_destroy(&attr);
}

void
hrw_wake_all(void)
{
	pthread_cond_broadcast(&hrw_cv);
	cuse_poll_wakeup();
}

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
