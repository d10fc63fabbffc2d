// harrowd_bench: the event path through the real node, each figure beside
// its floor, measured in one run with the variants interleaved.
//
// The bench enters a private mount namespace and starts there the daemon on
// /dev/snd/seq and harrowd_floor on /dev/floor: a minimal FUSE file of the
// same design (kept reads answered by the writer's thread), the least a
// FUSE node can cost.  Clients are plain descriptors that read and write
// 28-byte events; on the daemon each has port 0 and a subscription carries
// its events, on the floor the event's dest.client names the endpoint.
//
//   one-way      one event from A's write to the return of B's read (B
//                waits in read beforehand); also a pipe, the kernel's own
//                hand-off between two threads
//   signal       a signal to a reader waiting in read, to its return (EINTR)
//   throughput   1 -> 1, 8 pairs side by side, and 30 clients in a ring,
//                at 1, 64 and 256 events per write; each sender keeps at
//                most half a ring in flight, so nothing is lost
//   device       bytes written to a fake MIDI device (a pty) until a
//                program's read returns them as an event, and an event
//                written until the pty's other side reads its bytes; the
//                floor reads and writes a pty of its own the same way
//   slow device  a 20,000-byte SysEx and notes to a device that takes
//                3125 bytes a second (MIDI's wire rate): whether they come
//                whole and in order, and two other clients' one-way times
//                meanwhile beside their idle figure in the same run
//   lateness     events scheduled on a real-time queue, from their due time
//                to the return of a program's read or of the read on the
//                device's far side; the floor files them on a list and its
//                timer thread's timed wait answers the parked read (the
//                bare timed wait of the daemon's timer is shown beside).
//                Idle, with 28 busy clients, and with both at real-time
//                priority (-i) while every core runs a busy loop
//   periods      the timer node's high-resolution timer at 1 ms, read by a
//                waiting reader: how far each interval between two returns
//                of its read is from 1 ms; the floor's timed wait answers a
//                parked read once a period (records filed due 1 ms apart),
//                idle and with 28 busy clients on the node measured
//   closes       a pair's one-way while 22 clients with 1,024 pending
//                note-offs each close at once, beside the same pair's
//                one-way with them idle, in the same rounds
//   open+close   threads opening the node, asking their client number
//                and closing it, over and over: a cycle's time and the
//                server's CPU per cycle, one thread alone and 25 at once
//   memory       the daemon's VmRSS idle, and its VmHWM with 191 clients,
//                full rings and pools
//   SysEx flood  191 clients writing 20 000-byte SysEx faster than they
//                are read, then filling their pools with it: what is lost
//                is counted, and the VmHWM stays beside that of full rings
//                and pools of plain events, its floor
//
// Medians and 99th percentiles over thousands of samples; a ratio is
// harrowd's figure over the floor's (for throughput, harrowd's rate over
// the floor's).  Speed is only measured here, never in the tests.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sound/asequencer.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sandbox.h"
#include "tests/support/sysex_bytes.h"

namespace {

constexpr int kEv = sizeof(snd_seq_event);
constexpr int kRounds = 3;    // interleaved rounds per figure
constexpr int kWindow = 512;  // events a sender may have in flight
constexpr const char *kSeq = "/dev/snd/seq";
constexpr const char *kTimer = "/dev/snd/timer";
constexpr const char *kFloor = "/dev/floor";
constexpr unsigned kFloorListen = 0x4600;  // harrowd_floor: this endpoint takes the device's input
constexpr int kRtPrio = 50;                // -i of the real-time runs
constexpr long kFuseMagic = 0x65735546;

int64_t
now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void
pause_us(long us)
{
	struct timespec ts = {0, us * 1000};
	nanosleep(&ts, nullptr);
}

// Waits while `word` still holds `old`, at most `timeout_ms`.
void
wait_change(std::atomic<int> &word, int old, int timeout_ms)
{
	struct timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
	syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAIT_PRIVATE, old, &ts, nullptr, 0);
}

void
wake_all(std::atomic<int> &word)
{
	syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

struct spread {
	double p50 = 0, p99 = 0;  // microseconds
};

spread
summarise(std::vector<int64_t> ns)
{
	spread s;
	if (ns.empty())
		return s;
	std::sort(ns.begin(), ns.end());
	s.p50 = double(ns[ns.size() / 2]) / 1000.0;
	s.p99 = double(ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]) / 1000.0;
	return s;
}

double
median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

// ---- endpoints ------------------------------------------------------------

// A node to measure: the daemon's (ports and subscriptions) or the floor's.
struct target {
	const char *name;
	const char *path;
	bool seq;
};

const target kHarrowd = {"harrowd", kSeq, true};
const target kFloorT = {"floor", kFloor, false};

struct endpoint {
	int fd = -1;
	int number = -1;
};

// Opens a client; a number still held by a closed one is waited for.
bool
open_endpoint(const target &t, endpoint *e)
{
	for (int64_t end = hrw_now_ms() + 3000; hrw_now_ms() < end; pause_us(10000)) {
		e->fd = open(t.path, O_RDWR | O_CLOEXEC);
		if (e->fd < 0)
			continue;
		if (ioctl(e->fd, SNDRV_SEQ_IOCTL_CLIENT_ID, &e->number) != 0) {
			close(e->fd);
			e->fd = -1;
			continue;
		}
		if (!t.seq)
			return true;
		snd_seq_port_info pi;
		memset(&pi, 0, sizeof pi);
		pi.addr.client = (unsigned char)e->number;
		snprintf(pi.name, sizeof pi.name, "bench");
		pi.capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_READ |
		                SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
		pi.type = SNDRV_SEQ_PORT_TYPE_APPLICATION;
		if (ioctl(e->fd, SNDRV_SEQ_IOCTL_CREATE_PORT, &pi) == 0 && pi.addr.port == 0)
			return true;
		close(e->fd);
		e->fd = -1;
		return false;
	}
	return false;
}

void
close_endpoint(endpoint *e)
{
	if (e->fd >= 0)
		close(e->fd);
	e->fd = -1;
}

// Events from `from` reach `to`.
bool
connect_endpoints(const target &t, const endpoint &from, const endpoint &to)
{
	if (!t.seq)
		return true;
	snd_seq_port_subscribe s;
	memset(&s, 0, sizeof s);
	s.sender = {(unsigned char)from.number, 0};
	s.dest = {(unsigned char)to.number, 0};
	return ioctl(from.fd, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &s) == 0;
}

snd_seq_event
bench_event(const target &t, const endpoint &from, const endpoint &to)
{
	snd_seq_event ev;
	memset(&ev, 0, sizeof ev);
	ev.type = SNDRV_SEQ_EVENT_USR0;
	ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
	ev.source = {(unsigned char)from.number, 0};
	ev.dest = {(unsigned char)(t.seq ? SNDRV_SEQ_ADDRESS_SUBSCRIBERS : to.number), 0};
	return ev;
}

