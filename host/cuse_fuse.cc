// The character-device host on Linux: the calls of host/cuse.h over
// libfuse3's low-level API.
//
// The node is a regular file, /dev/<name>, on which a FUSE file system is
// mounted whose root inode is the node itself (reported as S_IFREG: a
// character-device inode on FUSE would be served by a kernel driver, not by
// us).  Each worker thread receives one request at a time and runs it on
// itself, so every method runs on the worker that took the request.  While a
// request is served, a thread-local record names its FUSE request, its open
// file and its data buffers; the per-file handle and the copy calls work
// through that record.  A client address handed to a method is simply the
// address of the request's buffer, and the copies check every range.
//
// Each node the daemon makes (the sequencer's, the timer's, the card's) is a
// mount and a
// session of its own, whose requests carry it as their user data; a thread
// receives for one node only (cuse_dev_wait_and_process), and a spare it
// starts serves the same node.
//
// A read with nothing to return is kept (cuse_read_park): the request's
// record says so, the worker goes back to receiving, and the thread that
// later brings input answers the request itself (cuse_file_wakeup, then
// cuse_send_answers once the daemon has released its lock), so one event
// costs two hand-offs, writer to worker and worker to reader, and an idle
// reader holds no thread.  Copies are plain memcpy between request
// buffers (cuse_copy_is_local), so the methods make them under their lock.
//
// A signal to a caller blocked in a request reaches us only as a FUSE
// interrupt, which some thread has to receive.  Every read registers a
// callback for it, which answers a kept read with EINTR at once.  Writes
// waiting for pool room can hold every worker the daemon started, so a
// method that is about to wait (it asks cuse_got_peer_signal first) starts a
// spare receiver when no thread is receiving; a spare ends once it finds
// another thread receiving.  Workers that are only busy, or queued for the
// daemon's lock, start none: they will be back soon.
//
// Open files stand on one list guarded by a mutex of this layer alone, which
// is never held while a method runs; it also guards each file's poll handle
// and kept read.  The additions are called with hrw_mtx held, so the order
// is always hrw_mtx, then this mutex; the interrupt callback, which runs
// under libfuse's lock of the request, takes only this one.
#define FUSE_USE_VERSION 35

#include "host/cuse.h"

#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <linux/fuse.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "core/list.h"

namespace {

constexpr int HOST_MAX_DEVS = 3;          // the sequencer, timer and card nodes
constexpr int HOST_MAX_DIRS = 16;         // directories creation may make
constexpr int HOST_MOUNT_WAIT_MS = 2000;  // for an old mount's statfs answer
constexpr int HOST_MOUNT_REAP_MS = 500;   // for its asker's end once killed
constexpr int HOST_MAX_SPARES = 256;      // far more than requests can block
constexpr size_t HOST_READ_MAX = 65536;   // a larger read is served short
// The size the node reports.  The kernel serialises direct writes to one
// inode unless they stay below its size; all clients share the node's
// inode, so at size 0 one writer waiting for pool room would hold up every
// other client's writes.
constexpr off_t HOST_NODE_SIZE = off_t(1) << 62;
// The node tells the pid of its daemon in this attribute, so that another
// harrowd that finds the node taken can say by whom.
constexpr const char *HOST_PID_XATTR = "user.harrowd.pid";

// FreeBSD command-word encoding, which the dispatcher speaks.
constexpr unsigned long BSD_IOC_VOID = 0x20000000UL;
constexpr unsigned long BSD_IOC_OUT = 0x40000000UL;
constexpr unsigned long BSD_IOC_IN = 0x80000000UL;
constexpr unsigned BSD_IOCPARM_MASK = 0x1fff;

// One open file of the node; fi->fh points at it from open to release.
struct host_file {
	hrw_tq_link<host_file> link;
	cuse_dev *dev;            // the node it is open on
	void *handle;             // the daemon's per-file handle
	std::atomic<int> fflags;  // latest flags the kernel sent
	fuse_pollhandle *ph;      // latest poll that asked to be notified
	fuse_req_t kept;          // a read kept for the next input, or null
	int kept_len;             // the bytes it asked for
};

// What the request being served on this thread may touch.
struct host_req {
	fuse_req_t req;
	cuse_dev *dev;
	host_file *file;
	const char *in;  // bytes the client sent (write, ioctl)
	size_t in_len;
	char *out;  // room for bytes to the client (read, ioctl)
	size_t out_len;
	bool read;          // a read request, which may be kept
	bool kept = false;  // kept by cuse_read_park: answered later, not by the method's result
};

// What a turn under the daemon's lock gave out to other files: answers to
// kept reads and poll notices, sent once the daemon has released that
// lock (cuse_send_answers) or the method has returned, so that no system
// call to /dev/fuse is made with the lock held.  The answers' bytes are
// packed in the thread's read buffer, which a request other than a read
// leaves unused.  It is open for every method but a read, and for a thread
// outside requests (the timer and MIDI threads) from cuse_hold_answers on;
// a full outbox takes nothing more, and cuse_file_wakeup says so.
constexpr int HOST_OUTBOX = 32;
struct host_outbox {
	bool open;    // cuse_file_wakeup puts what it gives out here
	bool method;  // open for the method being served
	int n;
	size_t used;  // bytes of read_buf taken
	struct {
		fuse_req_t req;  // an answer (else a poll notice)
		size_t off;
		int res;  // bytes at read_buf + off, or an error code
		fuse_pollhandle *ph;
	} items[HOST_OUTBOX];
};

}  // namespace

