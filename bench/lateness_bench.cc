// Lateness of queued events: how long after its due time a scheduled note
// reaches a (fake) MIDI device, through the real node.
//
// Each measurement runs in a child of the bench process, in a mount
// namespace of its own nested in the bench's sandbox: other benchmarks may
// keep a daemon on /dev/snd/seq, so the child detaches that node in its copy
// of the mounts, plugs a fake /dev/umidi0.0, starts its own daemon with -d,
// measures, and sends the figures back over a pipe.  Nothing outlives it.
//
// A libasound client starts a queue, reads the queue's position with its
// monotonic time to tie queue time to the clock, and schedules notes to the
// device in real time or in ticks.  A thread reads the device's master side
// and stamps every 3-byte message as it comes; lateness is arrival minus due.
// The pty's own delay is measured first and reported beside the figures.
// "Busy" runs keep two more clients writing direct events to themselves all
// the while.  BM_lateness_aplaymidi plays a generated file with aplaymidi; a
// watcher ties the player's queue to the clock once it runs, and every note
// is measured against the queue's start plus its tick in the file.
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/midifile.h"
#include "tests/support/sandbox.h"

namespace {

constexpr int kNotes = 300;
constexpr int64_t kNsPerTick = 5208333;  // the daemon's default tick length

// CLOCK_MONOTONIC, as the daemon's queues use it.
int64_t
now_ns(void)
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
	        .count();
}

// What a child sends back.  Plain bytes over a pipe.
struct figures {
	double median_us = 0;
	double p99_us = 0;
	double max_us = 0;
	int count = 0;             // notes measured
	int early = 0;             // notes that came before their due time
	double pty_median_us = 0;  // baseline: 3 bytes through the pty alone
	char err[160] = "";
};

figures
summarise(std::vector<int64_t> late_ns)
{
	figures f;
	f.count = (int)late_ns.size();
	if (late_ns.empty())
		return f;
	for (int64_t v : late_ns)
		f.early += v < 0;
	std::sort(late_ns.begin(), late_ns.end());
	f.median_us = (double)late_ns[late_ns.size() / 2] / 1000.0;
	f.p99_us = (double)late_ns[std::min(late_ns.size() - 1, late_ns.size() * 99 / 100)] / 1000.0;
	f.max_us = (double)late_ns.back() / 1000.0;
	return f;
}

void
fail(figures *f, const std::string &why)
{
	snprintf(f->err, sizeof f->err, "%s", why.c_str());
}

// The monotonic time of queue `q`'s time zero, or -1 if the queue is not
// running: the status request brings the queue up to date, so its position
// is "now" within one round trip.
int64_t
queue_zero_ns(snd_seq_t *seq, int q)
{
	snd_seq_queue_status_t *st;
	snd_seq_queue_status_alloca(&st);
	int64_t before = now_ns();
	if (snd_seq_get_queue_status(seq, q, st) < 0 || !snd_seq_queue_status_get_status(st))
		return -1;
	int64_t after = now_ns();
	const snd_seq_real_time_t *rt = snd_seq_queue_status_get_real_time(st);
	return (before + after) / 2 - ((int64_t)rt->tv_sec * 1000000000 + rt->tv_nsec);
}

// Looks for a queue that some other client starts and ties it to the clock
// as soon as it runs.
class queue_watch {
public:
	queue_watch() : thread_([this] { run(); }) {}
	~queue_watch() { finish(); }

	void
	finish()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
	}

	int64_t zero_ns = -1;  // valid after finish(); -1 if no queue ran

private:
	void
	run()
	{
		snd_seq_t *seq;
		if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0)
			return;
		snd_seq_system_info_t *sys;
		snd_seq_system_info_alloca(&sys);
		int queues = snd_seq_system_info(seq, sys) == 0 ? snd_seq_system_info_get_queues(sys) : 0;
		while (!stop_ && zero_ns < 0) {
			for (int q = 0; q < queues && zero_ns < 0; q++)
				zero_ns = queue_zero_ns(seq, q);
			usleep(1000);
		}
		snd_seq_close(seq);
	}

	std::atomic<bool> stop_{false};
	std::thread thread_;
};

// Stamps every 3-byte message the device receives, until told to stop.
class device_reader {
public:
	explicit device_reader(int fd) : fd_(fd), thread_([this] { run(); }) {}
	~device_reader() { finish(); }