// The bench's own events in what a read returned; others (announcements)
// are passed over.
int
count_events(const uint8_t *buf, ssize_t n)
{
	int got = 0;
	for (ssize_t at = 0; at + kEv <= n;) {
		const snd_seq_event *ev = reinterpret_cast<const snd_seq_event *>(buf + at);
		got += ev->type == SNDRV_SEQ_EVENT_USR0 || ev->type == SNDRV_SEQ_EVENT_NOTEON;
		at += (ev->flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE ? 2 * kEv : kEv;
	}
	return got;
}

// ---- one-way --------------------------------------------------------------

// MIDI messages in bytes read from a device's far side: one status byte
// each (the bench's notes change channel from one to the next, so none can
// go out in running status).
int
count_messages(const uint8_t *buf, ssize_t n)
{
	int got = 0;
	for (ssize_t i = 0; i < n; i++)
		got += buf[i] >= 0x80;
	return got;
}

// A reader thread that stamps every return of read(fd) that brought one of
// ours; the writer waits for the stamp before the next sample.
struct stamper {
	int fd;
	int (*ours)(const uint8_t *, ssize_t);
	std::atomic<int64_t> stamp{0};
	std::atomic<int> count{0};
	std::atomic<bool> stop{false};
	std::thread thread;

	explicit stamper(int fd_, int (*ours_)(const uint8_t *, ssize_t) = count_events) : fd(fd_), ours(ours_)
	{
		thread = std::thread([this] {
			uint8_t buf[16384];
			while (!stop) {
				ssize_t n = read(fd, buf, sizeof buf);
				int64_t t = now_ns();
				if (n > 0 && ours(buf, n) == 0)
					continue;
				if (n <= 0 && errno != EINTR)
					break;
				stamp = t;
				count.fetch_add(1);
				wake_all(count);
			}
		});
	}

	// Waits until the reader saw `n` returns; false after 2 s.
	bool
	await(int n)
	{
		for (int64_t end = now_ns() + 2000000000; count.load() < n;) {
			if (now_ns() > end)
				return false;
			int seen = count.load();
			if (seen < n)
				wait_change(count, seen, 100);
		}
		return true;
	}
};

// `samples` one-way times over a write descriptor and the stamper's
// descriptor, a pause between them so the reader is back in read.
// Sample i writes message i mod k of the k messages of `len` bytes at `msgs`.
std::vector<int64_t>
one_way_samples(int wfd, stamper &st, const void *msgs, size_t len, int k, int samples)
{
	std::vector<int64_t> out;
	out.reserve(samples);
	for (int i = 0; i < samples; i++) {
		pause_us(100);
		int before = st.count.load();
		int64_t t0 = now_ns();
		const void *msg = static_cast<const uint8_t *>(msgs) + size_t(i % k) * len;
		if (write(wfd, msg, len) != ssize_t(len) || !st.await(before + 1))
			break;
		out.push_back(st.stamp.load() - t0);
	}
	return out;
}

std::vector<int64_t>
one_way_samples(int wfd, stamper &st, const void *msg, int samples)
{
	return one_way_samples(wfd, st, msg, kEv, 1, samples);
}

// Ends a stamper whose descriptor may wait in read: one last message.
void
finish_stamper(stamper &st, int wfd, const void *msg, size_t len = kEv)
{
	st.stop = true;
	if (write(wfd, msg, len) != ssize_t(len))
		pthread_kill(st.thread.native_handle(), SIGUSR1);
	st.thread.join();
}

std::vector<int64_t>
one_way_node(const target &t, int samples)
{
	endpoint a, b;
	std::vector<int64_t> out;
	if (open_endpoint(t, &a) && open_endpoint(t, &b) && connect_endpoints(t, a, b)) {
		snd_seq_event ev = bench_event(t, a, b);
		stamper st(b.fd);
		out = one_way_samples(a.fd, st, &ev, samples);
		finish_stamper(st, a.fd, &ev);
	}
	close_endpoint(&a);
	close_endpoint(&b);
	return out;
}

std::vector<int64_t>
one_way_pipe(int samples)
{
	int p[2];
	if (pipe(p) != 0)
		return {};
	snd_seq_event ev;
	memset(&ev, 0, sizeof ev);
	ev.type = SNDRV_SEQ_EVENT_USR0;
	stamper st(p[0]);
	std::vector<int64_t> out = one_way_samples(p[1], st, &ev, samples);
	finish_stamper(st, p[1], &ev);
	close(p[0]);
	close(p[1]);
	return out;
}

// ---- devices --------------------------------------------------------------

// A node with a fake MIDI device beside it: the daemon's device client, or
// the floor's endpoint 0.
struct rig {
	target t;
	int master = -1;  // the device's far side
	int device = 0;   // the device client's number (0 on the floor)
};

// Events from the device reach `e`.
bool
listen_device(const rig &r, const endpoint &e)
{
	if (!r.t.seq)
		return ioctl(e.fd, kFloorListen) == 0;
	// Subscribed through e's own descriptor.
	endpoint dev;
	dev.fd = e.fd;
	dev.number = r.device;
	return connect_endpoints(r.t, dev, e);
}

// Events from `e` reach the device.
bool
feed_device(const rig &r, const endpoint &e)
{
	endpoint dev;
	dev.number = r.device;
	return connect_endpoints(r.t, e, dev);
}

// A note-on for the device on `channel`.
snd_seq_event
device_note(const rig &r, const endpoint &from, int channel)
{
	endpoint dev;
	dev.number = r.device;
	snd_seq_event ev = bench_event(r.t, from, dev);
	ev.type = SNDRV_SEQ_EVENT_NOTEON;
	ev.data.note.channel = (unsigned char)channel;
	ev.data.note.note = 60;
	ev.data.note.velocity = 100;
	return ev;
}

// Bytes still waiting on the device's far side are dropped.
void
drain_master(int fd)
{
	for (;;) {
		pollfd p = {fd, POLLIN, 0};
		uint8_t buf[1024];
		if (poll(&p, 1, 0) != 1 || read(fd, buf, sizeof buf) <= 0)
			return;
	}
}

// From the write of a note's bytes to the device to the return of the
// program's read that brings the event.
std::vector<int64_t>
device_to_program(const rig &r, int samples)
{
	endpoint b;
	std::vector<int64_t> out;
	if (open_endpoint(r.t, &b) && listen_device(r, b)) {
		uint8_t notes[16][3];
		for (int c = 0; c < 16; c++) {
			notes[c][0] = uint8_t(0x90 | c);
			notes[c][1] = 60;
			notes[c][2] = 100;
		}
		stamper st(b.fd);
		out = one_way_samples(r.master, st, notes, 3, 16, samples);
		finish_stamper(st, r.master, notes[0], 3);
	}
	close_endpoint(&b);
	return out;
}

// From a program's write of a note to the return of the read on the
// device's far side that brings its bytes.
std::vector<int64_t>
program_to_device(const rig &r, int samples)
{
	endpoint a;
	std::vector<int64_t> out;
	if (open_endpoint(r.t, &a) && feed_device(r, a)) {
		drain_master(r.master);
		snd_seq_event notes[16];
		for (int c = 0; c < 16; c++)
			notes[c] = device_note(r, a, c);
		stamper st(r.master, count_messages);
		out = one_way_samples(a.fd, st, notes, kEv, 16, samples);
		finish_stamper(st, a.fd, &notes[0]);
	}
	close_endpoint(&a);
	return out;
}

// ---- signal ---------------------------------------------------------------

void
on_usr1(int)
{
}

// From pthread_kill to the return of the read it interrupts.
std::vector<int64_t>
signal_samples(const target &t, int samples)
{
	endpoint e;
	std::vector<int64_t> out;
	if (!open_endpoint(t, &e))
		return out;
	for (int i = 0; i < samples; i++) {
		std::atomic<int64_t> back{0};
		std::atomic<pid_t> tid{0};
		std::thread r([&] {
			uint8_t buf[1024];
			tid = gettid();
			ssize_t n = read(e.fd, buf, sizeof buf);
			back = n < 0 && errno == EINTR ? now_ns() : -1;
		});
		// Asleep in the read, so that it is kept.
		while (tid == 0 || hrw_task_state(getpid(), tid) != 'S')
			pause_us(100);
		pause_us(200);
		int64_t t0 = now_ns();
		pthread_kill(r.native_handle(), SIGUSR1);
		// A signal that still came too early (the thread asleep on its way
		// into the read) is sent again, and the sample dropped.
		bool again = false;
		for (int64_t end = now_ns() + 100000000; back.load() == 0; pause_us(100)) {
			if (now_ns() > end) {
				pthread_kill(r.native_handle(), SIGUSR1);
				end = now_ns() + 100000000;
				again = true;
			}
		}
		r.join();
		if (back.load() > 0 && !again)
			out.push_back(back.load() - t0);
	}
	close_endpoint(&e);
	return out;
}

// ---- throughput -----------------------------------------------------------

// Events per second of `flows` run side by side, `per_write` events a
// write, `each` events per flow.  0 when something went wrong.
double
rate_of(const target &t, std::vector<endpoint> &eps, const std::vector<std::pair<int, int>> &pairs, int per_write,
        int64_t each)
{
	std::vector<std::unique_ptr<std::atomic<int>>> received;
	for (size_t i = 0; i < eps.size(); i++)
		received.push_back(std::make_unique<std::atomic<int>>(0));
	std::vector<int64_t> expect(eps.size(), 0);
	for (auto [s, r] : pairs)
		expect[r] += each;

	std::atomic<bool> failed{false}, finished{false};
	std::vector<std::thread> threads;
	int64_t t0 = now_ns();
	for (size_t i = 0; i < eps.size(); i++) {
		if (expect[i] == 0)
			continue;
		threads.emplace_back([&, i] {
			std::vector<uint8_t> buf(16384);
			while (received[i]->load() < expect[i] && !failed) {
				ssize_t n = read(eps[i].fd, buf.data(), buf.size());
				if (n <= 0) {
					if (errno == EINTR)
						continue;
					failed = true;
					break;
				}
				received[i]->fetch_add(count_events(buf.data(), n));
				wake_all(*received[i]);
			}
		});
	}
	for (auto [s, r] : pairs) {
		threads.emplace_back([&, s = s, r = r] {
			std::vector<snd_seq_event> batch(per_write, bench_event(t, eps[s], eps[r]));
			// Each receiver has one sender in every layout here.
			std::atomic<int> &got = *received[r];
			for (int64_t sent = 0; sent < each && !failed;) {
				int seen;
				while (sent + per_write - (seen = got.load()) > kWindow && !failed)
					wait_change(got, seen, 100);
				ssize_t n = write(eps[s].fd, batch.data(), size_t(per_write) * kEv);
				if (n != ssize_t(per_write) * kEv) {
					failed = true;
					break;
				}
				sent += per_write;
			}
		});
	}
	// A stalled run would otherwise hang the bench: 30 s is far beyond any.
	std::thread watchdog([&] {
		for (int64_t end = now_ns() + 30000000000; now_ns() < end && !failed;) {
			if (finished)
				return;
			pause_us(20000);
		}
		failed = true;
		for (std::thread &th : threads)
			pthread_kill(th.native_handle(), SIGUSR1);
	});
	for (std::thread &th : threads)
		th.join();
	int64_t took = now_ns() - t0;
	finished = true;
	watchdog.join();
	if (failed || took <= 0)
		return 0;
	return double(each) * double(pairs.size()) * 1e9 / double(took);
}

// The layouts: 1 -> 1, 8 pairs, 30 in a ring.
struct layout {
	const char *name;
	int clients;
	std::vector<std::pair<int, int>> pairs;
};

std::vector<layout>
layouts(void)
{
	std::vector<layout> out;
	out.push_back({"1->1", 2, {{0, 1}}});
	layout eight{"8->8", 16, {}};
	for (int i = 0; i < 8; i++)
		eight.pairs.push_back({i, 8 + i});
	out.push_back(eight);
	layout ring{"30 ring", 30, {}};
	for (int i = 0; i < 30; i++)
		ring.pairs.push_back({i, (i + 1) % 30});
	out.push_back(ring);
	return out;
}

double
throughput(const target &t, const layout &l, int per_write)
{
	std::vector<endpoint> eps(l.clients);
	double rate = 0;
	bool ok = true;
	for (endpoint &e : eps)
		ok = ok && open_endpoint(t, &e);
	for (auto [s, r] : l.pairs)
		ok = ok && connect_endpoints(t, eps[s], eps[r]);
	if (ok) {
		int64_t total = per_write == 1 ? 40000 : 1000000;
		rate = rate_of(t, eps, l.pairs, per_write, std::max<int64_t>(total / int64_t(l.pairs.size()), 2048));
	}
	for (endpoint &e : eps)
		close_endpoint(&e);
	return rate;
}

// ---- lateness -------------------------------------------------------------

constexpr int kLateNotes = 1500;
constexpr long kLateSpacingUs = 2000;

// The daemon's timer thread waits this way: a condition variable on
// CLOCK_MONOTONIC with a timed wait, timer slack 1 ns.
std::vector<int64_t>
bare_timed_wait(int samples)
{
	std::vector<int64_t> out;
	std::thread th([&] {
		prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
		pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
		pthread_condattr_t attr;
		pthread_cond_t cv;
		pthread_condattr_init(&attr);
		pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
		pthread_cond_init(&cv, &attr);
		pthread_mutex_lock(&m);
		int64_t due = now_ns() + kLateSpacingUs * 1000;
		for (int i = 0; i < samples; i++, due += kLateSpacingUs * 1000) {
			struct timespec ts = {time_t(due / 1000000000), long(due % 1000000000)};
			while (pthread_cond_timedwait(&cv, &m, &ts) != ETIMEDOUT) {
			}
			out.push_back(now_ns() - due);
		}
		pthread_mutex_unlock(&m);
		pthread_cond_destroy(&cv);
	});
	th.join();
	return out;
}

// Notes scheduled from A to B, or to the device; lateness is the return of
// B's read (or of the read on the device's far side) minus the due time in
// CLOCK_MONOTONIC.  On the daemon they go on a running real-time queue; on
// the floor the time field holds the due time itself.
std::vector<int64_t>
scheduled_lateness(const rig &r, bool to_device, int samples)
{
	std::vector<int64_t> out;
	const target &t = r.t;
	endpoint a, b;
	bool ok = open_endpoint(t, &a) &&
	          (to_device ? feed_device(r, a) : open_endpoint(t, &b) && connect_endpoints(t, a, b));
	int64_t zero = 0;  // queue time 0 in CLOCK_MONOTONIC
	snd_seq_queue_info qi;
	memset(&qi, 0, sizeof qi);
	if (ok && t.seq) {
		snprintf(qi.name, sizeof qi.name, "bench");
		ok = ioctl(a.fd, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &qi) == 0;
		snd_seq_event start = bench_event(t, a, a);
		start.type = SNDRV_SEQ_EVENT_START;
		start.dest = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_TIMER};
		start.data.queue.queue = (unsigned char)qi.queue;
		ok = ok && write(a.fd, &start, kEv) == kEv;
		// From a status taken between two clock readings, the one of the
		// shortest round trip of many: the daemon reads its clock at some
		// point of the trip, so the middle of a long one can be off by half
		// of it, the same for every note of the round (the floor has no
		// such error: its time field holds the due time itself).
		int64_t best = INT64_MAX;
		for (int k = 0; ok && k < 64; k++) {
			snd_seq_queue_status st;
			memset(&st, 0, sizeof st);
			st.queue = qi.queue;
			int64_t before = now_ns();
			ok = ioctl(a.fd, SNDRV_SEQ_IOCTL_GET_QUEUE_STATUS, &st) == 0 && st.running;
			int64_t after = now_ns();
			if (ok && after - before < best) {
				best = after - before;
				zero = (before + after) / 2 - (int64_t(st.time.tv_sec) * 1000000000 + st.time.tv_nsec);
			}
		}
	}
	if (ok && to_device)
		drain_master(r.master);

	std::vector<int64_t> arrivals;
	std::thread reader;
	if (ok) {
		arrivals.reserve(samples);
		const int rfd = to_device ? r.master : b.fd;
		reader = std::thread([&, rfd] {
			uint8_t buf[16384];
			while ((int)arrivals.size() < samples) {
				ssize_t n = read(rfd, buf, sizeof buf);
				int64_t at = now_ns();
				if (n <= 0 && errno != EINTR)
					break;
				for (int k = to_device ? count_messages(buf, n) : count_events(buf, n); k > 0; k--)
					arrivals.push_back(at);
			}
		});
		// Written a little ahead, in small batches, as a player does.
		int64_t first = now_ns() - zero + 50000000;
		for (int i = 0; i < samples; i++) {
			int64_t due = first + int64_t(i) * kLateSpacingUs * 1000;
			while (due - (now_ns() - zero) > 20000000)
				pause_us(5000);
			snd_seq_event ev = to_device ? device_note(r, a, i % 16) : bench_event(t, a, b);
			ev.queue = t.seq ? (unsigned char)qi.queue : 0;
			ev.flags = SNDRV_SEQ_TIME_STAMP_REAL | SNDRV_SEQ_TIME_MODE_ABS;
			ev.time.time.tv_sec = (unsigned)(due / 1000000000);
			ev.time.time.tv_nsec = (unsigned)(due % 1000000000);
			if (write(a.fd, &ev, kEv) != kEv)
				break;
		}
		for (int64_t end = hrw_now_ms() + 5000; (int)arrivals.size() < samples && hrw_now_ms() < end;)
			pause_us(10000);
		if ((int)arrivals.size() < samples)
			pthread_kill(reader.native_handle(), SIGUSR1);
		reader.join();
		for (size_t i = 0; i < arrivals.size(); i++)
			out.push_back(arrivals[i] - (zero + first + int64_t(i) * kLateSpacingUs * 1000));
	}
	close_endpoint(&a);
	close_endpoint(&b);
	return out;
}

