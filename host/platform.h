// Small portable stand-ins for platform services the daemon uses.
#pragma once

// Real-time priority for the whole process; false when refused.
bool hrw_set_rtprio(int prio);
// The priorities hrw_set_rtprio takes, lowest and highest.
void hrw_rtprio_range(int *lo, int *hi);

// Account lookups: false when there is no such account.
bool hrw_lookup_user(const char *name, unsigned *uid, unsigned *gid);

// Tells the service manager that the daemon is ready, when it asked to be
// told ($NOTIFY_SOCKET, systemd's Type=notify); nothing otherwise.
void hrw_notify_ready(void);