struct cuse_dev {
	const cuse_methods *methods;
	void *priv0;
	void *priv1;
	fuse_session *se;
	char path[PATH_MAX];
	char dirs[HOST_MAX_DIRS][PATH_MAX];  // created here, outermost first
	int ndirs;
	uid_t uid;
	gid_t gid;
	mode_t mode;
	struct timespec created;
	std::atomic<int> receiving;  // threads waiting for its requests
	std::atomic<int> spares;     // spare receivers running for it
};

namespace {

// Made one after the other at start-up; a slot is taken once its session
// is set.
cuse_dev host_devs[HOST_MAX_DEVS];
std::atomic<int> host_ndevs;
pthread_mutex_t host_mtx = PTHREAD_MUTEX_INITIALIZER;
hrw_tq_head<host_file> host_files = {nullptr, &host_files.first};

thread_local host_req *cur;
thread_local fuse_buf recv_buf;
thread_local char *read_buf;  // HOST_READ_MAX bytes, made on first read
thread_local char ioctl_buf[_IOC_SIZEMASK + 1];
thread_local host_outbox outbox;

int
host_errno(int code)
{
	switch (code) {
	case CUSE_ERR_BUSY:
		return EBUSY;
	case CUSE_ERR_WOULDBLOCK:
		return EAGAIN;
	case CUSE_ERR_INVALID:
		return EINVAL;
	case CUSE_ERR_NO_MEMORY:
		return ENOMEM;
	case CUSE_ERR_FAULT:
		return EFAULT;
	case CUSE_ERR_SIGNAL:
		return EINTR;
	case CUSE_ERR_NO_DEVICE:
		return ENODEV;
	case CUSE_ERR_NO_SPACE:
		return ENOSPC;
	case CUSE_ERR_PERMISSION:
		return EPERM;
	case CUSE_ERR_NOT_SUPPORTED:
		return ENOSYS;
	case CUSE_ERR_BAD_STATE:
		return EBADFD;
	default:
		return ENXIO;
	}
}

int
open_fflags(int flags)
{
	int f = 0;

	switch (flags & O_ACCMODE) {
	case O_RDONLY:
		f = CUSE_FFLAG_READ;
		break;
	case O_WRONLY:
		f = CUSE_FFLAG_WRITE;
		break;
	default:
		f = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE;
		break;
	}
	if (flags & O_NONBLOCK)
		f |= CUSE_FFLAG_NONBLOCK;
	return f;
}

host_file *
file_of(fuse_file_info *fi)
{
	return reinterpret_cast<host_file *>(static_cast<uintptr_t>(fi->fh));
}

// This thread's buffer for read answers, made on first use; null when there
// is no memory.
char *
reply_buffer(void)
{
	if (read_buf == nullptr)
		read_buf = static_cast<char *>(malloc(HOST_READ_MAX));
	return read_buf;
}

void
answer(fuse_req_t req, const char *buf, int res)
{
	if (res >= 0)
		fuse_reply_buf(req, buf, static_cast<size_t>(res));
	else
		fuse_reply_err(req, host_errno(res));
}

void
notify_poll(fuse_pollhandle *ph)
{
	// A handle is used once: the woken poller polls again, and hands in a
	// new handle if it goes on waiting.
	fuse_lowlevel_notify_poll(ph);
	fuse_pollhandle_destroy(ph);
}

void
send_outbox(void)
{
	for (int i = 0; i < outbox.n; i++) {
		if (outbox.items[i].req != nullptr)
			answer(outbox.items[i].req, read_buf + outbox.items[i].off, outbox.items[i].res);
		else
			notify_poll(outbox.items[i].ph);
	}
	outbox.n = 0;
	outbox.used = 0;
}

// Runs a method that may give out answers and notices to other files, then
// sends them.  A read method gives out nothing (its own reply is in
// read_buf); threads outside requests send at once.
template <typename F>
int
with_outbox(F method)
{
	outbox.n = 0;
	outbox.used = 0;
	outbox.method = cur != nullptr && !cur->read && reply_buffer() != nullptr;
	outbox.open = outbox.method;
	int res = method();
	outbox.open = outbox.method = false;
	send_outbox();
	return res;
}

// A signal to the caller of a read: a kept read ends now.  A read still in
// its method finds the interrupt when it asks to be kept.
void
read_interrupted(fuse_req_t req, void *)
{
	host_file *kept = nullptr;

	pthread_mutex_lock(&host_mtx);
	for (host_file *f = host_files.first; f != nullptr && kept == nullptr; f = f->link.next) {
		if (f->kept == req) {
			f->kept = nullptr;
			kept = f;
		}
	}
	pthread_mutex_unlock(&host_mtx);
	if (kept != nullptr)
		fuse_reply_err(req, EINTR);
}

// Linux command word to the FreeBSD word of the dispatcher.  The size field
// there has 13 bits; the caller refuses larger ones.
unsigned long
bsd_ioctl_word(unsigned int cmd)
{
	unsigned long word = cmd & 0xffffU;

	word |= static_cast<unsigned long>(_IOC_SIZE(cmd) & BSD_IOCPARM_MASK) << 16;
	if (_IOC_DIR(cmd) & _IOC_WRITE)
		word |= BSD_IOC_IN;
	if (_IOC_DIR(cmd) & _IOC_READ)
		word |= BSD_IOC_OUT;
	if (_IOC_DIR(cmd) == _IOC_NONE)
		word |= BSD_IOC_VOID;
	return word;
}

bool
in_range(const void *p, int len, const char *base, size_t size)
{
	uintptr_t a = reinterpret_cast<uintptr_t>(p);
	uintptr_t b = reinterpret_cast<uintptr_t>(base);

	return base != nullptr && len >= 0 && a >= b && a - b <= size && static_cast<size_t>(len) <= size - (a - b);
}

cuse_dev *
dev_of(fuse_req_t req)
{
	return static_cast<cuse_dev *>(fuse_req_userdata(req));
}

void
reply_attr(fuse_req_t req)
{
	const cuse_dev *dev = dev_of(req);
	struct stat st = {};

	st.st_ino = FUSE_ROOT_ID;
	st.st_mode = S_IFREG | (dev->mode & 07777);
	st.st_nlink = 1;
	st.st_size = HOST_NODE_SIZE;
	st.st_uid = dev->uid;
	st.st_gid = dev->gid;
	st.st_atim = st.st_mtim = st.st_ctim = dev->created;
	// Not cached: once the daemon is gone, stat must say so (ENOTCONN)
	// rather than show a node that no longer answers.
	fuse_reply_attr(req, &st, 0.0);
}

void
op_lookup(fuse_req_t req, fuse_ino_t, const char *)
{
	fuse_reply_err(req, ENOENT);
}

void
op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
	if (ino != FUSE_ROOT_ID) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	reply_attr(req);
}

