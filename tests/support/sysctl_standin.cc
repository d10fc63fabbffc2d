// A stand-in for FreeBSD's system values, for device/os.cc's FreeBSD
// branch built on Linux (HRW_CUSE_STANDIN): no value is known, as when no
// USB audio unit is attached.
#include <sys/sysctl.h>

#include <cerrno>

int
sysctlbyname(const char *, void *, size_t *oldlenp, const void *, size_t)
{
	if (oldlenp != nullptr)
		*oldlenp = 0;
	errno = ENOENT;
	return -1;
}
