// OS side stub.
#include "midi/os.h"

#include <cerrno>

int hrw_os_open_read(const char *) { return -1; }
int hrw_os_open_write(const char *) { return -1; }
bool hrw_os_fd_alive(int, bool) { return false; }
bool hrw_os_scan_chr(const char *, void (*)(const char *, void *), void *) { return false; }
int hrw_os_sysctl_desc(const char *, char *, size_t, size_t *) { return ENOENT; }
hrw_desc_source_t *hrw_desc_source = hrw_os_sysctl_desc;