// Owner and mode are the daemon's settings; only what an O_TRUNC open or a
// touch sends is accepted (and changes nothing).
void
op_setattr(fuse_req_t req, fuse_ino_t, struct stat *, int to_set, fuse_file_info *)
{
	if (to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
		fuse_reply_err(req, EPERM);
		return;
	}
	reply_attr(req);
}

void
op_getxattr(fuse_req_t req, fuse_ino_t, const char *name, size_t size)
{
	char pid[16];
	size_t n = static_cast<size_t>(snprintf(pid, sizeof(pid), "%d", static_cast<int>(getpid())));

	if (strcmp(name, HOST_PID_XATTR) != 0)
		fuse_reply_err(req, ENODATA);
	else if (size == 0)
		fuse_reply_xattr(req, n);
	else if (size < n)
		fuse_reply_err(req, ERANGE);
	else
		fuse_reply_buf(req, pid, n);
}

void
op_open(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
	host_file *f = new (std::nothrow) host_file{};
	if (f == nullptr) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	cuse_dev *dev = dev_of(req);
	int fflags = open_fflags(fi->flags);
	f->fflags = fflags;
	f->dev = dev;

	host_req r = {req, dev, f, nullptr, 0, nullptr, 0, false};
	cur = &r;
	int res = with_outbox([&] { return dev->methods->cm_open(dev, fflags); });
	cur = nullptr;
	if (res != 0) {
		delete f;
		fuse_reply_err(req, host_errno(res));
		return;
	}
	pthread_mutex_lock(&host_mtx);
	hrw_tq_insert_tail<&host_file::link>(host_files, f);
	pthread_mutex_unlock(&host_mtx);

	// Answered by hand: libfuse has no field for parallel direct writes.
	// Direct I/O, a stream without file position, and writes of different
	// clients allowed to run side by side (see HOST_NODE_SIZE).
	fuse_open_out out = {};
	out.fh = reinterpret_cast<uintptr_t>(f);
	out.open_flags = FOPEN_DIRECT_IO | FOPEN_NONSEEKABLE | FOPEN_STREAM | FOPEN_PARALLEL_DIRECT_WRITES;
	struct iovec iov = {&out, sizeof(out)};
	if (fuse_reply_iov(req, &iov, 1) != 0) {
		// The opener is gone (interrupted): close what it opened.
		cur = &r;
		dev->methods->cm_close(dev, fflags);
		cur = nullptr;
		pthread_mutex_lock(&host_mtx);
		hrw_tq_remove<&host_file::link>(host_files, f);
		pthread_mutex_unlock(&host_mtx);
		delete f;
	}
}