// Clients that throw events at themselves and read them back, all the while.
struct busy_clients {
	std::atomic<bool> stop{false};
	std::vector<endpoint> eps;
	std::vector<std::thread> threads;

	busy_clients(const target &t, int n) : eps(n)
	{
		for (endpoint &e : eps) {
			if (!open_endpoint(t, &e) || !connect_endpoints(t, e, e))
				continue;
			threads.emplace_back([this, &e, t] {
				std::vector<snd_seq_event> batch(32, bench_event(t, e, e));
				uint8_t buf[32 * kEv];
				while (!stop) {
					if (write(e.fd, batch.data(), sizeof buf) != ssize_t(sizeof buf))
						break;
					for (int got = 0; got < 32 && !stop;) {
						ssize_t n = read(e.fd, buf, sizeof buf);
						if (n <= 0)
							break;
						got += count_events(buf, n);
					}
				}
			});
		}
	}

	~busy_clients()
	{
		stop = true;
		for (std::thread &t : threads)
			t.join();
		for (endpoint &e : eps)
			close_endpoint(&e);
	}
};

// ---- closes with pending note-offs ----------------------------------------

constexpr int kClosers = 22;
constexpr int kPendingOffs = 1024;

// A client whose port has sent kPendingOffs direct notes to nobody: their
// note-offs wait a minute ahead, the whole pool of it.
bool
open_with_pending_offs(endpoint *e)
{
	if (!open_endpoint(kHarrowd, e))
		return false;
	std::vector<snd_seq_event> notes(256, bench_event(kHarrowd, *e, *e));
	for (snd_seq_event &ev : notes) {
		ev.type = SNDRV_SEQ_EVENT_NOTE;
		ev.data.note.note = 60;
		ev.data.note.velocity = 90;
		ev.data.note.duration = 60000;
	}
	for (int sent = 0; sent < kPendingOffs; sent += 256)
		if (write(e->fd, notes.data(), notes.size() * kEv) != ssize_t(notes.size() * kEv))
			return false;
	return true;
}

