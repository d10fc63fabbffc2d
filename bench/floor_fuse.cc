// harrowd_floor: the least a FUSE file of harrowd's design does to carry an
// event, the floor the benchmark measures the daemon against.
//
//   harrowd_floor PATH [DEVICE [PRIO]]
//                           mounts on PATH (made as an empty file if need be);
//                           with DEVICE a MIDI device (a tty) beside the
//                           endpoints, with PRIO SCHED_FIFO at that level
//
// Set up as the daemon's host is: a FUSE file system mounted on a regular
// file, direct I/O without file position, parallel writes, no asynchronous
// direct I/O, no flush method (a close costs its release alone), and 32
// threads that each receive a request and serve it.
// Every open is a numbered endpoint (smallest free number from 1; ioctl
// 0x80045301 tells it, as the sequencer's CLIENT_ID does) with a ring of
// 1024 records of 28 bytes.  A write puts each record into the ring of the
// endpoint named by its byte 14 (where an event's dest.client is) under one
// mutex, then answers the kept reads of the endpoints it filled, on its own
// thread, once the mutex is free.  A read takes what waits or, with nothing there, is kept; a signal
// to its caller ends a kept read with EINTR.  No parsing, no routing, no
// ports: only the hand-offs of the design.
//
// The device and the timer take the daemon's other hand-offs:
//   - a record for endpoint 0 is written to the device as the three bytes
//     of a note-on, on the writer's thread;
//   - one thread polls the device and puts each three bytes it reads, as a
//     note-on record, into the ring of the endpoint that asked for them
//     (ioctl kListen), answering its kept read;
//   - a record whose queue byte is not 253 (direct) waits for the time in
//     its time field (seconds and nanoseconds of CLOCK_MONOTONIC) on a list
//     in time order; one thread sleeps in a timed wait on a condition
//     variable until the first is due (timer slack 1 ns), then delivers it
//     as a write would have.
#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace {

constexpr int kRecord = 28;
constexpr int kEndpoints = 32;
constexpr uint32_t kRing = 1024;
constexpr size_t kReadMax = 65536;
constexpr int kWorkers = 32;
constexpr unsigned kClientId = 0x80045301;                    // _IOR('S', 0x01, int)
constexpr unsigned kListen = 0x4600;                          // _IO('F', 0x00): this endpoint takes the device's input
constexpr int kQueue = 3, kTime = 4, kDest = 14, kData = 16;  // byte offsets in a record
constexpr uint8_t kDirect = 253;
constexpr uint8_t kNoteOn = 6;
constexpr int kPendingMax = 4096;

struct endpoint {
	int number;
	uint8_t ring[kRing][kRecord];
	uint32_t in_write, in_read;
	fuse_req_t kept;
	size_t kept_len;
};

pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
endpoint *endpoints[kEndpoints];  // by number; slot 0 unused
fuse_session *session;
thread_local char reply_buf[kReadMax];

int device_fd = -1;
int listener;  // the endpoint that takes the device's input; 0: none

// Records waiting for their time, earliest first.
struct pending {
	int64_t due;
	uint8_t rec[kRecord];
};
pending pendings[kPendingMax];
int pending_count;
pthread_cond_t timer_cv;

int64_t
now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

endpoint *
endpoint_of(fuse_file_info *fi)
{
	return reinterpret_cast<endpoint *>(static_cast<uintptr_t>(fi->fh));
}

// Takes what waits into `to`.  mtx held.
size_t
take(endpoint *e, char *to, size_t room)
{
	size_t n = 0;
	while (e->in_read != e->in_write && n + kRecord <= room) {
		memcpy(to + n, e->ring[e->in_read % kRing], kRecord);
		e->in_read++;
		n += kRecord;
	}
	return n;
}

void
interrupted(fuse_req_t req, void *)
{
	bool found = false;
	pthread_mutex_lock(&mtx);
	for (endpoint *e : endpoints)
		if (e != nullptr && e->kept == req) {
			e->kept = nullptr;
			found = true;
		}
	pthread_mutex_unlock(&mtx);
	if (found)
		fuse_reply_err(req, EINTR);
}

