// The operating-system side of the MIDI devices, behind small functions so
// the scan and the naming can be tested against fakes.
#pragma once

#include <cstddef>

// Opens `path` for reading (non-blocking) or writing (blocking after open);
// -1 on failure.
int hrw_os_open_read(const char *path);
int hrw_os_open_write(const char *path);

// True when the descriptor still reaches its device.  `blocking` selects the
// mode the test leaves it in.
bool hrw_os_fd_alive(int fd, bool blocking);

// Calls `fn` with the name of every character device directly in `dir`.
// False when the directory cannot be opened.
bool hrw_os_scan_chr(const char *dir, void (*fn)(const char *name, void *ctx), void *ctx);

// Reads a named system value into buf (len bytes).  Returns 0 and sets *outlen
// to the value's full length; or an errno value (ENOMEM when it did not fit,
// with the first *outlen (at most len) bytes stored).  On Linux there is no
// such value: always ENOENT.
typedef int hrw_desc_source_t(const char *name, char *buf, size_t len, size_t *outlen);
extern hrw_desc_source_t *hrw_desc_source;
int hrw_os_sysctl_desc(const char *name, char *buf, size_t len, size_t *outlen);