// One round: a pair A -> B is sampled back to back, first with kClosers
// clients holding their pending note-offs idle, then while they all close
// at once (until the daemon no longer knows any of them).  The samples
// whose write fell in each window go to `idle` and `closing`.
bool
closes_round(std::vector<int64_t> *idle, std::vector<int64_t> *closing)
{
	endpoint a, b, watch;
	std::vector<endpoint> group(kClosers);
	bool ok = open_endpoint(kHarrowd, &a) && open_endpoint(kHarrowd, &b) && connect_endpoints(kHarrowd, a, b) &&
	          open_endpoint(kHarrowd, &watch);
	for (endpoint &e : group)
		ok = ok && open_with_pending_offs(&e);
	if (ok) {
		snd_seq_event ev = bench_event(kHarrowd, a, b);
		stamper st(b.fd);
		std::vector<std::pair<int64_t, int64_t>> samples;  // write time, one-way
		std::atomic<bool> stop{false};
		std::thread sampler([&] {
			while (!stop) {
				pause_us(20);
				int before = st.count.load();
				int64_t t0 = now_ns();
				if (write(a.fd, &ev, kEv) != kEv || !st.await(before + 1))
					break;
				samples.push_back({t0, st.stamp.load() - t0});
			}
		});
		pause_us(2000);  // the sampler under way
		const int64_t idle0 = now_ns();
		pause_us(5000);
		const int64_t idle1 = now_ns(), closing0 = idle1;
		std::vector<int> numbers;
		for (endpoint &e : group) {
			numbers.push_back(e.number);
			close_endpoint(&e);
		}
		// The close reaches the daemon after close() returns.  A number
		// found gone stays gone (nobody opens meanwhile): the watch asks
		// for one number at a time until it is gone, so that it adds
		// little load of its own to the window it measures.
		for (int64_t end = now_ns() + 5000000000; !numbers.empty() && now_ns() < end;) {
			snd_seq_client_info ci;
			memset(&ci, 0, sizeof ci);
			ci.client = numbers.back();
			if (ioctl(watch.fd, SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, &ci) != 0)
				numbers.pop_back();
			else
				pause_us(100);
		}
		const int64_t closing1 = now_ns();
		stop = true;
		sampler.join();
		finish_stamper(st, a.fd, &ev);
		for (auto [t0, d] : samples) {
			if (t0 >= idle0 && t0 < idle1)
				idle->push_back(d);
			else if (t0 >= closing0 && t0 < closing1)
				closing->push_back(d);
		}
	}
	for (endpoint &e : group)
		close_endpoint(&e);
	close_endpoint(&watch);
	close_endpoint(&a);
	close_endpoint(&b);
	return ok;
}

// ---- memory ---------------------------------------------------------------

long vm_kb(pid_t pid, const char *field);

// A daemon of its own with every client number held: 191 clients, each
// with a full input ring (1024 echoes) and a full pool (1024 events far
// ahead on the first client's queue).  Its VmRSS before the first open and
// its VmHWM with them all.
bool
memory_with_full_clients(long *idle_kb, long *full_kb, std::string *why)
{
	constexpr int kClients = 191;
	hrw_proc d;
	if (!hrw_daemon_start(&d, {"-s", "snd/seqmem"}, "snd/seqmem")) {
		*why = "second daemon did not start: " + d.err;
		return false;
	}
	*idle_kb = vm_kb(d.pid, "VmRSS");
	const target t = {"harrowd", "/dev/snd/seqmem", true};
	std::vector<endpoint> eps(kClients);
	int full = 0, queue = -1;
	for (endpoint &e : eps) {
		if (!open_endpoint(t, &e))
			break;
		fcntl(e.fd, F_SETFL, fcntl(e.fd, F_GETFL) | O_NONBLOCK);
		if (queue < 0) {
			snd_seq_queue_info qi;
			memset(&qi, 0, sizeof qi);
			if (ioctl(e.fd, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &qi) != 0)
				break;
			queue = qi.queue;
		}
		std::vector<snd_seq_event> echoes(1024, bench_event(t, e, e));
		std::vector<snd_seq_event> later(1024, bench_event(t, e, e));
		for (snd_seq_event &ev : echoes) {
			ev.type = SNDRV_SEQ_EVENT_ECHO;
			ev.dest = ev.source;
		}
		for (snd_seq_event &ev : later) {
			ev.queue = (unsigned char)queue;
			ev.flags = SNDRV_SEQ_TIME_STAMP_TICK | SNDRV_SEQ_TIME_MODE_ABS;
			ev.time.tick = 1u << 30;
		}
		if (write(e.fd, echoes.data(), echoes.size() * kEv) == ssize_t(echoes.size() * kEv) &&
		    write(e.fd, later.data(), later.size() * kEv) == ssize_t(later.size() * kEv))
			full++;
	}
	*full_kb = vm_kb(d.pid, "VmHWM");
	for (endpoint &e : eps)
		close_endpoint(&e);
	hrw_proc_stop(&d, SIGTERM);
	if (full != kClients)
		*why = "only " + std::to_string(full) + " clients filled";
	return true;
}

// A 20 000-byte SysEx for direct delivery to the subscribers, or far ahead
// on `queue`, as a client writes it: the record, then the data.
std::vector<uint8_t>
sysex_record(const endpoint &from, size_t len, int queue)
{
	snd_seq_event ev = bench_event(kHarrowd, from, from);
	ev.type = SNDRV_SEQ_EVENT_SYSEX;
	ev.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	ev.data.ext.len = (unsigned)len;
	if (queue >= 0) {
		ev.queue = (unsigned char)queue;
		ev.flags |= SNDRV_SEQ_TIME_STAMP_TICK | SNDRV_SEQ_TIME_MODE_ABS;
		ev.time.tick = 1u << 30;
	}
	std::vector<uint8_t> out(kEv + len);
	memcpy(out.data(), &ev, kEv);
	for (size_t i = 0; i < len; i++)
		out[kEv + i] = i == 0 ? 0xf0 : i + 1 == len ? 0xf7 : uint8_t(i % 127);
	return out;
}

// The whole SysEx events of `len` bytes in what a read returned, their
// data as sent.
int
count_sysex(const uint8_t *buf, ssize_t n, size_t len)
{
	int got = 0;
	for (ssize_t at = 0; at + kEv <= n;) {
		const snd_seq_event *ev = reinterpret_cast<const snd_seq_event *>(buf + at);
		at += kEv;
		if ((ev->flags & SNDRV_SEQ_EVENT_LENGTH_MASK) != SNDRV_SEQ_EVENT_LENGTH_VARIABLE)
			continue;
		const size_t data = ev->data.ext.len;
		if (ev->type == SNDRV_SEQ_EVENT_SYSEX && data == len && at + ssize_t(data) <= n && buf[at] == 0xf0 &&
		    buf[at + data - 1] == 0xf7 && buf[at + data / 2] == (data / 2) % 127)
			got++;
		at += ssize_t((data + kEv - 1) / kEv * kEv);
	}
	return got;
}

struct sysex_flood {
	long hwm_kb = -1;
	int64_t sent = 0, read = 0, lost = 0, left = 0;
	int queued = 0;  // SysEx events filed on the queue
};