void
op_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
	host_file *f = file_of(fi);
	host_req r = {req, f->dev, f, nullptr, 0, nullptr, 0, false};

	cur = &r;
	with_outbox([&] { return f->dev->methods->cm_close(f->dev, open_fflags(fi->flags)); });
	cur = nullptr;

	pthread_mutex_lock(&host_mtx);
	hrw_tq_remove<&host_file::link>(host_files, f);
	fuse_pollhandle *ph = f->ph;
	f->ph = nullptr;
	// A read in progress holds the file open, so none should be kept.
	fuse_req_t kept = f->kept;
	f->kept = nullptr;
	pthread_mutex_unlock(&host_mtx);
	if (ph != nullptr)
		fuse_pollhandle_destroy(ph);
	if (kept != nullptr)
		fuse_reply_err(kept, EINTR);
	delete f;
	fuse_reply_err(req, 0);
}

void
op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info *fi)
{
	host_file *f = file_of(fi);

	if (reply_buffer() == nullptr) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	if (size > HOST_READ_MAX)
		size = HOST_READ_MAX;
	int fflags = open_fflags(fi->flags);
	f->fflags = fflags;
	fuse_req_interrupt_func(req, read_interrupted, nullptr);

	host_req r = {req, f->dev, f, nullptr, 0, read_buf, size, true};
	cur = &r;
	int res = f->dev->methods->cm_read(f->dev, fflags, read_buf, static_cast<int>(size));
	cur = nullptr;
	if (r.kept)
		return;  // answered by cuse_file_wakeup or read_interrupted
	if (res < 0)
		fuse_reply_err(req, host_errno(res));
	else
		fuse_reply_buf(req, read_buf, static_cast<size_t>(res) < size ? res : size);
}

void
op_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t, fuse_file_info *fi)
{
	host_file *f = file_of(fi);
	int fflags = open_fflags(fi->flags);
	f->fflags = fflags;

	if (size > INT_MAX)
		size = INT_MAX;
	host_req r = {req, f->dev, f, buf, size, nullptr, 0, false};
	cur = &r;
	int res = with_outbox([&] { return f->dev->methods->cm_write(f->dev, fflags, buf, static_cast<int>(size)); });
	cur = nullptr;
	if (res < 0)
		fuse_reply_err(req, host_errno(res));
	else
		fuse_reply_write(req, static_cast<size_t>(res) < size ? res : size);
}

void
op_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *fi, unsigned, const void *in_buf,
         size_t in_bufsz, size_t out_bufsz)
{
	host_file *f = file_of(fi);

	// No word of the table is that large: refused as the dispatcher would.
	if (_IOC_SIZE(cmd) > BSD_IOCPARM_MASK || in_bufsz > sizeof(ioctl_buf) || out_bufsz > sizeof(ioctl_buf)) {
		fuse_reply_err(req, EINVAL);
		return;
	}
	size_t room = in_bufsz > out_bufsz ? in_bufsz : out_bufsz;
	memset(ioctl_buf, 0, room);
	if (in_bufsz > 0)
		memcpy(ioctl_buf, in_buf, in_bufsz);

	host_req r = {req, f->dev, f, ioctl_buf, in_bufsz, ioctl_buf, out_bufsz, false};
	cur = &r;
	int res = with_outbox(
		[&] { return f->dev->methods->cm_ioctl(f->dev, f->fflags, bsd_ioctl_word(cmd), ioctl_buf); });
	cur = nullptr;
	if (res < 0)
		fuse_reply_err(req, host_errno(res));
	else if (res == 0)
		fuse_reply_ioctl(req, 0, out_bufsz > 0 ? ioctl_buf : nullptr, out_bufsz);
	else
		fuse_reply_ioctl(req, res, nullptr, 0);
}

void
op_poll(fuse_req_t req, fuse_ino_t, fuse_file_info *fi, fuse_pollhandle *ph)
{
	host_file *f = file_of(fi);
	int events = 0;

	// Keep the handle before asking, so a wake-up in between is not lost.
	if (ph != nullptr) {
		pthread_mutex_lock(&host_mtx);
		fuse_pollhandle *old = f->ph;
		f->ph = ph;
		pthread_mutex_unlock(&host_mtx);
		if (old != nullptr)
			fuse_pollhandle_destroy(old);
	}
	if (fi->poll_events & (POLLIN | POLLRDNORM))
		events |= CUSE_POLL_READ;
	if (fi->poll_events & (POLLOUT | POLLWRNORM))
		events |= CUSE_POLL_WRITE;

	host_req r = {req, f->dev, f, nullptr, 0, nullptr, 0, false};
	cur = &r;
	int res = f->dev->methods->cm_poll(f->dev, f->fflags, events);
	cur = nullptr;

	unsigned revents = 0;
	if (res > 0 && (res & CUSE_POLL_READ))
		revents |= POLLIN | POLLRDNORM;
	if (res > 0 && (res & CUSE_POLL_WRITE))
		revents |= POLLOUT | POLLWRNORM;
	if (res > 0 && (res & CUSE_POLL_ERROR))
		revents |= POLLERR;
	fuse_reply_poll(req, revents);
}