	void
	finish()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
	}

	// Waits (at most timeout_ms) until `n` messages have come.
	void
	wait(size_t n, int timeout_ms)
	{
		int64_t deadline = now_ns() + (int64_t)timeout_ms * 1000000;
		while (got_.load() < n && now_ns() < deadline)
			usleep(1000);
	}

	std::vector<int64_t> arrivals;  // valid after finish()
	std::vector<uint8_t> status;    // first byte of each message

private:
	void
	run()
	{
		uint8_t part[3];
		size_t have = 0;
		while (!stop_) {
			pollfd pfd = {fd_, POLLIN, 0};
			if (poll(&pfd, 1, 20) <= 0)
				continue;
			uint8_t buf[256];
			ssize_t n = read(fd_, buf, sizeof buf);
			int64_t t = now_ns();
			for (ssize_t i = 0; i < n; i++) {
				if (buf[i] & 0x80)
					have = 0;
				part[have++] = buf[i];
				if (have == 3) {
					arrivals.push_back(t);
					status.push_back(part[0]);
					got_++;
					have = 0;
				}
			}
		}
	}

	int fd_;
	std::atomic<bool> stop_{false};
	std::atomic<size_t> got_{0};
	std::thread thread_;
};

// Two ports of one client joined, and direct events thrown across them and
// read back as fast as the daemon takes them.
void
busy_client(std::atomic<bool> *stop)
{
	snd_seq_t *seq;
	if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
		return;
	int out = snd_seq_create_simple_port(seq, "busy-out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
	                                     SND_SEQ_PORT_TYPE_APPLICATION);
	int in = snd_seq_create_simple_port(seq, "busy-in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
	                                    SND_SEQ_PORT_TYPE_APPLICATION);
	snd_seq_connect_to(seq, out, snd_seq_client_id(seq), in);
	while (!stop->load()) {
		for (int i = 0; i < 32; i++) {
			snd_seq_event_t ev;
			snd_seq_ev_clear(&ev);
			snd_seq_ev_set_source(&ev, out);
			snd_seq_ev_set_subs(&ev);
			snd_seq_ev_set_direct(&ev);
			snd_seq_ev_set_controller(&ev, 0, 7, i);
			snd_seq_event_output(seq, &ev);
		}
		snd_seq_drain_output(seq);
		snd_seq_event_t *got;
		while (snd_seq_event_input(seq, &got) >= 0)
			;
	}
	snd_seq_close(seq);
}

// The number of the client called `name`, waiting up to 5 s; -1 if none.
int
wait_client(snd_seq_t *seq, const char *name)
{
	snd_seq_client_info_t *ci;
	snd_seq_client_info_alloca(&ci);
	for (int tries = 0; tries < 100; tries++) {
		snd_seq_client_info_set_client(ci, -1);
		while (snd_seq_query_next_client(seq, ci) >= 0)
			if (strcmp(snd_seq_client_info_get_name(ci), name) == 0)
				return snd_seq_client_info_get_client(ci);
		usleep(50 * 1000);
	}
	return -1;
}

// The pty's own share: median time for 3 bytes written on the device node
// (as the daemon writes them) to be read on the master side.
double
pty_median_us(hrw_fake_midi *dev)
{
	int fd = open(dev->path.c_str(), O_WRONLY | O_NOCTTY);
	if (fd < 0)
		return -1;
	std::vector<int64_t> ns;
	const uint8_t msg[3] = {0x90, 0x3C, 0x64};
	for (int i = 0; i < 200; i++) {
		int64_t t0 = now_ns();
		if (write(fd, msg, sizeof msg) != (ssize_t)sizeof msg)
			break;
		size_t got = 0;
		uint8_t buf[16];
		while (got < sizeof msg) {
			pollfd pfd = {dev->master, POLLIN, 0};
			if (poll(&pfd, 1, 1000) <= 0)
				break;
			ssize_t n = read(dev->master, buf, sizeof buf);
			if (n <= 0)
				break;
			got += (size_t)n;
		}
		ns.push_back(now_ns() - t0);
	}
	close(fd);
	return summarise(ns).median_us;
}

// What a measurement gets: the fake device and its client number.
struct bench_env {
	hrw_fake_midi *dev;
	int client;
};

