// Small stand-ins for the platform services harrowd was written against:
// BSD's strlcpy, rtprio and the account lookup.  On Linux the process's
// real-time priority is SCHED_FIFO at the given level; it is set before any
// thread exists, so every thread created later inherits it.
#include "daemon/platform.h"

#include <pwd.h>
#include <sched.h>

#include <cstring>

size_t
hrw_strlcpy(char *dst, const char *src, size_t size)
{
	size_t len = strlen(src);

	if (size > 0) {
		size_t n = len < size - 1 ? len : size - 1;
		memcpy(dst, src, n);
		dst[n] = '\0';
	}
	return len;
}

void
hrw_copy_name(char dst[64], const char *src)
{
	size_t n = strnlen(src, 63);
	memcpy(dst, src, n);
	dst[n] = '\0';
}

bool
hrw_set_rtprio(int prio)
{
	struct sched_param sp = {};

	sp.sched_priority = prio;
	return sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
}

void
hrw_rtprio_range(int *lo, int *hi)
{
	*lo = sched_get_priority_min(SCHED_FIFO);
	*hi = sched_get_priority_max(SCHED_FIFO);
}

bool
hrw_lookup_user(const char *name, unsigned *uid, unsigned *gid)
{
	struct passwd *pw = getpwnam(name);

	if (pw == nullptr)
		return false;
	*uid = pw->pw_uid;
	*gid = pw->pw_gid;
	return true;
}
