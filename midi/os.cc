// The operating-system side of the MIDI devices: opening the raw MIDI
// nodes, testing that a descriptor still reaches its device, listing the
// character devices of a directory and reading a unit's description.
//
// FreeBSD reports a lost USB MIDI device through a failing fcntl.  Linux
// never fails fcntl on a descriptor whose far end hung up, so the test also
// polls with a zero timeout and takes POLLHUP, POLLERR or POLLNVAL as lost.
// FreeBSD names a USB audio unit in the system value dev.uaudio.X.%desc;
// elsewhere there is no such value and the lookup fails with ENOENT, so
// devices are named after their path.
#include "midi/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#endif

hrw_desc_source_t *hrw_desc_source = hrw_os_sysctl_desc;

int
hrw_os_open_read(const char *path)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	fcntl(fd, F_SETFL, O_NONBLOCK);
	return fd;
}

int
hrw_os_open_write(const char *path)
{
	// Opened non-blocking so the open itself never waits for the device,
	// then switched to blocking for the writes.
	int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	fcntl(fd, F_SETFL, 0);
	return fd;
}

bool
hrw_os_fd_alive(int fd, bool blocking)
{
	if (fcntl(fd, F_SETFL, blocking ? 0 : O_NONBLOCK) == -1)
		return false;
	pollfd p = {fd, 0, 0};
	int n;
	do
		n = poll(&p, 1, 0);
	while (n < 0 && errno == EINTR);
	return !(n == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0);
}

bool
hrw_os_scan_chr(const char *dir, void (*fn)(const char *name, void *ctx), void *ctx)
{
	DIR *d = opendir(dir);
	if (d == nullptr)
		return false;
	for (dirent *e; (e = readdir(d)) != nullptr;) {
		bool chr = e->d_type == DT_CHR;
		if (e->d_type == DT_UNKNOWN) {
			// Some file systems leave the type to a stat of the entry.
			struct stat st;
			chr = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
			      S_ISCHR(st.st_mode);
		}
		if (chr)
			fn(e->d_name, ctx);
	}
	closedir(d);
	return true;
}

int
hrw_os_sysctl_desc(const char *name, char *buf, size_t len, size_t *outlen)
{
#if defined(__FreeBSD__)
	size_t n = len;
	int r = sysctlbyname(name, buf, &n, nullptr, 0) == -1 ? errno : 0;
	*outlen = n;  // with ENOMEM, what was stored
	return r;
#else
	(void)name;
	(void)buf;
	(void)len;
	(void)outlen;
	return ENOENT;
#endif
}