// A read or write larger than one request is then split into requests sent
// one after the other, and a short answer ends it: no two requests of one
// call reach the methods at once.
void
op_init(void *, fuse_conn_info *conn)
{
	conn->want &= ~FUSE_CAP_ASYNC_DIO;
}

// No flush method: the node keeps nothing a close must wait for, and
// without one the kernel asks once (libfuse answers ENOSYS) and never
// again, so that a close costs the release alone, not a round trip more.
const fuse_lowlevel_ops host_ops = [] {
	fuse_lowlevel_ops ops = {};
	ops.init = op_init;
	ops.lookup = op_lookup;
	ops.getattr = op_getattr;
	ops.setattr = op_setattr;
	ops.getxattr = op_getxattr;
	ops.open = op_open;
	ops.read = op_read;
	ops.write = op_write;
	ops.release = op_release;
	ops.ioctl = op_ioctl;
	ops.poll = op_poll;
	return ops;
}();

void
remove_created_dirs(cuse_dev *dev)
{
	while (dev->ndirs > 0)
		rmdir(dev->dirs[--dev->ndirs]);
}

// Makes every missing directory above the node, remembering which.
bool
make_parents(cuse_dev *dev)
{
	char prefix[PATH_MAX];

	for (const char *slash = strchr(dev->path + strlen("/dev/"), '/'); slash != nullptr;
	     slash = strchr(slash + 1, '/')) {
		size_t n = static_cast<size_t>(slash - dev->path);
		memcpy(prefix, dev->path, n);
		prefix[n] = '\0';
		if (mkdir(prefix, 0755) == 0) {
			if (dev->ndirs == HOST_MAX_DIRS) {
				rmdir(prefix);  // nobody would remove it later
				return false;
			}
			memcpy(dev->dirs[dev->ndirs++], prefix, n + 1);
			continue;
		}
		struct stat st;
		if (errno != EEXIST || stat(prefix, &st) != 0)
			return false;
		if (!S_ISDIR(st.st_mode)) {
			errno = ENOTDIR;
			return false;
		}
	}
	return true;
}

// What is at the node path, as seen from this mount namespace.
enum class node_state {
	absent,       // nothing: the placeholder is made
	placeholder,  // an empty file or a dead node, left by a harrowd before
	in_way,       // a file with content, a directory or another node
	dead,         // a mount nobody serves any more (ENOTCONN)
	alive,        // a mount that answers
	silent,       // a mount that does not answer in time
	unknown,      // it could not be asked
};

struct node_probe {
	node_state state;
	int err;    // why it could not be asked, or what is in the way (EISDIR, EEXIST)
	pid_t pid;  // alive: the pid the harrowd serving it tells, 0 if none
	bool fuse;  // alive: a FUSE file system
};

// The placeholder under the mount: a character node of device 0:0, which
// has no driver, so an open of it fails (ENXIO) in the moment before the
// mount covers it, or after a killed daemon's dead mount is detached.  The
// kernel lets anyone make that one node (it is the whiteout of overlay
// file systems): neither CAP_MKNOD nor a device policy stands in the way.
// An empty regular file where mknod is refused outright.
bool
is_placeholder(const struct stat &st)
{
	return (S_ISCHR(st.st_mode) && st.st_rdev == 0) || (S_ISREG(st.st_mode) && st.st_size == 0);
}

// Judged in a child, where a stopped daemon's mount may hold the asking
// thread for ever: whether the path is a mount root (statx says so, or it
// lies on another device than its directory), whether that mount answers,
// and, for a FUSE mount, the pid a harrowd gives in HOST_PID_XATTR.
node_probe
judge_path(const char *path)
{
	node_probe r = {node_state::unknown, 0, 0, false};
	char dir[PATH_MAX];
	struct stat st, dst;

	snprintf(dir, sizeof(dir), "%s", path);
	char *slash = strrchr(dir, '/');
	if (slash == nullptr)
		return r;
	*(slash == dir ? slash + 1 : slash) = '\0';
	struct statx sx = {};
	if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE, &sx) != 0) {
		r.err = errno;
		r.state = errno == ENOENT ? node_state::absent : errno == ENOTCONN ? node_state::dead : r.state;
		return r;
	}
	if (lstat(path, &st) != 0 || stat(dir, &dst) != 0) {
		r.err = errno;
		return r;
	}
	bool mounted = st.st_dev != dst.st_dev || ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
	                                           (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT));
	if (!mounted) {
		r.state = is_placeholder(st) ? node_state::placeholder : node_state::in_way;
		r.err = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
		return r;
	}
	struct statfs sf;
	if (statfs(path, &sf) != 0) {
		r.err = errno;
		r.state = errno == ENOTCONN ? node_state::dead : node_state::alive;
		return r;
	}
	r.state = node_state::alive;
	r.fuse = sf.f_type == FUSE_SUPER_MAGIC;
	char pid[16] = {};
	if (r.fuse && getxattr(path, HOST_PID_XATTR, pid, sizeof(pid) - 1) > 0)
		r.pid = static_cast<pid_t>(atoi(pid));
	return r;
}

