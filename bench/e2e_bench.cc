// End to end through the real node: the bench process enters a private
// mount namespace, starts the daemon there and opens two libasound clients,
// a writer whose port is subscribed to by a reader.  The reader runs on its
// own thread, as in a real program, and hands each event back over a pipe.
//
// BM_e2e_latency times one event from the writer's snd_seq_event_output +
// drain to the moment the reader thread has it, and reports the median and
// the 99th percentile beside the same figures for a baseline measured in
// the same run: one 28-byte message ping-ponged between two processes over a
// pair of pipes (two hops, as an event takes writer -> daemon -> reader).
// BM_e2e_throughput writes bursts of 64 events and waits for the reader to
// have them all before the next burst, so the 1024-slot input ring never
// overflows; it reports events per second.
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

int64_t
now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

struct percentiles {
	double median_us = 0;
	double p99_us = 0;
};

percentiles
summarise(std::vector<int64_t> ns)
{
	percentiles p;
	if (ns.empty())
		return p;
	std::sort(ns.begin(), ns.end());
	p.median_us = (double)ns[ns.size() / 2] / 1000.0;
	p.p99_us = (double)ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
	return p;
}

bool
full_read(int fd, void *buf, size_t n)
{
	char *p = (char *)buf;
	while (n > 0) {
		ssize_t r = read(fd, p, n);
		if (r <= 0)
			return false;
		p += r;
		n -= (size_t)r;
	}
	return true;
}

// The baseline: `rounds` round trips of one 28-byte message between this
// process and a child echoing it.  A round trip is two hops between
// processes, as an event's way from writer to daemon to reader is.
std::vector<int64_t>
pipe_pingpong(int rounds)
{
	int there[2], back[2];
	std::vector<int64_t> samples;
	if (pipe(there) != 0)
		return samples;
	if (pipe(back) != 0) {
		close(there[0]);
		close(there[1]);
		return samples;
	}
	pid_t pid = fork();
	if (pid == 0) {
		char msg[28];
		close(there[1]);
		close(back[0]);
		while (full_read(there[0], msg, sizeof msg))
			if (write(back[1], msg, sizeof msg) != (ssize_t)sizeof msg)
				break;
		_exit(0);
	}
	close(there[0]);
	close(back[1]);
	char msg[28] = {6};
	for (int i = 0; pid > 0 && i < rounds; i++) {
		int64_t t0 = now_ns();
		if (write(there[1], msg, sizeof msg) != (ssize_t)sizeof msg || !full_read(back[0], msg, sizeof msg))
			break;
		samples.push_back(now_ns() - t0);
	}
	close(there[1]);
	close(back[0]);
	if (pid > 0)
		waitpid(pid, nullptr, 0);
	return samples;
}

const percentiles &
baseline(void)
{
	static percentiles p = summarise(pipe_pingpong(20000));
	return p;
}

// The daemon and the two clients, made once for the whole run; the daemon
// dies with the bench process (the sandbox sees to that).
struct node {
	bool up = false;
	std::string why;
	hrw_proc daemon;
	snd_seq_t *tx = nullptr;
	snd_seq_t *rx = nullptr;
	int tx_port = -1;
	int rx_port = -1;
	int rx_id = -1;
	int handoff[2] = {-1, -1};  // reader thread -> bench thread: receive times
	std::thread reader;
	std::atomic<bool> stopping{false};

	node()
	{
		if (!hrw_sandbox_enter(&why))
			return;
		if (!hrw_daemon_start(&daemon, {})) {
			why = "daemon did not start: " + daemon.err;
			return;
		}
		int r;
		if ((r = snd_seq_open(&tx, "default", SND_SEQ_OPEN_OUTPUT, 0)) < 0 ||
		    (r = snd_seq_open(&rx, "default", SND_SEQ_OPEN_INPUT, 0)) < 0) {
			why = std::string("snd_seq_open: ") + snd_strerror(r);
			return;
		}
		tx_port = snd_seq_create_simple_port(tx, "bench-out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
		                                     SND_SEQ_PORT_TYPE_APPLICATION);
		rx_port = snd_seq_create_simple_port(rx, "bench-in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
		                                     SND_SEQ_PORT_TYPE_APPLICATION);
		rx_id = snd_seq_client_id(rx);
		if (tx_port < 0 || rx_port < 0 ||
		    (r = snd_seq_connect_from(rx, rx_port, snd_seq_client_id(tx), tx_port)) < 0) {
			why = "ports or subscription refused";
			return;
		}
		if (pipe(handoff) != 0) {
			why = "pipe";
			return;
		}
		// The reader's own port-start announcement may be waiting; take
		// whatever is there before timing anything.
		snd_seq_nonblock(rx, 1);
		snd_seq_event_t *ev;
		usleep(100000);
		while (snd_seq_event_input(rx, &ev) >= 0) {
		}
		snd_seq_nonblock(rx, 0);
		reader = std::thread([this] { read_loop(); });
		up = true;
	}

