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
//   lateness     events scheduled on a real-time queue, from their due time
//                to the reader's return, beside a bare timed wait (the
//                daemon's timer thread's own wait, on this machine), idle
//                and with 28 busy clients
//   memory       the daemon's VmHWM with 31 clients, full rings and pools
//
// Medians and 99th percentiles over thousands of samples; a ratio is
// harrowd's figure over the floor's (for throughput, harrowd's rate over
// the floor's).  Speed is only measured here, never in the tests.
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sound/asequencer.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

constexpr int kEv = sizeof(snd_seq_event);
constexpr int kRounds = 3;    // interleaved rounds per figure
constexpr int kWindow = 512;  // events a sender may have in flight
constexpr const char *kSeq = "/dev/snd/seq";
constexpr const char *kFloor = "/dev/floor";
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
		got += ev->type == SNDRV_SEQ_EVENT_USR0;
		at += (ev->flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE ? 2 * kEv : kEv;
	}
	return got;
}

// ---- one-way --------------------------------------------------------------

// A reader thread that stamps every return of read(fd) that brought one of
// ours; the writer waits for the stamp before the next sample.
struct stamper {
	int fd;
	std::atomic<int64_t> stamp{0};
	std::atomic<int> count{0};
	std::atomic<bool> stop{false};
	std::thread thread;