// A daemon of its own with 191 clients in a ring, each port subscribed to
// the next: every client writes 20 000-byte SysEx to the next, 40 rounds
// of one each, while each reads only every fourth round (one event a read,
// a buffer of 32 KB), so most find the ring full, lost and counted in the
// writer's event_lost.  Then each fills its output pool with SysEx far
// ahead on a queue.  Its VmHWM with all that.
bool
memory_with_sysex_flood(sysex_flood *f, std::string *why)
{
	constexpr int kClients = 191, kRoundsOfSysex = 40;
	constexpr size_t kLen = 20000;
	hrw_proc d;
	if (!hrw_daemon_start(&d, {"-s", "snd/seqsx"}, "snd/seqsx")) {
		*why = "third daemon did not start: " + d.err;
		return false;
	}
	const target t = {"harrowd", "/dev/snd/seqsx", true};
	std::vector<endpoint> eps(kClients);
	int open = 0, queue = -1;
	for (endpoint &e : eps) {
		if (!open_endpoint(t, &e))
			break;
		fcntl(e.fd, F_SETFL, fcntl(e.fd, F_GETFL) | O_NONBLOCK);
		open++;
	}
	for (int i = 0; i < open; i++)
		if (!connect_endpoints(t, eps[i], eps[(i + 1) % open]))
			*why = "a subscription failed";
	std::vector<uint8_t> in(32768);
	// A read after losses fails once with ENOSPC; the reader reads again,
	// as libasound's callers do.
	auto take = [&](const endpoint &e) {
		ssize_t n = read(e.fd, in.data(), in.size());
		if (n < 0 && errno == ENOSPC)
			n = read(e.fd, in.data(), in.size());
		return n > 0 ? count_sysex(in.data(), n, kLen) : 0;
	};
	for (int r = 0; r < kRoundsOfSysex; r++) {
		for (int i = 0; i < open; i++) {
			const std::vector<uint8_t> msg = sysex_record(eps[i], kLen, -1);
			if (write(eps[i].fd, msg.data(), msg.size()) == ssize_t(msg.size()))
				f->sent++;
		}
		if (r % 4 == 3)
			for (int i = 0; i < open; i++)
				f->read += take(eps[i]);
	}
	for (int i = 0; i < open; i++) {
		snd_seq_client_info ci;
		memset(&ci, 0, sizeof ci);
		ci.client = eps[i].number;
		if (ioctl(eps[i].fd, SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, &ci) == 0)
			f->lost += ci.event_lost;
		for (int k; (k = take(eps[i])) > 0;)
			f->left += k;
	}
	for (int i = 0; i < open; i++) {
		if (queue < 0) {
			snd_seq_queue_info qi;
			memset(&qi, 0, sizeof qi);
			if (ioctl(eps[i].fd, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &qi) != 0)
				break;
			queue = qi.queue;
		}
		// One of 716 cells, then ones of 12 until the pool is full.
		for (size_t len : {kLen, size_t(300)})
			for (std::vector<uint8_t> msg = sysex_record(eps[i], len, queue);
			     write(eps[i].fd, msg.data(), msg.size()) == ssize_t(msg.size());)
				f->queued++;
	}
	f->hwm_kb = vm_kb(d.pid, "VmHWM");
	for (endpoint &e : eps)
		close_endpoint(&e);
	hrw_proc_stop(&d, SIGTERM);
	if (open != kClients)
		*why = "only " + std::to_string(open) + " clients opened";
	return true;
}

void row(const char *what, const char *unit, double mine, double floor, const char *note = "");

// The memory line: the daemon's VmRSS idle and its VmHWM with 191 full
// clients, which it returns (-1 when it could not be measured).
long
print_memory(void)
{
	long idle_kb = -1, full_kb = -1;
	std::string why;
	memory_with_full_clients(&idle_kb, &full_kb, &why);
	printf("memory of a daemon of its own: VmRSS idle %.1f MB; VmHWM with 191 clients, full rings and pools: "
	       "%.1f MB%s%s\n",
	       double(idle_kb) / 1024, double(full_kb) / 1024, why.empty() ? "" : "  ", why.c_str());
	return full_kb;
}

// The SysEx flood's figures beside `full_kb`, the VmHWM with full rings and
// pools of plain events.
void
print_sysex_flood(long full_kb)
{
	std::string why;
	sysex_flood sx;
	memory_with_sysex_flood(&sx, &why);
	printf("SysEx faster than it is read: 191 clients in a ring, 20 000 bytes each, a read every 4th round\n");
	printf("  sent %lld = read %lld + left %lld + lost %lld (counted in the senders' event_lost)%s\n",
	       (long long)sx.sent, (long long)sx.read, (long long)sx.left, (long long)sx.lost,
	       sx.sent == sx.read + sx.left + sx.lost ? "" : "  MISMATCH");
	printf("  then %d SysEx far ahead on a queue, every pool full\n", sx.queued);
	printf("  %-34s %10s %10s %7s\n", "", "SysEx", "plain", "ratio");
	row("VmHWM, beside full rings and pools", "MB", double(sx.hwm_kb) / 1024, double(full_kb) / 1024,
	    why.empty() ? "" : ("  " + why).c_str());
}

// CPU time the process has used, user and system, in microseconds: the
// run time the scheduler counts for each of its threads, to the
// nanosecond (the clock ticks of /proc/PID/stat are 10 ms).
double
cpu_us(pid_t pid)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	double ns = 0;
	while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
		if (e->d_name[0] == '.')
			continue;
		std::string path = dir + "/" + e->d_name + "/schedstat";
		FILE *f = fopen(path.c_str(), "re");
		unsigned long long run = 0;
		if (f != nullptr && fscanf(f, "%llu", &run) == 1)
			ns += double(run);
		if (f != nullptr)
			fclose(f);
	}
	if (d != nullptr)
		closedir(d);
	return ns / 1000;
}

// ---- periods --------------------------------------------------------------

constexpr int kPeriods = 3000;  // per round: 3 s at 1 ms
constexpr int64_t kPeriodNs = 1000000;

// The timer node's high-resolution timer at 1 ms, in the plain read format.
bool
start_timer(int fd)
{
	snd_timer_select sel;
	memset(&sel, 0, sizeof sel);
	sel.id = {SNDRV_TIMER_CLASS_GLOBAL, SNDRV_TIMER_SCLASS_NONE, -1, SNDRV_TIMER_GLOBAL_HRTIMER, 0};
	snd_timer_params p;
	memset(&p, 0, sizeof p);
	p.flags = SNDRV_TIMER_PSFLG_AUTO;
	p.ticks = kPeriodNs;
	return ioctl(fd, SNDRV_TIMER_IOCTL_SELECT, &sel) == 0 && ioctl(fd, SNDRV_TIMER_IOCTL_PARAMS, &p) == 0 &&
	       ioctl(fd, SNDRV_TIMER_IOCTL_START) == 0;
}

// |interval - 1 ms| between consecutive returns of a waiting reader's read.
// On the daemon the reader reads the timer node; on the floor it reads its
// endpoint, to which a writer files a record due every millisecond a little
// ahead, so that the floor's timed wait answers the parked read each period.
std::vector<int64_t>
period_jitter(const target &t, int samples)
{
	std::vector<int64_t> out;
	endpoint e;
	int fd = -1;
	std::atomic<bool> stop{false};
	std::thread writer;
	if (t.seq) {
		fd = open(kTimer, O_RDONLY | O_CLOEXEC);
		if (fd >= 0 && !start_timer(fd)) {
			close(fd);
			fd = -1;
		}
	} else if (open_endpoint(t, &e)) {
		fd = e.fd;
		writer = std::thread([&] {
			int64_t first = now_ns() + 20000000;
			for (int64_t i = 0; !stop; i++) {
				int64_t due = first + i * kPeriodNs;
				while (!stop && due - now_ns() > 20000000)
					pause_us(5000);
				snd_seq_event ev = bench_event(t, e, e);
				ev.queue = 0;
				ev.time.time.tv_sec = (unsigned)(due / 1000000000);
				ev.time.time.tv_nsec = (unsigned)(due % 1000000000);
				if (write(e.fd, &ev, kEv) != kEv)
					break;
			}
		});
	}
	uint8_t buf[16384];
	for (int64_t last = -1; fd >= 0 && (int)out.size() < samples;) {
		ssize_t n = read(fd, buf, t.seq ? 8 : kEv);
		int64_t at = now_ns();
		if (n <= 0)
			break;
		if (last >= 0)
			out.push_back(std::abs(at - last - kPeriodNs));
		last = at;
	}
	stop = true;
	if (writer.joinable())
		writer.join();
	if (t.seq && fd >= 0)
		close(fd);
	close_endpoint(&e);
	return out;
}

// Period jitter over `rounds` rounds, each with `busy` busy clients on the
// node measured.
spread
period_spread(const target &t, int busy, int rounds)
{
	std::vector<int64_t> all;
	for (int r = 0; r < rounds; r++) {
		busy_clients load(t, busy);
		std::vector<int64_t> s = period_jitter(t, kPeriods);
		all.insert(all.end(), s.begin(), s.end());
	}
	return summarise(std::move(all));
}

// ---- the run --------------------------------------------------------------

bool
start_floor(hrw_proc *p, const char *path, const char *device, const char *prio = nullptr)
{
	std::vector<std::string> argv = {HRW_FLOOR, path, device};
	if (prio != nullptr)
		argv.push_back(prio);
	if (!hrw_spawn(p, argv))
		return false;
	for (int64_t end = hrw_now_ms() + 5000; hrw_now_ms() < end; pause_us(10000)) {
		struct statfs sf;
		if (statfs(path, &sf) == 0 && sf.f_type == kFuseMagic)
			return true;
		if (hrw_proc_ended(p))
			break;
	}
	return false;
}