void
reply_attr(fuse_req_t req)
{
	struct stat st = {};
	st.st_ino = FUSE_ROOT_ID;
	st.st_mode = S_IFREG | 0666;
	st.st_nlink = 1;
	st.st_size = off_t(1) << 62;
	fuse_reply_attr(req, &st, 0.0);
}

void
op_getattr(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
	reply_attr(req);
}

void
op_setattr(fuse_req_t req, fuse_ino_t, struct stat *, int, fuse_file_info *)
{
	reply_attr(req);
}

void
op_lookup(fuse_req_t req, fuse_ino_t, const char *)
{
	fuse_reply_err(req, ENOENT);
}

void
op_open(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
	endpoint *e = static_cast<endpoint *>(calloc(1, sizeof(endpoint)));
	if (e == nullptr) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	// With every number taken the open still succeeds, as number 0, which
	// takes no records: opens and closes at a pace the releases lag behind
	// never fail here (the daemon has 191 numbers for them).
	pthread_mutex_lock(&mtx);
	int n = 1;
	while (n < kEndpoints && endpoints[n] != nullptr)
		n++;
	if (n < kEndpoints) {
		e->number = n;
		endpoints[n] = e;
	}
	pthread_mutex_unlock(&mtx);
	fuse_open_out out = {};
	out.fh = reinterpret_cast<uintptr_t>(e);
	out.open_flags = FOPEN_DIRECT_IO | FOPEN_NONSEEKABLE | FOPEN_STREAM | FOPEN_PARALLEL_DIRECT_WRITES;
	struct iovec iov = {&out, sizeof(out)};
	fuse_reply_iov(req, &iov, 1);
}

void
op_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
	endpoint *e = endpoint_of(fi);
	pthread_mutex_lock(&mtx);
	if (e->number != 0)
		endpoints[e->number] = nullptr;
	if (listener == e->number)
		listener = 0;
	pthread_mutex_unlock(&mtx);
	free(e);
	fuse_reply_err(req, 0);
}

void
op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info *fi)
{
	endpoint *e = endpoint_of(fi);
	if (size > kReadMax)
		size = kReadMax;
	fuse_req_interrupt_func(req, interrupted, nullptr);
	pthread_mutex_lock(&mtx);
	size_t n = take(e, reply_buf, size);
	bool keep = n == 0 && !(fi->flags & O_NONBLOCK) && e->kept == nullptr && !fuse_req_interrupted(req);
	if (keep) {
		e->kept = req;
		e->kept_len = size;
	}
	pthread_mutex_unlock(&mtx);
	if (n > 0)
		fuse_reply_buf(req, reply_buf, n);
	else if (!keep)
		fuse_reply_err(req, (fi->flags & O_NONBLOCK) ? EAGAIN : e->kept != nullptr ? EBUSY : EINTR);
}

// The kept reads that one turn under mtx answers, sent once it is free.
struct answers {
	fuse_req_t req[kEndpoints];
	size_t end[kEndpoints];
	int n;
	uint32_t filled;                       // endpoints whose ring grew
	uint8_t notes[kReadMax / kRecord][3];  // bytes for the device
	int note_count;
};

void
note_bytes(const uint8_t *rec, uint8_t out[3])
{
	out[0] = uint8_t(0x90 | (rec[kData] & 0x0f));
	out[1] = rec[kData + 1] & 0x7f;
	out[2] = rec[kData + 2] & 0x7f;
}

// Puts one record where its dest.client says.  mtx held.
void
deliver(const uint8_t *rec, answers *a)
{
	uint8_t dst = rec[kDest];
	if (dst == 0) {
		if (a->note_count < int(kReadMax / kRecord))
			note_bytes(rec, a->notes[a->note_count++]);
		return;
	}
	endpoint *e = dst < kEndpoints ? endpoints[dst] : nullptr;
	if (e == nullptr || e->in_write - e->in_read >= kRing)
		return;
	memcpy(e->ring[e->in_write % kRing], rec, kRecord);
	e->in_write++;
	a->filled |= 1u << dst;
}

