// The character-device host interface: the calls through which the daemon
// serves its device node.  On FreeBSD these are the platform's own library;
// elsewhere host/cuse_fuse.cc provides them on FUSE, and the unit tests
// link tests/support/test_host.cc, which runs them over local memory.
// The last section lists additions a host may offer; a host without them
// links host/cuse_plain.cc, whose answers keep the methods on the plain
// calls alone.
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
// Ours too: a request the caller may never make, whoever it is (EPERM).
constexpr int CUSE_ERR_PERMISSION = -11;
// Also our own: a request the device does not offer (ENOSYS), and one made
// in a state that cannot take it (EBADFD), as the timer node answers them.
constexpr int CUSE_ERR_NOT_SUPPORTED = -12;
constexpr int CUSE_ERR_BAD_STATE = -13;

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

// 0 when the host is reachable; otherwise errno tells why (on Linux that of
// opening /dev/fuse: ENOENT no such device, ENODEV or ENXIO no driver behind
// it, EACCES or EPERM not allowed).
int cuse_init(void);
// Undoes cuse_init.
int cuse_uninit(void);

// Creates /dev/<formatted name> with the given owner and mode, served by
// `methods`.  The path shows either nothing or the working node, never what
// the node is mounted on.  Null when the node cannot be made; errno then
// tells why: EACCES or EPERM not allowed; EBUSY a live mount is there
// (cuse_dev_holder, an addition, says whose); ETIMEDOUT a mount there did not answer (its
// daemon stopped, not dead); EISDIR a directory, EEXIST another file in the
// way; ENOTDIR a file where a directory above should be.  Never waits long
// for a mount that does not answer.
cuse_dev *cuse_dev_create(const cuse_methods *methods, void *priv0, void *priv1, uid_t uid, gid_t gid, int permission,
                          const char *fmt, ...) __attribute__((format(printf, 7, 8)));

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

// 0 once the client waiting in the current request has a signal pending
// (libcuse's sense; the daemon asks hrw_peer_signalled).
int cuse_got_peer_signal(void);
// True when the client waiting in the current request has a signal pending.
inline bool
hrw_peer_signalled(void)
{
	return cuse_got_peer_signal() == 0;
}

// Makes every pending poll of the device be evaluated again.
void cuse_poll_wakeup(void);

// ---- Additions a host may offer ------------------------------------------
//
// With them an idle reader holds no thread: a read with nothing to return
// is kept, and whichever thread puts input in the reader's way answers it.

// An open file of the node, named outside its own requests.
struct cuse_file;

// Like cuse_wait_and_process, for the requests of `dev` alone: a daemon with
// several nodes gives each its own workers.  A host without the addition
// serves whichever node's request comes.
int cuse_dev_wait_and_process(cuse_dev *dev);

// The open file of the request being served; null on a host without the
// additions.
cuse_file *cuse_dev_get_file(cuse_dev *dev);

// The process that made the request being served, as the daemon's pid
// namespace numbers it (0 when it is outside that namespace); -1 when the
// host cannot tell.
pid_t cuse_caller_pid(void);

// 1 when cuse_copy_in and cuse_copy_out only move bytes between buffers of
// the daemon's own memory: they never wait nor touch a client's pages, so a
// method may make them under its own locks.  0 when they may wait.
int cuse_copy_is_local(void);

// In a read method that has nothing to return yet: keeps the read request
// being served (`len` bytes to `user_ptr`) for a later cuse_file_wakeup.
// Results: 0 kept, and the read is the host's from then on: the method
// returns 0 at once, which answers nothing (the host itself knows that it
// kept the read, so no result code says so); CUSE_ERR_BUSY when the file
// already has a read kept; CUSE_ERR_SIGNAL when the caller has a signal
// pending; any other code when the host keeps nothing (the method then
// waits as it would without the additions).  A signal to the caller of a
// kept read ends that read at once with CUSE_ERR_SIGNAL.
int cuse_read_park(void *user_ptr, int len);

// Fills a kept read: `buf` has room for the `len` bytes the read asked for.
// Returns the bytes stored (the read is answered with them), 0 (nothing to
// give: the read stays kept) or an error code (the read fails with it).
typedef int cuse_fill_t(void *arg, void *buf, int len);

// Input for `file` arrived: its kept read, if any, is filled by `fill`
// (on the calling thread, before this returns) and answered, and its
// pending poll, if any, is evaluated again.  A null `fill` only wakes the
// poll.  A host without the additions wakes every pending poll.  The
// answer and the notice wait in the thread's outbox while it is open (see
// cuse_hold_answers).  The result says which: `done` (nothing was given
// out, or it went at once), `held` (something waits in the outbox), `full`
// (the outbox has no room for them: nothing was done, and the call is to
// be made again after cuse_send_answers).
enum class cuse_wake { done, held, full };
cuse_wake cuse_file_wakeup(cuse_file *file, cuse_fill_t *fill, void *arg);

// Opens the calling thread's outbox: until cuse_send_answers, what
// cuse_file_wakeup gives out on this thread (the answers to kept reads,
// the poll notices) waits there instead of going to the kernel at once,
// so that a caller may fill them under its own lock and make the system
// calls once it has released it.  Inside a method other than a read the
// outbox is always open, and what it holds goes when the method returns at
// the latest; inside a read, or without memory for it, it stays shut.
void cuse_hold_answers(void);
// Sends what waits in the calling thread's outbox, and shuts it again
// outside a method.  Only needed once a cuse_file_wakeup said `held`: an
// outbox left open with nothing in it holds what the thread gives out
// next, until the thread's next cuse_send_answers.
void cuse_send_answers(void);

// After cuse_dev_create failed with EBUSY: the pid of the harrowd serving
// the node there, 0 when a FUSE file system there did not tell one, -1 when
// something else is mounted there or the host cannot tell.
pid_t cuse_dev_holder(void);