// judge_path in a child that is killed when no answer came within
// HOST_MOUNT_WAIT_MS.  A request the old daemon had already taken when it
// stopped cannot be abandoned, not even by SIGKILL: such a child is left
// to finish when that daemon answers or goes (init reaps it), so it holds
// nothing of ours but its pipe end.
node_probe
probe_node(const char *path)
{
	node_probe r = {node_state::unknown, 0, 0, false};
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return r;
	pid_t pid = fork();
	if (pid < 0) {
		close(fds[0]);
		close(fds[1]);
		return r;
	}
	if (pid == 0) {
		// Nothing else of ours stays open in it, our output above all.
		close_range(0, static_cast<unsigned>(fds[1]) - 1, 0);
		close_range(static_cast<unsigned>(fds[1]) + 1, ~0U, 0);
		node_probe c = judge_path(path);
		(void)!write(fds[1], &c, sizeof(c));
		_exit(0);
	}
	close(fds[1]);
	bool answered = false;
	struct timespec end, now;
	clock_gettime(CLOCK_MONOTONIC, &end);
	end.tv_sec += HOST_MOUNT_WAIT_MS / 1000;
	for (;;) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		long left = (end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
		pollfd p = {fds[0], POLLIN, 0};
		int n = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
		if (n < 0 && errno == EINTR)
			continue;
		answered = n == 1 && read(fds[0], &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r));
		break;
	}
	close(fds[0]);
	if (!answered) {
		kill(pid, SIGKILL);
		r = {node_state::silent, ETIMEDOUT, 0, false};
	}
	for (int waited = 0; waited < HOST_MOUNT_REAP_MS; waited += 10) {
		pid_t w = waitpid(pid, nullptr, WNOHANG);
		if (w == pid || (w < 0 && errno != EINTR))
			break;
		usleep(10000);
	}
	return r;
}

pid_t host_holder = -1;  // see cuse_dev_holder

// Leaves a placeholder at the node path that no live mount covers: a dead
// mount of a killed daemon is detached, a placeholder reused, anything
// else refused with errno saying why: EBUSY a live mount (host_holder then
// tells whose), ETIMEDOUT one that does not answer, EISDIR or EEXIST
// something else in the way.
bool
prepare_node(cuse_dev *dev)
{
	for (int tries = 0; tries < 8; tries++) {
		node_probe p = probe_node(dev->path);
		switch (p.state) {
		case node_state::placeholder:
			return true;
		case node_state::dead:
			if (umount2(dev->path, MNT_DETACH) != 0)
				return false;
			continue;
		case node_state::alive:
			host_holder = p.pid > 0 ? p.pid : p.fuse ? 0 : -1;
			errno = EBUSY;
			return false;
		case node_state::absent:
			break;
		default:
			errno = p.err != 0 ? p.err : EIO;
			return false;
		}
		if (mknod(dev->path, S_IFCHR | 0600, 0) == 0)
			return true;
		if (errno != EPERM)
			return false;
		// mknod refused outright (a system call filter or a security
		// module): a file, which no other user may open in the moment
		// before the mount.
		int fd = open(dev->path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
		if (fd < 0)
			return false;
		close(fd);
		return true;
	}
	return false;
}

// Mounts the session on the placeholder.  The mount is made here rather
// than by libfuse, which would take the root's type from the placeholder
// (a character node); the node is a regular file.  Without the right to
// mount (a user), libfuse's helper mounts it.
bool
mount_node(cuse_dev *dev, fuse_session *se)
{
	int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return false;
	char opts[128];
	snprintf(opts, sizeof(opts), "fd=%d,rootmode=%o,user_id=%u,group_id=%u,allow_other,default_permissions", fd,
	         S_IFREG, getuid(), getgid());
	if (mount("harrowd", dev->path, "fuse.harrowd", MS_NOSUID | MS_NODEV, opts) == 0) {
		char fdpath[32];
		snprintf(fdpath, sizeof(fdpath), "/dev/fd/%d", fd);
		// libfuse serves the descriptor of a mount made by its caller.
		if (fuse_session_mount(se, fdpath) == 0)
			return true;
		umount2(dev->path, MNT_DETACH);
		close(fd);
		return false;
	}
	int err = errno;
	close(fd);
	if (err != EPERM) {
		errno = err;
		return false;
	}
	return fuse_session_mount(se, dev->path) == 0;
}

void *
spare_receiver(void *arg)
{
	cuse_dev *dev = static_cast<cuse_dev *>(arg);

	while (cuse_dev_wait_and_process(dev) == 0 && dev->receiving.load() == 0)
		;
	free(recv_buf.mem);
	recv_buf = {};
	free(read_buf);
	read_buf = nullptr;
	dev->spares--;
	return nullptr;
}

// Keeps a thread receiving the requests of `dev` while this one serves a
// request of it that may block.
void
start_spare(cuse_dev *dev)
{
	pthread_t t;

	// A spare that cannot start is only a receiver fewer: the workers go on.
	if (dev->spares.fetch_add(1) >= HOST_MAX_SPARES || pthread_create(&t, nullptr, spare_receiver, dev) != 0) {
		dev->spares--;
		return;
	}
	pthread_detach(t);
}

}  // namespace

