// Small stand-ins for the platform services harrowd was written against:
// rtprio and the account lookup (strlcpy is core/name.h).  On Linux the process's
// real-time priority is SCHED_FIFO at the given level; it is set before any
// thread exists, so every thread created later inherits it.
#include "host/platform.h"

#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The notification is one datagram, "READY=1", to the socket the variable
// names; a leading '@' names an abstract socket.  MAINPID goes with it, as
// -B has made another process the daemon.
void
hrw_notify_ready(void)
{
	const char *path = getenv("NOTIFY_SOCKET");
	struct sockaddr_un sa = {};
	size_t n = path != nullptr ? strlen(path) : 0;

	if (n == 0 || n >= sizeof(sa.sun_path) || (path[0] != '/' && path[0] != '@'))
		return;
	sa.sun_family = AF_UNIX;
	memcpy(sa.sun_path, path, n);
	if (sa.sun_path[0] == '@')
		sa.sun_path[0] = '\0';
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return;
	char msg[64];
	int len = snprintf(msg, sizeof(msg), "READY=1\nMAINPID=%d", static_cast<int>(getpid()));
	(void)!sendto(fd, msg, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(&sa),
	              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n));
	close(fd);
}