	explicit stamper(int fd_) : fd(fd_)
	{
		thread = std::thread([this] {
			uint8_t buf[16384];
			while (!stop) {
				ssize_t n = read(fd, buf, sizeof buf);
				int64_t t = now_ns();
				if (n > 0 && count_events(buf, n) == 0)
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
std::vector<int64_t>
one_way_samples(int wfd, stamper &st, const void *msg, int samples)
{
	std::vector<int64_t> out;
	out.reserve(samples);
	for (int i = 0; i < samples; i++) {
		pause_us(100);
		int before = st.count.load();
		int64_t t0 = now_ns();
		if (write(wfd, msg, kEv) != kEv || !st.await(before + 1))
			break;
		out.push_back(st.stamp.load() - t0);
	}
	return out;
}

// Ends a stamper whose descriptor may wait in read: one last message.
void
finish_stamper(stamper &st, int wfd, const void *msg)
{
	st.stop = true;
	if (write(wfd, msg, kEv) != kEv)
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
		std::atomic<bool> entered{false};
		std::thread r([&] {
			uint8_t buf[1024];
			entered = true;
			ssize_t n = read(e.fd, buf, sizeof buf);
			back = n < 0 && errno == EINTR ? now_ns() : -1;
		});
		while (!entered)
			std::this_thread::yield();
		pause_us(1000);  // into the read and kept
		int64_t t0 = now_ns();
		pthread_kill(r.native_handle(), SIGUSR1);
		r.join();
		if (back.load() > 0)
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

// Notes scheduled on a running real-time queue from A to B; lateness is the
// return of B's read minus the due time in CLOCK_MONOTONIC.
std::vector<int64_t>
scheduled_lateness(int samples)
{
	std::vector<int64_t> out;
	endpoint a, b;
	if (!open_endpoint(kHarrowd, &a) || !open_endpoint(kHarrowd, &b) || !connect_endpoints(kHarrowd, a, b)) {
		close_endpoint(&a);
		close_endpoint(&b);
		return out;
	}
	snd_seq_queue_info qi;
	memset(&qi, 0, sizeof qi);
	snprintf(qi.name, sizeof qi.name, "bench");
	bool ok = ioctl(a.fd, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &qi) == 0;
	snd_seq_event start = bench_event(kHarrowd, a, b);
	start.type = SNDRV_SEQ_EVENT_START;
	start.dest = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_TIMER};
	start.data.queue.queue = (unsigned char)qi.queue;
	ok = ok && write(a.fd, &start, kEv) == kEv;

	// Queue time 0 in CLOCK_MONOTONIC, from a status taken between two
	// clock readings.
	snd_seq_queue_status st;
	memset(&st, 0, sizeof st);
	st.queue = qi.queue;
	int64_t before = now_ns();
	ok = ok && ioctl(a.fd, SNDRV_SEQ_IOCTL_GET_QUEUE_STATUS, &st) == 0 && st.running;
	int64_t after = now_ns();
	int64_t zero = (before + after) / 2 - (int64_t(st.time.tv_sec) * 1000000000 + st.time.tv_nsec);

	std::vector<int64_t> arrivals;
	std::thread reader;
	if (ok) {
		arrivals.reserve(samples);
		reader = std::thread([&] {
			uint8_t buf[16384];
			while ((int)arrivals.size() < samples) {
				ssize_t n = read(b.fd, buf, sizeof buf);
				int64_t t = now_ns();
				if (n <= 0 && errno != EINTR)
					break;
				for (int k = count_events(buf, n); k > 0; k--)
					arrivals.push_back(t);
			}
		});
		// Written a little ahead, in small batches, as a player does.
		int64_t first = now_ns() - zero + 50000000;
		for (int i = 0; i < samples; i++) {
			int64_t due = first + int64_t(i) * kLateSpacingUs * 1000;
			while (due - (now_ns() - zero) > 20000000)
				pause_us(5000);
			snd_seq_event ev = bench_event(kHarrowd, a, b);
			ev.queue = (unsigned char)qi.queue;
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

	explicit busy_clients(int n) : eps(n)
	{
		for (endpoint &e : eps) {
			if (!open_endpoint(kHarrowd, &e) || !connect_endpoints(kHarrowd, e, e))
				continue;
			threads.emplace_back([this, &e] {
				std::vector<snd_seq_event> batch(32, bench_event(kHarrowd, e, e));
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

// ---- memory ---------------------------------------------------------------

long
vm_hwm_kb(pid_t pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/status";
	FILE *f = fopen(path.c_str(), "re");
	char line[256];
	long kb = -1;
	while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
		if (sscanf(line, "VmHWM: %ld kB", &kb) == 1)
			break;
	if (f != nullptr)
		fclose(f);
	return kb;
}

// A daemon of its own, 31 clients each with a full input ring (1024 echoes)
// and a full pool (1024 events far ahead on a queue of its own).
long
memory_with_full_clients(std::string *why)
{
	hrw_proc d;
	if (!hrw_daemon_start(&d, {"-s", "snd/seqmem"}, "snd/seqmem")) {
		*why = "second daemon did not start: " + d.err;
		return -1;
	}
	const target t = {"harrowd", "/dev/snd/seqmem", true};
	std::vector<endpoint> eps(31);
	int full = 0;
	for (endpoint &e : eps) {
		if (!open_endpoint(t, &e))
			break;
		fcntl(e.fd, F_SETFL, fcntl(e.fd, F_GETFL) | O_NONBLOCK);
		snd_seq_queue_info qi;
		memset(&qi, 0, sizeof qi);
		if (ioctl(e.fd, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &qi) != 0)
			break;
		std::vector<snd_seq_event> echoes(1024, bench_event(t, e, e));
		std::vector<snd_seq_event> later(1024, bench_event(t, e, e));
		for (snd_seq_event &ev : echoes) {
			ev.type = SNDRV_SEQ_EVENT_ECHO;
			ev.dest = ev.source;
		}
		for (snd_seq_event &ev : later) {
			ev.queue = (unsigned char)qi.queue;
			ev.flags = SNDRV_SEQ_TIME_STAMP_TICK | SNDRV_SEQ_TIME_MODE_ABS;
			ev.time.tick = 1u << 30;
		}
		if (write(e.fd, echoes.data(), echoes.size() * kEv) == ssize_t(echoes.size() * kEv) &&
		    write(e.fd, later.data(), later.size() * kEv) == ssize_t(later.size() * kEv))
			full++;
	}
	long kb = vm_hwm_kb(d.pid);
	for (endpoint &e : eps)
		close_endpoint(&e);
	hrw_proc_stop(&d, SIGTERM);
	if (full != 31)
		*why = "only " + std::to_string(full) + " clients filled";
	return kb;
}

// CPU time the process has used, user and system, in microseconds.
double
cpu_us(pid_t pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/stat";
	FILE *f = fopen(path.c_str(), "re");
	char buf[1024] = "";
	if (f == nullptr)
		return 0;
	size_t n = fread(buf, 1, sizeof buf - 1, f);
	fclose(f);
	buf[n] = '\0';
	const char *p = strrchr(buf, ')');
	unsigned long utime = 0, stime = 0;
	if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
		return 0;
	return double(utime + stime) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// ---- the run --------------------------------------------------------------

bool
start_floor(hrw_proc *p)
{
	if (!hrw_spawn(p, {HRW_FLOOR, kFloor}))
		return false;
	for (int64_t end = hrw_now_ms() + 5000; hrw_now_ms() < end; pause_us(10000)) {
		struct statfs sf;
		if (statfs(kFloor, &sf) == 0 && sf.f_type == kFuseMagic)
			return true;
		if (hrw_proc_ended(p))
			break;
	}
	return false;
}

void
row(const char *what, const char *unit, double mine, double floor, const char *note = "")
{
	printf("  %-34s %10.1f %10.1f %7.2f   %s%s\n", what, mine, floor, floor > 0 ? mine / floor : 0.0, unit, note);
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
	hrw_proc daemon, floor;
	if (!hrw_daemon_start(&daemon, {})) {
		fprintf(stderr, "harrowd_bench: the daemon did not start: %s\n", daemon.err.c_str());
		return 1;
	}
	if (!start_floor(&floor)) {
		fprintf(stderr, "harrowd_bench: the floor did not start: %s\n", floor.err.c_str());
		return 1;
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
	// harrowd_bench one-way SECONDS, harrowd_bench lateness SECONDS [BUSY]:
	// the one-way figures, or lateness beside the bare wait (with BUSY busy
	// clients), alone, round after round.
	const bool one_way = argc == 3 && strcmp(argv[1], "one-way") == 0;
	if (one_way || ((argc == 3 || argc == 4) && strcmp(argv[1], "lateness") == 0)) {
		std::unique_ptr<busy_clients> load;
		if (argc == 4)
			load = std::make_unique<busy_clients>(atoi(argv[3]));
		for (int64_t end = hrw_now_ms() + atoi(argv[2]) * 1000; hrw_now_ms() < end;) {
			spread h = summarise(one_way ? one_way_node(kHarrowd, 2000) : scheduled_lateness(kLateNotes));
			spread f = summarise(one_way ? one_way_node(kFloorT, 2000) : bare_timed_wait(kLateNotes));
			printf("%s p50/p99: harrowd %.1f / %.1f us, %s %.1f / %.1f us\n", argv[1], h.p50, h.p99,
			       one_way ? "floor" : "bare wait", f.p50, f.p99);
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

	printf("lateness of scheduled events, due to read (%d notes %ld us apart per round)\n", kLateNotes,
	       kLateSpacingUs);
	printf("  %-34s %10s %10s %7s\n", "", "harrowd", "bare wait", "ratio");
	for (int busy : {0, 28}) {
		std::unique_ptr<busy_clients> load;
		if (busy != 0)
			load = std::make_unique<busy_clients>(busy);
		std::vector<int64_t> lh, lb;
		for (int r = 0; r < kRounds; r++) {
			std::vector<int64_t> s = scheduled_lateness(kLateNotes);
			lh.insert(lh.end(), s.begin(), s.end());
			s = bare_timed_wait(kLateNotes);
			lb.insert(lb.end(), s.begin(), s.end());
		}
		spread a = summarise(lh), b = summarise(lb);
		char what[64];
		snprintf(what, sizeof what, "%s p50", busy ? "28 busy clients," : "idle,");
		row(what, "us", a.p50, b.p50);
		snprintf(what, sizeof what, "%s p99", busy ? "28 busy clients," : "idle,");
		row(what, "us", a.p99, b.p99);
		if (lh.size() != size_t(kRounds) * kLateNotes)
			printf("  (%zu of %d notes arrived)\n", lh.size(), kRounds * kLateNotes);
	}
	printf("\n");

	long kb = memory_with_full_clients(&why);
	printf("memory: VmHWM of the daemon with 31 clients, full rings and pools: %.1f MB%s%s\n", double(kb) / 1024,
	       why.empty() ? "" : "  ", why.c_str());

	hrw_proc_stop(&floor, SIGTERM);
	hrw_proc_stop(&daemon, SIGTERM);
	return 0;
}
