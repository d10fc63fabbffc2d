// Small stand-ins for the platform services harrowd was written against:
// rtprio and the account lookup (strlcpy is core/name.h).  On Linux the process's
// real-time priority is SCHED_FIFO at the given level; it is set before any
// thread exists, so every thread created later inherits it.
#include "host/platform.h"

#include <pwd.h>
#include <sched.h>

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