// The number of the client named `name` on the node at `path`, waiting for
// it (a device's client comes with the first scan pass); -1 when none came.
int
wait_device_client(const char *path, const char *name)
{
	for (int64_t end = hrw_now_ms() + 5000; hrw_now_ms() < end; pause_us(20000)) {
		int fd = open(path, O_RDWR | O_CLOEXEC);
		if (fd < 0)
			continue;
		snd_seq_client_info ci;
		memset(&ci, 0, sizeof ci);
		ci.client = -1;
		int found = -1;
		while (found < 0 && ioctl(fd, SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT, &ci) == 0)
			if (strcmp(ci.name, name) == 0)
				found = ci.client;
		close(fd);
		if (found >= 0)
			return found;
	}
	return -1;
}

// A busy loop on every core, at normal priority, while it lives.
struct spinners {
	std::atomic<bool> stop{false};
	std::vector<std::thread> threads;

	spinners()
	{
		for (long i = 0; i < sysconf(_SC_NPROCESSORS_ONLN); i++)
			threads.emplace_back([this] {
				while (!stop.load(std::memory_order_relaxed)) {
				}
			});
	}

	~spinners()
	{
		stop = true;
		for (std::thread &t : threads)
			t.join();
	}
};

// The calling thread (and the threads it starts) at real-time priority, or
// back to normal; false when refused.
bool
realtime(bool on)
{
	struct sched_param sp = {};
	sp.sched_priority = on ? kRtPrio : 0;
	return pthread_setschedparam(pthread_self(), on ? SCHED_FIFO : SCHED_OTHER, &sp) == 0;
}

long
vm_kb(pid_t pid, const char *field)
{
	std::string path = "/proc/" + std::to_string(pid) + "/status";
	FILE *f = fopen(path.c_str(), "re");
	char line[256];
	long kb = -1;
	const size_t len = strlen(field);
	while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
		if (strncmp(line, field, len) == 0 && line[len] == ':') {
			kb = atol(line + len + 1);
			break;
		}
	if (f != nullptr)
		fclose(f);
	return kb;
}

void
row(const char *what, const char *unit, double mine, double floor, const char *note)
{
	printf("  %-34s %10.1f %10.1f %7.2f   %s%s\n", what, mine, floor, floor > 0 ? mine / floor : 0.0, unit, note);
}

// ---- a slow device --------------------------------------------------------

constexpr size_t kDumpBytes = 20000;
constexpr int kDumpNotes = 200;
constexpr int64_t kMidiBytesPerSec = 3125;

struct slow_device_run {
	std::vector<int64_t> idle, busy;  // A -> B one-way, around and during the dump
	size_t want = 0, got = 0;         // bytes for the device, and those it took
	bool whole = false;               // all of them, in order
	double seconds = 0;               // from the dump's write to its last byte taken
	int lost = -1;                    // the writer's event_lost
};

// One client writes the dump and then the notes to the device (blocking
// writes, as a librarian program does) while the device's far side takes
// bytes no faster than MIDI carries them; meanwhile two other clients
// exchange events one by one.
slow_device_run
slow_device(const rig &r)
{
	slow_device_run out;
	endpoint w;
	if (!open_endpoint(r.t, &w) || !feed_device(r, w)) {
		close_endpoint(&w);
		return out;
	}
	drain_master(r.master);
	const std::vector<uint8_t> dump = hrw_test_sysex(kDumpBytes);
	std::vector<uint8_t> want = dump;
	snd_seq_event sysex = device_note(r, w, 0);
	sysex.type = SNDRV_SEQ_EVENT_SYSEX;
	sysex.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	sysex.data.ext.len = kDumpBytes;
	std::vector<snd_seq_event> notes;
	for (int i = 0; i < kDumpNotes; i++) {
		notes.push_back(device_note(r, w, i % 16));
		notes.back().data.note.note = (unsigned char)(i % 128);
		want.insert(want.end(), {uint8_t(0x90 | (i % 16)), uint8_t(i % 128), 100});
	}
	out.want = want.size();
	// The idle figure half before the dump and half after, so that a
	// change in the machine's load shows in both.
	out.idle = one_way_node(r.t, 1500);

	std::vector<uint8_t> got;
	got.reserve(want.size());
	std::atomic<bool> done{false};
	const int64_t t0 = now_ns();
	std::thread device([&] {
		for (int64_t end = t0 + 60000000000; got.size() < want.size() && now_ns() < end;) {
			const int64_t room = (now_ns() - t0) * kMidiBytesPerSec / 1000000000 - int64_t(got.size());
			pollfd p = {r.master, POLLIN, 0};
			if (room <= 0 || poll(&p, 1, 10) != 1) {
				pause_us(1000);
				continue;
			}
			uint8_t buf[512];
			ssize_t n = read(r.master, buf, size_t(std::min<int64_t>(room, sizeof buf)));
			if (n > 0)
				got.insert(got.end(), buf, buf + n);
		}
		done = true;
	});
	std::thread writer([&] {
		struct iovec iov[2] = {{&sysex, kEv}, {const_cast<uint8_t *>(dump.data()), dump.size()}};
		if (writev(w.fd, iov, 2) != ssize_t(kEv + dump.size()))
			return;
		for (const snd_seq_event &ev : notes)
			if (write(w.fd, &ev, kEv) != kEv)
				return;
	});
	while (!done) {
		std::vector<int64_t> s = one_way_node(r.t, 200);
		out.busy.insert(out.busy.end(), s.begin(), s.end());
	}
	out.seconds = double(now_ns() - t0) / 1e9;
	writer.join();
	device.join();
	std::vector<int64_t> after = one_way_node(r.t, 1500);
	out.idle.insert(out.idle.end(), after.begin(), after.end());
	out.got = got.size();
	out.whole = got == want;
	snd_seq_client_info ci;
	memset(&ci, 0, sizeof ci);
	ci.client = w.number;
	if (ioctl(w.fd, SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, &ci) == 0)
		out.lost = ci.event_lost;
	close_endpoint(&w);
	return out;
}

void
print_slow_device(const slow_device_run &s, const std::vector<int64_t> &floor)
{
	spread idle = summarise(s.idle), busy = summarise(s.busy), f = summarise(floor);
	printf("a slow device: a %zu-byte SysEx and %d notes at %lld bytes/s, and A -> B one-way meanwhile\n",
	       kDumpBytes, kDumpNotes, (long long)kMidiBytesPerSec);
	printf("  %-34s %10s %10s %7s\n", "", "meanwhile", "idle", "ratio");
	row("A -> B p50", "us", busy.p50, idle.p50);
	row("A -> B p99", "us", busy.p99, idle.p99);
	printf("  %-34s %10.1f %10.1f   us (%zu / %zu / %zu samples)\n", "floor A -> B p50/p99", f.p50, f.p99,
	       s.busy.size(), s.idle.size(), floor.size());
	printf("  device took %zu of %zu bytes in %.1f s, %s; writer lost %d\n", s.got, s.want, s.seconds,
	       s.whole ? "whole and in order" : "NOT whole and in order", s.lost);
}

// `threads` threads open `t`, ask CLIENT_ID and close, for `ms`: the cycle
// times, and the server's CPU per cycle in *cpu_per_cycle (us).  An open
// that fails (the numbers of closed clients not yet given back) is tried
// again and counts in the cycle it belongs to.
std::vector<int64_t>
open_close_cycles(const target &t, pid_t server, int threads, int ms, double *cpu_per_cycle)
{
	std::vector<std::vector<int64_t>> each(threads);
	std::atomic<bool> stop{false};
	const double c0 = cpu_us(server);
	std::vector<std::thread> th;
	for (int i = 0; i < threads; i++)
		th.emplace_back([&, i] {
			while (!stop) {
				int64_t t0 = now_ns();
				int fd = open(t.path, O_RDWR | O_CLOEXEC);
				if (fd < 0)
					continue;
				int number = -1;
				(void)ioctl(fd, SNDRV_SEQ_IOCTL_CLIENT_ID, &number);
				close(fd);
				each[i].push_back(now_ns() - t0);
			}
		});
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
	stop = true;
	for (std::thread &x : th)
		x.join();
	// The last releases reach the server after close() returned.
	pause_us(20000);
	std::vector<int64_t> all;
	for (const std::vector<int64_t> &v : each)
		all.insert(all.end(), v.begin(), v.end());
	*cpu_per_cycle = all.empty() ? 0 : (cpu_us(server) - c0) / double(all.size());
	return all;
}

