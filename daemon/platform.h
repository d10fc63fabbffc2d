// Small portable stand-ins for platform services the daemon uses.
#pragma once

#include <cstddef>

// Bounded copy that always terminates; returns strlen(src).
size_t hrw_strlcpy(char *dst, const char *src, size_t size);

// Copies a 64-byte name field that need not be terminated, cut to 63
// characters and terminated.
void hrw_copy_name(char dst[64], const char *src);

// Real-time priority for the whole process; false when refused.
bool hrw_set_rtprio(int prio);
// The priorities hrw_set_rtprio takes, lowest and highest.
void hrw_rtprio_range(int *lo, int *hi);

// Account lookups: false when there is no such account.
bool hrw_lookup_user(const char *name, unsigned *uid, unsigned *gid);