int
cuse_init(void)
{
	int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);

	if (fd < 0)
		return CUSE_ERR_NOT_LOADED;  // errno says why
	close(fd);
	return 0;
}

pid_t
cuse_dev_holder(void)
{
	return host_holder;
}

int
cuse_uninit(void)
{
	return 0;
}

cuse_dev *
cuse_dev_create(const cuse_methods *methods, void *priv0, void *priv1, uid_t uid, gid_t gid, int permission,
                const char *fmt, ...)
{
	char name[PATH_MAX];
	va_list ap;

	int slot = host_ndevs.load();
	if (slot == HOST_MAX_DEVS)
		return nullptr;
	cuse_dev *dev = &host_devs[slot];
	va_start(ap, fmt);
	int n = vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	if (n <= 0 || static_cast<size_t>(n) >= sizeof(name) ||
	    snprintf(dev->path, sizeof(dev->path), "/dev/%s", name) >= static_cast<int>(sizeof(dev->path)))
		return nullptr;
	dev->methods = methods;
	dev->priv0 = priv0;
	dev->priv1 = priv1;
	dev->uid = uid;
	dev->gid = gid;
	dev->mode = static_cast<mode_t>(permission) & 07777;
	dev->ndirs = 0;
	clock_gettime(CLOCK_REALTIME, &dev->created);

	if (!make_parents(dev) || !prepare_node(dev)) {
		int err = errno;
		remove_created_dirs(dev);
		errno = err;
		return nullptr;
	}
	const char *argv[] = {"harrowd", "-o", "allow_other,default_permissions,fsname=harrowd,subtype=harrowd"};
	fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
	fuse_session *se = fuse_session_new(&args, &host_ops, sizeof(host_ops), dev);
	if (se == nullptr || !mount_node(dev, se)) {
		int err = se != nullptr ? errno : ENOMEM;
		if (se != nullptr)
			fuse_session_destroy(se);
		unlink(dev->path);
		remove_created_dirs(dev);
		errno = err;
		return nullptr;
	}
	dev->se = se;
	host_ndevs = slot + 1;
	return dev;
}

// Called on the signal thread while workers may still be inside requests:
// only the mount and the files go; the session stays until the process ends.
void
cuse_dev_destroy(cuse_dev *dev)
{
	if (dev == nullptr || dev->se == nullptr)
		return;
	umount2(dev->path, MNT_DETACH);
	unlink(dev->path);
	remove_created_dirs(dev);
}

int
cuse_wait_and_process(void)
{
	return cuse_dev_wait_and_process(&host_devs[0]);
}

int
cuse_dev_wait_and_process(cuse_dev *dev)
{
	fuse_session *se = dev != nullptr ? dev->se : nullptr;

	if (se == nullptr || fuse_session_exited(se))
		return CUSE_ERR_OTHER;
	dev->receiving++;
	int res = fuse_session_receive_buf(se, &recv_buf);
	dev->receiving--;
	if (res == -EINTR || res == -EAGAIN)
		return 0;
	if (res <= 0)
		return CUSE_ERR_OTHER;
	fuse_session_process_buf(se, &recv_buf);
	return 0;
}

void
cuse_dev_set_per_file_handle(cuse_dev *, void *handle)
{
	if (cur != nullptr && cur->file != nullptr)
		cur->file->handle = handle;
}

void *
cuse_dev_get_per_file_handle(cuse_dev *)
{
	return cur != nullptr && cur->file != nullptr ? cur->file->handle : nullptr;
}

int
cuse_copy_in(const void *user_src, void *dst, int len)
{
	if (cur == nullptr || !in_range(user_src, len, cur->in, cur->in_len))
		return CUSE_ERR_FAULT;
	memcpy(dst, user_src, static_cast<size_t>(len));
	return 0;
}

int
cuse_copy_out(const void *src, void *user_dst, int len)
{
	if (cur == nullptr || !in_range(user_dst, len, cur->out, cur->out_len))
		return CUSE_ERR_FAULT;
	memcpy(user_dst, src, static_cast<size_t>(len));
	return 0;
}

int
cuse_got_peer_signal(void)
{
	// The caller is about to wait: its signal must find a receiver.
	if (cur != nullptr && cur->dev->receiving.load() == 0)
		start_spare(cur->dev);
	if (cur != nullptr && cur->req != nullptr && fuse_req_interrupted(cur->req))
		return 0;
	return CUSE_ERR_OTHER;
}