void
print_open_close(pid_t daemon, pid_t floor)
{
	printf("open, CLIENT_ID and close, over and over\n");
	printf("  %-34s %10s %10s %7s\n", "", "harrowd", "floor", "ratio");
	for (int threads : {1, 25}) {
		std::vector<int64_t> h, f;
		std::vector<double> hc, fc;
		for (int r = 0; r < kRounds; r++) {
			double c;
			std::vector<int64_t> s = open_close_cycles(kHarrowd, daemon, threads, 1000, &c);
			h.insert(h.end(), s.begin(), s.end());
			hc.push_back(c);
			s = open_close_cycles(kFloorT, floor, threads, 1000, &c);
			f.insert(f.end(), s.begin(), s.end());
			fc.push_back(c);
		}
		spread a = summarise(h), b = summarise(f);
		char what[64];
		snprintf(what, sizeof what, "%d at once, cycle p50", threads);
		row(what, "us", a.p50, b.p50);
		snprintf(what, sizeof what, "%d at once, cycle p99", threads);
		row(what, "us", a.p99, b.p99);
		snprintf(what, sizeof what, "%d at once, server CPU a cycle", threads);
		row(what, "us", median(hc), median(fc));
		printf("  (%zu / %zu cycles)\n", h.size(), f.size());
	}
}

// Rounds of closes_round until each window has 2,000 samples.
void
print_closes(void)
{
	std::vector<int64_t> idle, closing;
	for (int r = 0; r < 200 && (closing.size() < 2000 || idle.size() < 2000); r++)
		if (!closes_round(&idle, &closing))
			break;
	spread i = summarise(idle), c = summarise(closing);
	printf("another pair's one-way while %d clients with %d pending note-offs each close (%zu / %zu samples)\n",
	       kClosers, kPendingOffs, closing.size(), idle.size());
	printf("  %-34s %10s %10s %7s\n", "", "closing", "idle", "ratio");
	row("p50", "us", c.p50, i.p50);
	row("p99", "us", c.p99, i.p99);
}

}  // namespace