// Takes the kept reads of the endpoints filled.  mtx held.
void
collect(answers *a)
{
	size_t used = 0;
	while (a->filled != 0) {
		endpoint *e = endpoints[__builtin_ctz(a->filled)];
		a->filled &= a->filled - 1;
		if (e->kept == nullptr || e->kept_len > kReadMax - used)
			continue;
		a->req[a->n] = e->kept;
		e->kept = nullptr;
		used += take(e, reply_buf + used, e->kept_len);
		a->end[a->n++] = used;
	}
}

// mtx released: the answers, and the device's bytes.
void
send(const answers *a)
{
	for (int i = 0; i < a->n; i++)
		fuse_reply_buf(a->req[i], reply_buf + (i ? a->end[i - 1] : 0), a->end[i] - (i ? a->end[i - 1] : 0));
	for (int i = 0; i < a->note_count; i++)
		if (write(device_fd, a->notes[i], 3) != 3)
			break;
}

// Files a record for its time, earliest first.  mtx held.
void
schedule(const uint8_t *rec)
{
	if (pending_count >= kPendingMax)
		return;
	uint32_t sec, nsec;
	memcpy(&sec, rec + kTime, 4);
	memcpy(&nsec, rec + kTime + 4, 4);
	const int64_t due = int64_t(sec) * 1000000000 + nsec;
	int at = pending_count;
	while (at > 0 && pendings[at - 1].due > due) {
		pendings[at] = pendings[at - 1];
		at--;
	}
	pendings[at].due = due;
	memcpy(pendings[at].rec, rec, kRecord);
	pending_count++;
	if (at == 0)
		pthread_cond_signal(&timer_cv);
}

void
op_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t, fuse_file_info *)
{
	answers a;
	a.n = 0;
	a.filled = 0;
	a.note_count = 0;
	pthread_mutex_lock(&mtx);
	for (size_t at = 0; at + kRecord <= size; at += kRecord) {
		const uint8_t *rec = reinterpret_cast<const uint8_t *>(buf + at);
		if (rec[kQueue] != kDirect)
			schedule(rec);
		else
			deliver(rec, &a);
	}
	collect(&a);
	pthread_mutex_unlock(&mtx);
	send(&a);
	fuse_reply_write(req, size - size % kRecord);
}

// The timer: sleeps until the first record is due, then delivers what is.
void *
timer(void *)
{
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
	static answers a;
	pthread_mutex_lock(&mtx);
	for (;;) {
		if (pending_count == 0) {
			pthread_cond_wait(&timer_cv, &mtx);
			continue;
		}
		const int64_t due = pendings[0].due;
		if (due > now_ns()) {
			struct timespec ts = {time_t(due / 1000000000), long(due % 1000000000)};
			pthread_cond_timedwait(&timer_cv, &mtx, &ts);
			continue;
		}
		a.n = 0;
		a.filled = 0;
		a.note_count = 0;
		const int64_t now = now_ns();
		int k = 0;
		while (k < pending_count && pendings[k].due <= now)
			deliver(pendings[k++].rec, &a);
		memmove(pendings, pendings + k, sizeof(pending) * size_t(pending_count - k));
		pending_count -= k;
		collect(&a);
		pthread_mutex_unlock(&mtx);
		send(&a);
		pthread_mutex_lock(&mtx);
	}
}

