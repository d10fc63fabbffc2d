// The operating-system side of the MIDI devices: opening the raw MIDI
// nodes, testing that a descriptor still reaches its device, listing the
// character devices of a directory and reading a unit's description.
//
// FreeBSD reports a lost USB MIDI device through a failing fcntl.  Linux
// never fails fcntl on a descriptor whose far end hung up, so the test also
// polls with a zero timeout and takes POLLHUP, POLLERR or POLLNVAL as lost.
// FreeBSD names a USB audio unit in the system value dev.uaudio.X.%desc;
// elsewhere there is no such value and the lookup fails with ENOENT.  Linux
// names its sound cards and their raw MIDI devices in /proc/asound (and the
// card's id in sysfs too); other devices are named after their path.
#include "device/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#endif

hrw_desc_source_t *hrw_desc_source = hrw_os_sysctl_desc;
const char *hrw_sys_root;

namespace {

// A terminal passes MIDI bytes only in raw mode: no line editing, no echo,
// no character translation, eight data bits.  The speed is the user's (a
// MIDI adapter may run at 31250 baud or at the rate its driver emulates).
void
make_raw_if_tty(int fd)
{
	termios t;

	if (!isatty(fd) || tcgetattr(fd, &t) != 0)
		return;
	speed_t in = cfgetispeed(&t), out = cfgetospeed(&t);
	cfmakeraw(&t);
	t.c_cflag |= CLOCAL | CREAD;
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	cfsetispeed(&t, in);
	cfsetospeed(&t, out);
	tcsetattr(fd, TCSANOW, &t);
}

const char *
sys_root(void)
{
	if (hrw_sys_root == nullptr) {
		const char *env = getenv("HRW_SYSROOT");
		hrw_sys_root = env != nullptr ? env : "";
	}
	return hrw_sys_root;
}

// The first line of <root><path> without its line end, cut to len - 1;
// false when the file cannot be read or the line is empty.
bool
read_first_line(const char *path, char *buf, size_t len)
{
	char full[512];
	snprintf(full, sizeof(full), "%s%s", sys_root(), path);
	FILE *f = fopen(full, "re");
	if (f == nullptr)
		return false;
	bool ok = fgets(buf, static_cast<int>(len), f) != nullptr;
	fclose(f);
	if (ok)
		buf[strcspn(buf, "\n")] = '\0';
	return ok && buf[0] != '\0';
}

// The short name of `card` from /proc/asound/cards, whose first line per
// card reads " N [id             ]: driver - short name".
bool
card_short_name(int card, char *buf, size_t len)
{
	char full[512];
	snprintf(full, sizeof(full), "%s/proc/asound/cards", sys_root());
	FILE *f = fopen(full, "re");
	if (f == nullptr)
		return false;
	char line[256];
	bool found = false;
	while (!found && fgets(line, sizeof(line), f) != nullptr) {
		int n;
		const char *id = strstr(line, " [");
		const char *sep = id != nullptr ? strstr(id, "]: ") : nullptr;
		const char *name = sep != nullptr ? strstr(sep, " - ") : nullptr;
		if (name == nullptr || sscanf(line, "%d", &n) != 1 || n != card)
			continue;
		name += 3;
		size_t end = strcspn(name, "\n");
		while (end > 0 && isspace(static_cast<unsigned char>(name[end - 1])))
			end--;
		if (end == 0)
			continue;
		snprintf(buf, len, "%.*s", static_cast<int>(end), name);
		found = true;
	}
	fclose(f);
	return found;
}

}  // namespace

int
hrw_os_open_read(const char *path)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	fcntl(fd, F_SETFL, O_NONBLOCK);
	make_raw_if_tty(fd);
	return fd;
}

int
hrw_os_open_write(const char *path)
{
	// Non-blocking, so that neither the open nor a write ever waits for
	// the device: whoever writes takes what the device takes at once, and
	// the MIDI thread polls for room for the rest.
	int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	make_raw_if_tty(fd);
	return fd;
}

bool
hrw_os_fd_alive(int fd)
{
	if (fcntl(fd, F_SETFL, O_NONBLOCK) == -1)
		return false;
	pollfd p = {fd, 0, 0};
	int n;
	do
		n = poll(&p, 1, 0);
	while (n < 0 && errno == EINTR);
	return !(n == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0);
}

bool
hrw_os_node_present(const char *path, int fd)
{
	struct stat at, open_file;
	if (stat(path, &at) != 0)
		return errno != ENOENT && errno != ENOTDIR;
	if (fd < 0 || fstat(fd, &open_file) != 0)
		return true;
	return at.st_dev == open_file.st_dev && at.st_ino == open_file.st_ino;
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
			chr = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISCHR(st.st_mode);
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

bool
hrw_os_card_name(int card, char *buf, size_t len)
{
	char path[64];

	if (card_short_name(card, buf, len))
		return true;
	snprintf(path, sizeof(path), "/proc/asound/card%d/id", card);
	if (read_first_line(path, buf, len))
		return true;
	snprintf(path, sizeof(path), "/sys/class/sound/card%d/id", card);
	return read_first_line(path, buf, len);
}

bool
hrw_os_rawmidi_name(int card, int device, char *buf, size_t len)
{
	char path[64];

	snprintf(path, sizeof(path), "/proc/asound/card%d/midi%d", card, device);
	return read_first_line(path, buf, len);
}