int
main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_usr1;
	sigaction(SIGUSR1, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);

	std::string why;
	if (!hrw_sandbox_enter(&why)) {
		fprintf(stderr, "harrowd_bench: %s\n", why.c_str());
		return 1;
	}
	// A fake MIDI device for each node: the daemon's, the floor's, and the
	// same again for the real-time pair.
	const char *dev_paths[] = {"/dev/umidi0.0", "/dev/floormidi0", "/dev/umidi1.0", "/dev/floormidi1"};
	hrw_fake_midi devs[4];
	for (int k = 0; k < 4; k++)
		if (!hrw_fake_midi_plug(&devs[k], dev_paths[k])) {
			fprintf(stderr, "harrowd_bench: cannot make %s\n", dev_paths[k]);
			return 1;
		}
	hrw_proc daemon, floor, daemon_rt, floor_rt;
	const std::string prio = std::to_string(kRtPrio);
	if (!hrw_daemon_start(&daemon, {"-d", dev_paths[0]}) ||
	    !hrw_daemon_start(&daemon_rt, {"-s", "snd/seqrt", "-i", prio, "-d", dev_paths[2]}, "snd/seqrt")) {
		fprintf(stderr, "harrowd_bench: a daemon did not start: %s%s\n", daemon.err.c_str(),
		        daemon_rt.err.c_str());
		return 1;
	}
	if (!start_floor(&floor, kFloor, dev_paths[1]) ||
	    !start_floor(&floor_rt, "/dev/floorrt", dev_paths[3], prio.c_str())) {
		fprintf(stderr, "harrowd_bench: the floor did not start: %s%s\n", floor.err.c_str(),
		        floor_rt.err.c_str());
		return 1;
	}
	rig dh = {kHarrowd, devs[0].master, wait_device_client(kSeq, "umidi0.0")};
	rig df = {kFloorT, devs[1].master, 0};
	rig rh = {
		{"harrowd", "/dev/snd/seqrt", true}, devs[2].master, wait_device_client("/dev/snd/seqrt", "umidi1.0")};
	rig rf = {{"floor", "/dev/floorrt", false}, devs[3].master, 0};
	if (dh.device < 0 || rh.device < 0) {
		fprintf(stderr, "harrowd_bench: a daemon made no client for its device\n");
		return 1;
	}
	// harrowd_bench periods SECONDS [BUSY]: the timer node's period jitter
	// beside the floor's, round after round.
	if ((argc == 3 || argc == 4) && strcmp(argv[1], "periods") == 0) {
		const int busy = argc == 4 ? atoi(argv[3]) : 0;
		for (int64_t end = hrw_now_ms() + atoi(argv[2]) * 1000; hrw_now_ms() < end;) {
			spread h = period_spread(kHarrowd, busy, 1), f = period_spread(kFloorT, busy, 1);
			printf("periods p50/p99: harrowd %.1f / %.1f us, floor %.1f / %.1f us\n", h.p50, h.p99, f.p50,
			       f.p99);
		}
		return 0;
	}
	// harrowd_bench closes, harrowd_bench open-close: that figure alone.
	if (argc == 2 && strcmp(argv[1], "closes") == 0) {
		print_closes();
		return 0;
	}
	if (argc == 2 && strcmp(argv[1], "open-close") == 0) {
		print_open_close(daemon.pid, floor.pid);
		return 0;
	}
	// harrowd_bench memory: the memory figures of full clients alone;
	// harrowd_bench sysex: those and the SysEx flood's.
	if (argc == 2 && strcmp(argv[1], "memory") == 0) {
		print_memory();
		return 0;
	}
	if (argc == 2 && strcmp(argv[1], "sysex") == 0) {
		print_sysex_flood(print_memory());
		return 0;
	}
	// harrowd_bench LAYOUT PER_WRITE SECONDS: that throughput alone, over
	// and over, for a profile of the daemon.
	if (argc == 4 && strcmp(argv[1], "lateness") != 0) {
		for (int64_t end = hrw_now_ms() + atoi(argv[3]) * 1000; hrw_now_ms() < end;) {
			for (const layout &l : layouts()) {
				if (strcmp(l.name, argv[1]) != 0)
					continue;
				double c0 = cpu_us(daemon.pid);
				double h = throughput(kHarrowd, l, atoi(argv[2]));
				double c1 = cpu_us(daemon.pid), f0 = cpu_us(floor.pid);
				double f = throughput(kFloorT, l, atoi(argv[2]));
				double f1 = cpu_us(floor.pid);
				printf("%s %s: harrowd %.1f k/s, floor %.1f k/s; server CPU %.0f / %.0f ms\n", argv[1],
				       argv[2], h / 1000, f / 1000, (c1 - c0) / 1000, (f1 - f0) / 1000);
			}
		}
		return 0;
	}
	// harrowd_bench one-way SECONDS, harrowd_bench device SECONDS,
	// harrowd_bench lateness SECONDS [BUSY | rt]: the one-way figures, the
	// device paths, or lateness at a program and at the device (with BUSY
	// busy clients, or at real-time priority with every core busy), each
	// beside its floor, alone, round after round.
	const bool one_way = argc == 3 && strcmp(argv[1], "one-way") == 0;
	const bool device = argc == 3 && strcmp(argv[1], "device") == 0;
	// harrowd_bench slow-device: that figure alone.
	if (argc == 2 && strcmp(argv[1], "slow-device") == 0) {
		print_slow_device(slow_device(dh), one_way_node(kFloorT, 3000));
		return 0;
	}
	if (one_way || device || ((argc == 3 || argc == 4) && strcmp(argv[1], "lateness") == 0)) {
		const bool rt = argc == 4 && strcmp(argv[3], "rt") == 0;
		const int busy = argc == 4 && !rt ? atoi(argv[3]) : 0;
		std::unique_ptr<spinners> spin;
		if (rt) {
			spin = std::make_unique<spinners>();
			if (!realtime(true))
				printf("(the bench could not take real-time priority)\n");
		}
		const rig &dh_ = rt ? rh : dh;
		const rig &df_ = rt ? rf : df;
		const pid_t hp = rt ? daemon_rt.pid : daemon.pid, fp = rt ? floor_rt.pid : floor.pid;
		// Each side's samples with the CPU its server spent on them, per
		// sample (busy clients' work included when there are any).
		struct measured {
			std::vector<int64_t> ns;
			double cpu_us;
		};
		auto measure = [&](pid_t server, const target &t, auto fn) {
			busy_clients load(t, busy);
			double c0 = cpu_us(server);
			std::vector<int64_t> ns = fn();
			double c = cpu_us(server) - c0;
			return measured{ns, ns.empty() ? 0 : c / double(ns.size())};
		};
		auto show = [](const char *what, const measured &h, const measured &f) {
			spread a = summarise(h.ns), b = summarise(f.ns);
			printf("%s p50/p99: harrowd %.1f / %.1f us, floor %.1f / %.1f us; server CPU %.1f / %.1f us each\n",
			       what, a.p50, a.p99, b.p50, b.p99, h.cpu_us, f.cpu_us);
		};
		for (int64_t end = hrw_now_ms() + atoi(argv[2]) * 1000; hrw_now_ms() < end;) {
			if (one_way)
				show("one-way", measure(hp, kHarrowd, [&] { return one_way_node(kHarrowd, 2000); }),
				     measure(fp, kFloorT, [&] { return one_way_node(kFloorT, 2000); }));
			if (device) {
				show("device to program",
				     measure(hp, dh.t, [&] { return device_to_program(dh, 2000); }),
				     measure(fp, df.t, [&] { return device_to_program(df, 2000); }));
				show("program to device",
				     measure(hp, dh.t, [&] { return program_to_device(dh, 2000); }),
				     measure(fp, df.t, [&] { return program_to_device(df, 2000); }));
			}
			if (one_way || device)
				continue;
			for (bool to_device : {false, true})
				show(to_device ? "lateness at the device" : "lateness at a program",
				     measure(hp, dh_.t, [&] { return scheduled_lateness(dh_, to_device, kLateNotes); }),
				     measure(fp, df_.t,
				             [&] { return scheduled_lateness(df_, to_device, kLateNotes); }));
		}
		return 0;
	}
	printf("harrowd_bench: %ld cores, %d interleaved rounds per figure\n\n", sysconf(_SC_NPROCESSORS_ONLN),
	       kRounds);

	// One-way and signal: samples of each round pooled.
	std::vector<int64_t> ow_h, ow_f, ow_p, sig_h, sig_f;
	for (int r = 0; r < kRounds; r++) {
		auto add = [](std::vector<int64_t> &to, std::vector<int64_t> s) {
			to.insert(to.end(), s.begin(), s.end());
		};
		add(ow_h, one_way_node(kHarrowd, 5000));
		add(ow_f, one_way_node(kFloorT, 5000));
		add(ow_p, one_way_pipe(5000));
		add(sig_h, signal_samples(kHarrowd, 100));
		add(sig_f, signal_samples(kFloorT, 100));
	}
	spread h = summarise(ow_h), f = summarise(ow_f), p = summarise(ow_p);
	printf("one event A -> B, one-way (%zu / %zu / %zu samples)\n", ow_h.size(), ow_f.size(), ow_p.size());
	printf("  %-34s %10s %10s %7s\n", "", "harrowd", "floor", "ratio");
	row("p50", "us", h.p50, f.p50);
	row("p99", "us", h.p99, f.p99);
	printf("  %-34s %10.1f %10.1f\n", "pipe between two threads p50/p99", p.p50, p.p99);
	spread sh = summarise(sig_h), sf = summarise(sig_f);
	printf("signal to a reader waiting in read, to its EINTR (%zu / %zu samples)\n", sig_h.size(), sig_f.size());
	row("p50", "us", sh.p50, sf.p50);
	row("p99", "us", sh.p99, sf.p99);
	printf("\n");

	printf("throughput, events/s (median of %d rounds)\n", kRounds);
	printf("  %-34s %10s %10s %7s\n", "", "harrowd", "floor", "ratio");
	for (const layout &l : layouts()) {
		for (int per_write : {1, 64, 256}) {
			std::vector<double> hv, fv;
			for (int r = 0; r < kRounds; r++) {
				hv.push_back(throughput(kHarrowd, l, per_write));
				fv.push_back(throughput(kFloorT, l, per_write));
			}
			char what[64];
			snprintf(what, sizeof what, "%s, %d per write", l.name, per_write);
			row(what, "k/s", median(hv) / 1000, median(fv) / 1000);
		}
	}
	printf("\n");

	printf("a MIDI device, one note one-way (%d x 2000 samples)\n", kRounds);
	printf("  %-34s %10s %10s %7s\n", "", "harrowd", "floor", "ratio");
	{
		std::vector<int64_t> in_h, in_f, out_h, out_f;
		for (int r = 0; r < kRounds; r++) {
			auto add = [](std::vector<int64_t> &to, std::vector<int64_t> s) {
				to.insert(to.end(), s.begin(), s.end());
			};
			add(in_h, device_to_program(dh, 2000));
			add(in_f, device_to_program(df, 2000));
			add(out_h, program_to_device(dh, 2000));
			add(out_f, program_to_device(df, 2000));
		}
		spread a = summarise(in_h), b = summarise(in_f), c = summarise(out_h), d = summarise(out_f);
		row("device to program p50", "us", a.p50, b.p50);
		row("device to program p99", "us", a.p99, b.p99);
		row("program to device p50", "us", c.p50, d.p50);
		row("program to device p99", "us", c.p99, d.p99);
		if (in_h.size() + in_f.size() + out_h.size() + out_f.size() != size_t(kRounds) * 8000)
			printf("  (%zu / %zu / %zu / %zu samples)\n", in_h.size(), in_f.size(), out_h.size(),
			       out_f.size());
	}
	printf("\n");

	print_slow_device(slow_device(dh), one_way_node(kFloorT, 3000));
	printf("\n");

	printf("lateness of scheduled events, due to read (%d notes %ld us apart, %d rounds)\n", kLateNotes,
	       kLateSpacingUs, kRounds);
	printf("  %-34s %10s %10s %7s\n", "", "harrowd", "floor", "ratio");
	// Idle, with 28 busy clients on the node measured, and at real-time
	// priority (the daemon's -i, the floor's and the bench's own threads
	// alike) while a busy loop runs on every core.
	enum { idle, busy, loaded };
	spread device_idle;
	for (int mode : {idle, busy, loaded}) {
		std::unique_ptr<spinners> spin;
		bool rt = true;
		if (mode == loaded) {
			spin = std::make_unique<spinners>();
			rt = realtime(true);
		}
		const rig &h = mode == loaded ? rh : dh;
		const rig &f = mode == loaded ? rf : df;
		for (bool to_device : {false, true}) {
			std::vector<int64_t> lh, lf;
			for (int r = 0; r < kRounds; r++) {
				std::vector<int64_t> s;
				{
					busy_clients load(h.t, mode == busy ? 28 : 0);
					s = scheduled_lateness(h, to_device, kLateNotes);
				}
				lh.insert(lh.end(), s.begin(), s.end());
				{
					busy_clients load(f.t, mode == busy ? 28 : 0);
					s = scheduled_lateness(f, to_device, kLateNotes);
				}
				lf.insert(lf.end(), s.begin(), s.end());
			}
			spread a = summarise(lh), b = summarise(lf);
			if (mode == idle && to_device)
				device_idle = a;
			const char *how[] = {"idle", "28 busy clients", "-i, every core busy"};
			char what[64];
			snprintf(what, sizeof what, "%s, %s p50", to_device ? "device" : "program", how[mode]);
			row(what, "us", a.p50, b.p50);
			snprintf(what, sizeof what, "%s, %s p99", to_device ? "device" : "program", how[mode]);
			row(what, "us", a.p99, b.p99);
			if (mode == loaded && to_device && device_idle.p99 > 0)
				printf("  %-34s %10.2f\n", "device p99 over its idle p99", a.p99 / device_idle.p99);
			if (lh.size() != size_t(kRounds) * kLateNotes || lf.size() != size_t(kRounds) * kLateNotes)
				printf("  (%zu and %zu of %d notes arrived)\n", lh.size(), lf.size(),
				       kRounds * kLateNotes);
		}
		if (mode == loaded) {
			realtime(false);
			if (!rt)
				printf("  (the bench could not take real-time priority)\n");
		}
	}
	spread bare = summarise(bare_timed_wait(kLateNotes));
	printf("  %-34s %10.1f %10.1f\n", "bare timed wait p50/p99", bare.p50, bare.p99);
	printf("\n");
	print_closes();
	printf("\n");
	print_open_close(daemon.pid, floor.pid);
	printf("\n");

	printf("timer node periods at 1 ms, |interval - 1 ms| of a waiting reader (%d periods x %d rounds)\n", kPeriods,
	       kRounds);
	printf("  %-34s %10s %10s %7s\n", "", "harrowd", "floor", "ratio");
	for (int busy : {0, 28}) {
		spread a = period_spread(kHarrowd, busy, kRounds), b = period_spread(kFloorT, busy, kRounds);
		char what[64];
		snprintf(what, sizeof what, "%s p50", busy ? "28 busy clients," : "idle,");
		row(what, "us", a.p50, b.p50);
		snprintf(what, sizeof what, "%s p99", busy ? "28 busy clients," : "idle,");
		row(what, "us", a.p99, b.p99);
	}
	printf("\n");

	print_sysex_flood(print_memory());

	hrw_proc_stop(&floor_rt, SIGTERM);
	hrw_proc_stop(&daemon_rt, SIGTERM);
	hrw_proc_stop(&floor, SIGTERM);
	hrw_proc_stop(&daemon, SIGTERM);
	for (hrw_fake_midi &m : devs)
		hrw_fake_midi_unplug(&m);
	return 0;
}