// Runs `measure` in a child with a daemon and a fake device of its own.
figures
run_isolated(const std::function<figures(bench_env &)> &measure)
{
	figures f;
	std::string why;
	if (!hrw_sandbox_enter(&why)) {
		fail(&f, "no sandbox: " + why);
		return f;
	}
	int fds[2];
	if (pipe(fds) != 0) {
		fail(&f, "pipe");
		return f;
	}
	pid_t pid = fork();
	if (pid < 0) {
		fail(&f, "fork");
		return f;
	}
	if (pid == 0) {
		close(fds[0]);
		figures r;
		hrw_proc daemon;
		hrw_fake_midi dev;
		if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
			fail(&r, "nested mount namespace");
		} else {
			umount2("/dev/snd/seq", MNT_DETACH);  // another benchmark's daemon, if any
			if (!hrw_fake_midi_plug(&dev, "/dev/umidi0.0"))
				fail(&r, "cannot plug /dev/umidi0.0");
			else if (!hrw_daemon_start(&daemon, {"-d", "/dev/umidi0.0"}))
				fail(&r, "daemon did not start: " + daemon.err);
			else {
				snd_seq_t *seq;
				int client = -1;
				if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) == 0) {
					client = wait_client(seq, "umidi0.0");
					snd_seq_close(seq);
				}
				bench_env env = {&dev, client};
				if (client < 0) {
					fail(&r, "the device got no client");
				} else {
					double pty = pty_median_us(&dev);
					r = measure(env);
					r.pty_median_us = pty;
				}
			}
		}
		if (write(fds[1], &r, sizeof r) != (ssize_t)sizeof r)
			_exit(1);
		if (daemon.pid > 0)
			hrw_proc_stop(&daemon, SIGTERM);
		if (dev.master >= 0)
			hrw_fake_midi_unplug(&dev);
		_exit(0);
	}
	close(fds[1]);
	ssize_t n = read(fds[0], &f, sizeof f);
	close(fds[0]);
	waitpid(pid, nullptr, 0);
	if (n != (ssize_t)sizeof f)
		fail(&f, "the measuring child died");
	return f;
}

// Schedules kNotes notes 10 ms apart (real time) or 2 ticks apart on a queue
// of a fresh client and measures each against its due time.
figures
measure_queue(bench_env &env, bool tick, int busy)
{
	figures f;
	std::atomic<bool> stop{false};
	std::vector<std::thread> load;
	for (int i = 0; i < busy; i++)
		load.emplace_back(busy_client, &stop);

	snd_seq_t *seq;
	if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
		fail(&f, "snd_seq_open");
		stop = true;
		for (std::thread &t : load)
			t.join();
		return f;
	}
	snd_seq_set_output_buffer_size(seq, 64 * 1024);
	int port = snd_seq_create_simple_port(seq, "lateness", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
	                                      SND_SEQ_PORT_TYPE_APPLICATION);
	snd_seq_connect_to(seq, port, env.client, 0);
	int q = snd_seq_alloc_queue(seq);
	snd_seq_start_queue(seq, q, nullptr);
	snd_seq_drain_output(seq);

	int64_t origin = queue_zero_ns(seq, q);
	if (origin < 0) {
		fail(&f, "the queue does not run");
		stop = true;
		for (std::thread &t : load)
			t.join();
		snd_seq_close(seq);
		return f;
	}

	device_reader reader(env.dev->master);
	std::vector<int64_t> due;
	int64_t lead = now_ns() - origin + 200000000;  // first note 200 ms on, in queue time
	for (int i = 0; i < kNotes; i++) {
		snd_seq_event_t ev;
		snd_seq_ev_clear(&ev);
		snd_seq_ev_set_source(&ev, port);
		snd_seq_ev_set_subs(&ev);
		snd_seq_ev_set_noteon(&ev, 0, 60 + i % 24, 100);
		int64_t at;
		if (tick) {
			snd_seq_tick_time_t t = (snd_seq_tick_time_t)(lead / kNsPerTick + 2 * i);
			snd_seq_ev_schedule_tick(&ev, q, 0, t);
			at = (int64_t)t * kNsPerTick;
		} else {
			at = lead + (int64_t)i * 10000000;
			snd_seq_real_time_t t = {(unsigned)(at / 1000000000), (unsigned)(at % 1000000000)};
			snd_seq_ev_schedule_real(&ev, q, 0, &t);
		}
		due.push_back(origin + at);
		snd_seq_event_output(seq, &ev);
	}
	snd_seq_drain_output(seq);
	reader.wait(kNotes, 15000);
	reader.finish();

	std::vector<int64_t> late;
	for (size_t i = 0; i < reader.arrivals.size() && i < due.size(); i++)
		late.push_back(reader.arrivals[i] - due[i]);
	f = summarise(late);
	if (f.count < kNotes)
		fail(&f, std::to_string(f.count) + " of " + std::to_string(kNotes) + " notes arrived");
	stop = true;
	for (std::thread &t : load)
		t.join();
	snd_seq_close(seq);
	return f;
}