	// Blocking reads; every user event is answered with its receive time.
	void
	read_loop(void)
	{
		snd_seq_event_t *ev;
		while (!stopping.load()) {
			int r = snd_seq_event_input(rx, &ev);
			if (r < 0 && r != -EAGAIN && r != -EINTR && r != -ENOSPC)
				break;
			if (r < 0 || ev == nullptr || ev->type != SND_SEQ_EVENT_USR0)
				continue;
			int64_t t = now_ns();
			if (write(handoff[1], &t, sizeof t) != (ssize_t)sizeof t)
				break;
		}
	}

	~node()
	{
		if (reader.joinable()) {
			// Wake the blocked reader with one last event.
			stopping = true;
			send_burst(1);
			reader.join();
		}
		if (tx)
			snd_seq_close(tx);
		if (rx)
			snd_seq_close(rx);
		for (int fd : handoff)
			if (fd >= 0)
				close(fd);
		if (daemon.pid > 0)
			hrw_proc_stop(&daemon, SIGTERM);
	}

	// Writes n events in one drain; false on a write error.
	bool
	send_burst(int n)
	{
		snd_seq_event_t ev;
		snd_seq_ev_clear(&ev);
		ev.type = SND_SEQ_EVENT_USR0;
		snd_seq_ev_set_source(&ev, tx_port);
		snd_seq_ev_set_subs(&ev);
		snd_seq_ev_set_direct(&ev);
		for (int i = 0; i < n; i++) {
			ev.data.raw32.d[0] = (unsigned)i;
			if (snd_seq_event_output_buffer(tx, &ev) < 0)
				return false;
		}
		return snd_seq_drain_output(tx) >= 0;
	}

	// Waits for n receive times; false when the reader went quiet for 5 s.
	bool
	await(int n, int64_t *last)
	{
		struct pollfd pfd = {handoff[0], POLLIN, 0};
		for (int i = 0; i < n; i++) {
			if (poll(&pfd, 1, 5000) != 1 || !full_read(handoff[0], last, sizeof *last))
				return false;
		}
		return true;
	}
};

node &
the_node(void)
{
	static node n;
	return n;
}

void
BM_pipe_pingpong(benchmark::State &state)
{
	std::vector<int64_t> all;
	for (auto _ : state) {
		std::vector<int64_t> s = pipe_pingpong(1000);
		all.insert(all.end(), s.begin(), s.end());
	}
	percentiles p = summarise(all);
	state.counters["median_us"] = p.median_us;
	state.counters["p99_us"] = p.p99_us;
	state.counters["msgs/s"] = benchmark::Counter((double)all.size(), benchmark::Counter::kIsRate);
}

void
BM_e2e_latency(benchmark::State &state)
{
	node &n = the_node();
	if (!n.up) {
		state.SkipWithError(n.why.c_str());
		return;
	}
	std::vector<int64_t> samples;
	samples.reserve(1 << 16);
	for (auto _ : state) {
		int64_t t0 = now_ns(), t1;
		if (!n.send_burst(1) || !n.await(1, &t1)) {
			state.SkipWithError("an event did not arrive");
			return;
		}
		samples.push_back(t1 - t0);
	}
	percentiles p = summarise(samples);
	const percentiles &b = baseline();
	state.counters["median_us"] = p.median_us;
	state.counters["p99_us"] = p.p99_us;
	state.counters["events/s"] = benchmark::Counter((double)samples.size(), benchmark::Counter::kIsRate);
	state.counters["pipe_median_us"] = b.median_us;
	state.counters["pipe_p99_us"] = b.p99_us;
	if (b.median_us > 0)
		state.counters["median_vs_pipe"] = p.median_us / b.median_us;
}

void
BM_e2e_throughput(benchmark::State &state)
{
	node &n = the_node();
	if (!n.up) {
		state.SkipWithError(n.why.c_str());
		return;
	}
	const int burst = (int)state.range(0);
	int64_t last;
	for (auto _ : state) {
		if (!n.send_burst(burst) || !n.await(burst, &last)) {
			state.SkipWithError("events were lost");
			return;
		}
	}
	state.SetItemsProcessed(state.iterations() * burst);
	state.counters["events/s"] =
	    benchmark::Counter((double)(state.iterations() * burst), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_pipe_pingpong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_e2e_latency)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_e2e_throughput)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
