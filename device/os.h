// The operating-system side of the MIDI devices, behind small functions so
// the scan and the naming can be tested against fakes.
#pragma once

#include <cstddef>

// Opens `path` for reading or writing, non-blocking; -1 on failure.
int hrw_os_open_read(const char *path);
int hrw_os_open_write(const char *path);

// True when the descriptor still reaches its device; it is left
// non-blocking (FreeBSD's test is that fcntl still works).
bool hrw_os_fd_alive(int fd);

// A terminal (a USB serial MIDI adapter) is put into raw mode on open, its
// speed left as it was set.

// Whether `path` still leads to the file open on `fd` (with fd < 0: whether
// anything is at `path`).  False once the node has left its directory or
// another file has taken its name; an error that says neither (a
// permission, say) counts as present.
bool hrw_os_node_present(const char *path, int fd);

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

// The root below which the Linux sound descriptions are looked up
// (/proc/asound, /sys/class/sound): "" for the system's own, or the value of
// HRW_SYSROOT, so that tests can point the lookup at a fake tree.  Tests may
// also set the pointer.
extern const char *hrw_sys_root;

// What the system calls sound card `card` (its short name in
// /proc/asound/cards, else its id from /proc/asound/cardN/id or
// /sys/class/sound/cardN/id), and its raw MIDI device `device` (the first
// line of /proc/asound/cardN/midiD).  False when nothing names it; the
// names are cut to len - 1 bytes.
bool hrw_os_card_name(int card, char *buf, size_t len);
bool hrw_os_rawmidi_name(int card, int device, char *buf, size_t len);
