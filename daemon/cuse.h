// The character-device host interface: the calls through which the daemon
// serves its device node.  On FreeBSD these are the platform's own library;
// elsewhere daemon/cuse_fuse.cc provides them on FUSE, and the unit tests
// link tests/support/test_host.cc, which runs them over local memory.
//
// Results: 0 or a positive byte count / mask, or one of the negative
// CUSE_ERR_* codes below.  Client memory is touched only through
// cuse_copy_in/cuse_copy_out, with the address the method was handed.
#pragma once

#include <sys/types.h>

struct cuse_dev;

// Open-file flags handed to every method.
constexpr int CUSE_FFLAG_READ = 1;
constexpr int CUSE_FFLAG_WRITE = 2;
constexpr int CUSE_FFLAG_NONBLOCK = 4;

// Poll events.
constexpr int CUSE_POLL_NONE = 0;
constexpr int CUSE_POLL_READ = 1;
constexpr int CUSE_POLL_WRITE = 2;
constexpr int CUSE_POLL_ERROR = 4;

// Error codes; what each becomes in the caller's errno is the host's business.
constexpr int CUSE_ERR_NONE = 0;
constexpr int CUSE_ERR_BUSY = -1;
constexpr int CUSE_ERR_WOULDBLOCK = -2;
constexpr int CUSE_ERR_INVALID = -3;
constexpr int CUSE_ERR_NO_MEMORY = -4;
constexpr int CUSE_ERR_FAULT = -5;
constexpr int CUSE_ERR_SIGNAL = -6;
constexpr int CUSE_ERR_OTHER = -7;
constexpr int CUSE_ERR_NOT_LOADED = -8;
constexpr int CUSE_ERR_NO_DEVICE = -9;
// Not one of FreeBSD's codes: our own, for a reader whose input overflowed
// (ENOSPC through the FUSE host).
constexpr int CUSE_ERR_NO_SPACE = -10;

typedef int cuse_open_t(cuse_dev *, int fflags);
typedef int cuse_close_t(cuse_dev *, int fflags);
typedef int cuse_read_t(cuse_dev *, int fflags, void *user_ptr, int len);
typedef int cuse_write_t(cuse_dev *, int fflags, const void *user_ptr, int len);
typedef int cuse_ioctl_t(cuse_dev *, int fflags, unsigned long cmd, void *user_data);
typedef int cuse_poll_t(cuse_dev *, int fflags, int events);

struct cuse_methods {
	cuse_open_t *cm_open;
	cuse_close_t *cm_close;
	cuse_read_t *cm_read;
	cuse_write_t *cm_write;
	cuse_ioctl_t *cm_ioctl;
	cuse_poll_t *cm_poll;
};

// 0 when the host is reachable.
int cuse_init(void);
// Undoes cuse_init.
int cuse_uninit(void);

// Creates /dev/<formatted name> with the given owner and mode, served by
// `methods`.  Null when the node cannot be made.
cuse_dev *cuse_dev_create(const cuse_methods *methods, void *priv0, void *priv1, uid_t uid,
                          gid_t gid, int permission, const char *fmt, ...)
	__attribute__((format(printf, 7, 8)));

// Removes the node and everything its creation made.  Safe to call from the
// one thread that handles termination while workers are still running.
void cuse_dev_destroy(cuse_dev *dev);

// Waits for the next request and runs its method on the calling thread.
// 0 means go on; anything else means the host has gone.
int cuse_wait_and_process(void);

// The handle attached to the open file of the request being served.
void cuse_dev_set_per_file_handle(cuse_dev *dev, void *handle);
void *cuse_dev_get_per_file_handle(cuse_dev *dev);

// Copies between the daemon and the memory of the client whose request is
// being served.  0, or an error code to be returned unchanged.
int cuse_copy_in(const void *user_src, void *dst, int len);
int cuse_copy_out(const void *src, void *user_dst, int len);

// 0 once the client waiting in the current request has a signal pending.
int cuse_got_peer_signal(void);

// Makes every pending poll of the device be evaluated again.
void cuse_poll_wakeup(void);