// aplaymidi plays notes 20 ticks (20 ms) apart, each held 10 ms, on a queue
// of its own that it starts before the first; every message is measured
// against that start plus its tick in the file.
figures
measure_aplaymidi(bench_env &env)
{
	figures f;
	constexpr int kPlayed = 150;
	std::vector<hrw_smf_event> ev;
	std::vector<int64_t> ticks;
	for (int i = 0; i < kPlayed; i++) {
		ev.push_back({uint32_t(20 * i), 0x90, uint8_t(60 + i % 24), 100});
		ev.push_back({uint32_t(20 * i + 10), 0x80, uint8_t(60 + i % 24), 64});
		ticks.push_back(20 * i);
		ticks.push_back(20 * i + 10);
	}
	char path[] = "/tmp/hrw-lateness-XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0) {
		fail(&f, "mkstemp");
		return f;
	}
	close(fd);
	// 500 ticks a quarter at 500000 us a quarter: one tick is 1 ms.
	if (!hrw_smf_write_file(path, ev, 500, 500000)) {
		unlink(path);
		fail(&f, "cannot write the MIDI file");
		return f;
	}
	device_reader reader(env.dev->master);
	queue_watch watch;
	hrw_run_result play = hrw_run({"/usr/bin/aplaymidi", "-p", std::to_string(env.client) + ":0", path}, 30000);
	reader.wait(ticks.size(), 3000);
	reader.finish();
	watch.finish();
	unlink(path);
	if (reader.arrivals.size() != ticks.size()) {
		fail(&f, std::to_string(reader.arrivals.size()) + " messages came; aplaymidi: " + play.err);
		return f;
	}
	if (watch.zero_ns < 0) {
		fail(&f, "aplaymidi's queue was never seen running");
		return f;
	}
	std::vector<int64_t> late;
	for (size_t i = 0; i < ticks.size(); i++)
		late.push_back(reader.arrivals[i] - (watch.zero_ns + ticks[i] * 1000000));
	f = summarise(late);
	std::vector<int64_t> off;
	for (int64_t v : late)
		off.push_back(v < 0 ? -v : v);
	double worst_us = (double)*std::max_element(off.begin(), off.end()) / 1000.0;
	f.max_us = worst_us;  // the largest deviation either way, for the 2 ms target
	return f;
}

void
report(benchmark::State &state, const figures &f)
{
	if (f.err[0] != '\0') {
		state.SkipWithError(f.err);
		return;
	}
	state.counters["median_us"] = f.median_us;
	state.counters["p99_us"] = f.p99_us;
	state.counters["max_us"] = f.max_us;
	state.counters["notes"] = f.count;
	state.counters["early"] = f.early;
	state.counters["pty_median_us"] = f.pty_median_us;
}

// Arguments: tick (0 real-time events, 1 tick events), busy clients.
void
BM_lateness_queue(benchmark::State &state)
{
	bool tick = state.range(0) != 0;
	int busy = (int)state.range(1);
	figures f;
	for (auto _ : state)
		f = run_isolated([tick, busy](bench_env &env) { return measure_queue(env, tick, busy); });
	report(state, f);
}
BENCHMARK(BM_lateness_queue)
	->ArgNames({"tick", "busy"})
	->ArgsProduct({{0, 1}, {0, 2}})
	->Iterations(1)
	->Unit(benchmark::kMillisecond);

void
BM_lateness_aplaymidi(benchmark::State &state)
{
	figures f;
	for (auto _ : state)
		f = run_isolated(measure_aplaymidi);
	report(state, f);
	if (f.err[0] == '\0')
		state.counters["within_2ms"] = f.max_us <= 2000.0 ? 1 : 0;
}
BENCHMARK(BM_lateness_aplaymidi)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
