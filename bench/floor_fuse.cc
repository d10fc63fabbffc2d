// harrowd_floor: the least a FUSE file of harrowd's design does to carry an
// event, the floor the benchmark measures the daemon against.
//
//   harrowd_floor PATH      mounts on PATH (made as an empty file if need be)
//
// Set up as the daemon's host is: a FUSE file system mounted on a regular
// file, direct I/O without file position, parallel writes, no asynchronous
// direct I/O, and 32 threads that each receive a request and serve it.
// Every open is a numbered endpoint (smallest free number from 1; ioctl
// 0x80045301 tells it, as the sequencer's CLIENT_ID does) with a ring of
// 1024 records of 28 bytes.  A write puts each record into the ring of the
// endpoint named by its byte 14 (where an event's dest.client is) under one
// mutex, then answers the kept reads of the endpoints it filled, on its own
// thread, once the mutex is free.  A read takes what waits or, with nothing there, is kept; a signal
// to its caller ends a kept read with EINTR.  No parsing, no routing, no
// ports: only the hand-offs of the design.
#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace {

constexpr int kRecord = 28;
constexpr int kEndpoints = 32;
constexpr uint32_t kRing = 1024;
constexpr size_t kReadMax = 65536;
constexpr int kWorkers = 32;
constexpr unsigned kClientId = 0x80045301;  // _IOR('S', 0x01, int)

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
	pthread_mutex_lock(&mtx);
	int n = 1;
	while (n < kEndpoints && endpoints[n] != nullptr)
		n++;
	if (n < kEndpoints) {
		e->number = n;
		endpoints[n] = e;
	}
	pthread_mutex_unlock(&mtx);
	if (n >= kEndpoints) {
		free(e);
		fuse_reply_err(req, EBUSY);
		return;
	}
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
	endpoints[e->number] = nullptr;
	pthread_mutex_unlock(&mtx);
	free(e);
	fuse_reply_err(req, 0);
}

void
op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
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

void
op_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t, fuse_file_info *)
{
	uint32_t filled = 0;
	pthread_mutex_lock(&mtx);
	for (size_t at = 0; at + kRecord <= size; at += kRecord) {
		uint8_t dst = static_cast<uint8_t>(buf[at + 14]);
		endpoint *e = dst < kEndpoints ? endpoints[dst] : nullptr;
		if (e == nullptr || e->in_write - e->in_read >= kRing)
			continue;
		memcpy(e->ring[e->in_write % kRing], buf + at, kRecord);
		e->in_write++;
		filled |= 1u << dst;
	}
	// Answers are packed in reply_buf and sent once the mutex is free.
	fuse_req_t answers[kEndpoints];
	size_t ends[kEndpoints];
	int n = 0;
	size_t used = 0;
	while (filled != 0) {
		endpoint *e = endpoints[__builtin_ctz(filled)];
		filled &= filled - 1;
		if (e->kept == nullptr || e->kept_len > kReadMax - used)
			continue;
		answers[n] = e->kept;
		e->kept = nullptr;
		used += take(e, reply_buf + used, e->kept_len);
		ends[n++] = used;
	}
	pthread_mutex_unlock(&mtx);
	for (int i = 0; i < n; i++)
		fuse_reply_buf(answers[i], reply_buf + (i ? ends[i - 1] : 0), ends[i] - (i ? ends[i - 1] : 0));
	fuse_reply_write(req, size - size % kRecord);
}

void
op_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *fi, unsigned, const void *, size_t,
         size_t out_size)
{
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
	if (argc != 2) {
		fprintf(stderr, "usage: harrowd_floor PATH\n");
		return 64;
	}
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
	ops.flush = op_flush;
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
	// Ended by a signal; the mount goes with the bench's namespace.
	for (;;)
		pause();
}