void
cuse_poll_wakeup(void)
{
	// A handle is used once: the woken poller polls again, and hands in a
	// new handle if it goes on waiting.  A burst of events then costs one
	// notification per waiting poller, not one per event; this runs on the
	// routing path with hrw_mtx held.
	fuse_pollhandle *done[64];
	int ndone = 0;

	pthread_mutex_lock(&host_mtx);
	for (host_file *f = host_files.first; f != nullptr; f = f->link.next) {
		if (f->ph == nullptr)
			continue;
		fuse_lowlevel_notify_poll(f->ph);
		if (ndone < 64) {
			done[ndone++] = f->ph;
			f->ph = nullptr;
		}
	}
	pthread_mutex_unlock(&host_mtx);
	for (int i = 0; i < ndone; i++)
		fuse_pollhandle_destroy(done[i]);
}

cuse_file *
cuse_dev_get_file(cuse_dev *)
{
	return cur != nullptr ? reinterpret_cast<cuse_file *>(cur->file) : nullptr;
}

pid_t
cuse_caller_pid(void)
{
	// FUSE tells it with every request, in the pid namespace of the daemon.
	if (cur == nullptr || cur->req == nullptr)
		return -1;
	const fuse_ctx *ctx = fuse_req_ctx(cur->req);
	return ctx != nullptr ? ctx->pid : -1;
}

int
cuse_copy_is_local(void)
{
	return 1;
}

int
cuse_read_park(void *user_ptr, int len)
{
	if (cur == nullptr || !cur->read || !in_range(user_ptr, len, cur->out, cur->out_len))
		return CUSE_ERR_OTHER;
	host_file *f = cur->file;
	int rc = 0;

	pthread_mutex_lock(&host_mtx);
	if (f->kept != nullptr) {
		rc = CUSE_ERR_BUSY;
	} else if (fuse_req_interrupted(cur->req)) {
		// Interrupted before it could be kept: its callback found nothing.
		rc = CUSE_ERR_SIGNAL;
	} else {
		f->kept = cur->req;
		f->kept_len = len;
		cur->kept = true;
	}
	pthread_mutex_unlock(&host_mtx);
	return rc;
}

cuse_wake
cuse_file_wakeup(cuse_file *file, cuse_fill_t *fill, void *arg)
{
	host_file *f = reinterpret_cast<host_file *>(file);
	if (f == nullptr)
		return cuse_wake::done;

	pthread_mutex_lock(&host_mtx);
	// An answer and a notice at most, the answer as long as the read.
	if (outbox.open && (f->ph != nullptr || (fill != nullptr && f->kept != nullptr)) &&
	    (HOST_OUTBOX - outbox.n < 2 || HOST_READ_MAX - outbox.used < size_t(f->kept_len))) {
		pthread_mutex_unlock(&host_mtx);
		return cuse_wake::full;
	}
	fuse_req_t req = nullptr;
	int len = f->kept_len;
	if (fill != nullptr) {
		req = f->kept;
		f->kept = nullptr;  // ours to answer now: an interrupt finds nothing
	}
	fuse_pollhandle *ph = f->ph;
	f->ph = nullptr;
	pthread_mutex_unlock(&host_mtx);

	// Into the outbox while it is open, else sent now.
	const cuse_wake given = outbox.open && (ph != nullptr || req != nullptr) ? cuse_wake::held : cuse_wake::done;
	if (ph != nullptr && outbox.open)
		outbox.items[outbox.n++] = {nullptr, 0, 0, ph};
	else if (ph != nullptr)
		notify_poll(ph);
	if (req == nullptr)
		return given;
	char *buf = outbox.open ? read_buf + outbox.used : reply_buffer();
	int n = buf != nullptr ? fill(arg, buf, len) : CUSE_ERR_NO_MEMORY;
	if (n == 0) {
		// Nothing after all (another read took it): kept again, unless
		// its caller was signalled while it was out of the file.
		pthread_mutex_lock(&host_mtx);
		bool signalled = fuse_req_interrupted(req);
		if (!signalled && f->kept == nullptr) {
			f->kept = req;
			f->kept_len = len;
			req = nullptr;
		}
		pthread_mutex_unlock(&host_mtx);
		if (req == nullptr)
			return ph != nullptr && outbox.open ? cuse_wake::held : cuse_wake::done;
		n = CUSE_ERR_SIGNAL;
	}
	if (outbox.open) {
		outbox.items[outbox.n++] = {req, outbox.used, n, nullptr};
		if (n > 0)
			outbox.used += size_t(n);
	} else {
		answer(req, buf, n);
	}
	return given;
}

void
cuse_hold_answers(void)
{
	if (!outbox.open && (cur == nullptr || !cur->read) && reply_buffer() != nullptr)
		outbox.open = true;
}

void
cuse_send_answers(void)
{
	send_outbox();
	outbox.open = outbox.method;
}