// The device's input: each three bytes a note-on record for the listener.
void *
device_input(void *)
{
	static answers a;
	uint8_t bytes[3];
	int have = 0;
	for (;;) {
		pollfd p = {device_fd, POLLIN, 0};
		if (poll(&p, 1, -1) <= 0)
			continue;
		uint8_t buf[256];
		ssize_t n = read(device_fd, buf, sizeof buf);
		if (n <= 0) {
			if (n == 0 || (errno != EINTR && errno != EAGAIN))
				return nullptr;
			continue;
		}
		a.n = 0;
		a.filled = 0;
		a.note_count = 0;
		pthread_mutex_lock(&mtx);
		for (ssize_t i = 0; i < n; i++) {
			bytes[have++] = buf[i];
			if (have < 3)
				continue;
			have = 0;
			uint8_t rec[kRecord] = {};
			rec[0] = kNoteOn;
			rec[kQueue] = kDirect;
			rec[kDest] = uint8_t(listener);
			rec[kData] = bytes[0] & 0x0f;
			rec[kData + 1] = bytes[1];
			rec[kData + 2] = bytes[2];
			if (listener != 0)
				deliver(rec, &a);
		}
		collect(&a);
		pthread_mutex_unlock(&mtx);
		send(&a);
	}
}

void
op_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *fi, unsigned, const void *, size_t,
         size_t out_size)
{
	if (cmd == kListen) {
		pthread_mutex_lock(&mtx);
		listener = endpoint_of(fi)->number;
		pthread_mutex_unlock(&mtx);
		fuse_reply_ioctl(req, 0, nullptr, 0);
		return;
	}
	if (cmd != kClientId || out_size < sizeof(int)) {
		fuse_reply_err(req, EINVAL);
		return;
	}
	int n = endpoint_of(fi)->number;
	fuse_reply_ioctl(req, 0, &n, sizeof n);
}

void
op_init(void *, fuse_conn_info *conn)
{
	conn->want &= ~FUSE_CAP_ASYNC_DIO;
}

void *
worker(void *)
{
	fuse_buf buf = {};
	while (!fuse_session_exited(session)) {
		int r = fuse_session_receive_buf(session, &buf);
		if (r == -EINTR || r == -EAGAIN)
			continue;
		if (r <= 0)
			break;
		fuse_session_process_buf(session, &buf);
	}
	exit(0);
}

}  // namespace

int
main(int argc, char **argv)
{
	if (argc < 2 || argc > 4) {
		fprintf(stderr, "usage: harrowd_floor PATH [DEVICE [PRIO]]\n");
		return 64;
	}
	if (argc >= 3) {
		device_fd = open(argv[2], O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (device_fd < 0) {
			fprintf(stderr, "harrowd_floor: cannot open %s\n", argv[2]);
			return 69;
		}
	}
	if (argc == 4) {
		struct sched_param sp = {};
		sp.sched_priority = atoi(argv[3]);
		if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
			fprintf(stderr, "harrowd_floor: cannot set realtime priority\n");
	}
	pthread_condattr_t ca;
	pthread_condattr_init(&ca);
	pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
	pthread_cond_init(&timer_cv, &ca);
	int fd = open(argv[1], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
	if (fd >= 0)
		close(fd);

	fuse_lowlevel_ops ops = {};
	ops.init = op_init;
	ops.lookup = op_lookup;
	ops.getattr = op_getattr;
	ops.setattr = op_setattr;
	ops.open = op_open;
	ops.read = op_read;
	ops.write = op_write;
	ops.release = op_release;
	ops.ioctl = op_ioctl;
	const char *args_v[] = {"harrowd_floor", "-o", "allow_other,default_permissions,fsname=floor"};
	fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(args_v));
	session = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
	if (session == nullptr || fuse_session_mount(session, argv[1]) != 0) {
		fprintf(stderr, "harrowd_floor: cannot mount on %s\n", argv[1]);
		return 69;
	}
	signal(SIGPIPE, SIG_IGN);
	for (int i = 0; i < kWorkers; i++) {
		pthread_t t;
		pthread_create(&t, nullptr, worker, nullptr);
		pthread_detach(t);
	}
	pthread_t t;
	pthread_create(&t, nullptr, timer, nullptr);
	pthread_detach(t);
	if (device_fd >= 0) {
		pthread_create(&t, nullptr, device_input, nullptr);
		pthread_detach(t);
	}
	// Ended by a signal; the mount goes with the bench's namespace.
	for (;;)
		pause();
}
