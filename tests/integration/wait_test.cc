// Reads that wait for input, through the real node: a read with nothing to
// return is kept by the daemon without holding one of its threads, a signal
// to the reader ends it at once, and kept reads of every client leave the
// daemon free to serve all of them.
#include <pthread.h>

#include <atomic>
#include <thread>

#include "tests/integration/device_fixture.h"

namespace {

constexpr int MAX_CLIENTS = 191;

void
on_signal(int)
{
}

// SIGUSR1 interrupts system calls (no SA_RESTART) and does nothing else.
void
catch_usr1(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGUSR1, &sa, nullptr);
}

int
thread_count(pid_t pid)
{
	std::vector<std::string> tasks;
	return hrw_dir_names("/proc/" + std::to_string(pid) + "/task", &tasks) ? static_cast<int>(tasks.size()) : -1;
}

// A blocking read on its own thread; `result` and `err` once it returns.
struct blocked_reader {
	int fd;
	std::atomic<pid_t> tid{0};
	std::atomic<bool> done{false};
	ssize_t result = 0;
	int err = 0;
	uint8_t buf[56 * 4];
	std::thread thread;

	explicit blocked_reader(int fd_) : fd(fd_)
	{
		thread = std::thread([this] {
			tid = gettid();
			result = read(fd, buf, sizeof buf);
			err = errno;
			done = true;
		});
	}

	// Waits until the thread sleeps in its read.
	bool
	asleep()
	{
		return hrw_wait_until([&] { return tid != 0 && !done && hrw_task_state(getpid(), tid) == 'S'; }, 5000,
		                      2);
	}
};

class WaitTest : public HrwDeviceTest {
protected:
	// The client's descriptor made blocking, with a port that takes echoes.
	hrw_raw_client *
	blocking_client(int *port)
	{
		hrw_raw_client *c = open_raw();
		if (c == nullptr)
			return nullptr;
		fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) & ~O_NONBLOCK);
		*port = raw_port(c, "wait",
		                 SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_READ |
		                         SNDRV_SEQ_PORT_CAP_SUBS_WRITE);
		EXPECT_GE(*port, 0) << strerror(errno);
		return c;
	}

	// Takes the announcements that came since the client opened.
	static void
	drain(hrw_raw_client *c)
	{
		uint8_t buf[56 * 64];
		fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
		while (read(c->fd, buf, sizeof buf) > 0) {
		}
		fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) & ~O_NONBLOCK);
	}

	static bool
	send_echo(hrw_raw_client *c, int port, uint32_t tag)
	{
		snd_seq_event ev = hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_ECHO, port);
		ev.data.raw32.d[0] = tag;
		return raw_send(c, ev);
	}

	static uint32_t
	tag_of(const blocked_reader &r)
	{
		snd_seq_event ev;
		memcpy(&ev, r.buf, sizeof ev);
		return ev.type == SNDRV_SEQ_EVENT_ECHO ? ev.data.raw32.d[0] : 0;
	}
};

// Until now a waiting read looked at signals once a second; a generous
// bound shows that the signal itself ends it (the figure is in the bench).
TEST_F(WaitTest, SignalEndsAWaitingReadAtOnce)
{
	ASSERT_TRUE(start_daemon({}));
	catch_usr1();
	int port = -1;
	hrw_raw_client *c = blocking_client(&port);
	ASSERT_NE(c, nullptr);
	drain(c);

	for (int round = 0; round < 3; round++) {
		blocked_reader r(c->fd);
		ASSERT_TRUE(r.asleep());
		int64_t sent = hrw_now_ms();
		pthread_kill(r.thread.native_handle(), SIGUSR1);
		r.thread.join();
		int64_t took = hrw_now_ms() - sent;
		EXPECT_EQ(r.result, -1) << "round " << round;
		EXPECT_EQ(r.err, EINTR) << "round " << round;
		EXPECT_LT(took, 500) << "round " << round;
	}

	// The client reads on as before.
	blocked_reader r(c->fd);
	ASSERT_TRUE(r.asleep());
	ASSERT_TRUE(send_echo(c, port, 0xfeed));
	r.thread.join();
	EXPECT_EQ(r.result, 28);
	EXPECT_EQ(tag_of(r), 0xfeedu);
}

// Every client number held by a reader waiting for input: the daemon starts
// no thread for them, still answers each client's requests, and each echo
// ends exactly its own client's read.
TEST_F(WaitTest, IdleReadersOnEveryNumberLeaveTheDaemonFree)
{
	ASSERT_TRUE(start_daemon({}));
	std::vector<hrw_raw_client *> cs;
	std::vector<int> ports;
	for (int i = 0; i < MAX_CLIENTS; i++) {
		int port = -1;
		hrw_raw_client *c = blocking_client(&port);
		ASSERT_NE(c, nullptr) << "client " << i;
		cs.push_back(c);
		ports.push_back(port);
	}
	for (hrw_raw_client *c : cs)
		drain(c);
	int idle_threads = thread_count(daemon.pid);
	ASSERT_GT(idle_threads, 0);

	std::vector<std::unique_ptr<blocked_reader>> readers;
	for (hrw_raw_client *c : cs)
		readers.push_back(std::make_unique<blocked_reader>(c->fd));
	for (auto &r : readers)
		ASSERT_TRUE(r->asleep());

	for (hrw_raw_client *c : cs) {
		int id = -1;
		EXPECT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_CLIENT_ID, &id), 0) << strerror(errno);
		EXPECT_EQ(id, c->number);
	}
	// A busy moment may start a few spare receivers (each ends after its
	// next request), but the threads do not grow with the waiting readers.
	EXPECT_LT(thread_count(daemon.pid), idle_threads + MAX_CLIENTS / 8) << "threads started for waiting readers";

	// Backwards, so no read can end by luck of order.
	for (int i = MAX_CLIENTS - 1; i >= 0; i--)
		ASSERT_TRUE(send_echo(cs[i], ports[i], 0x100u + i)) << strerror(errno);
	for (int i = 0; i < MAX_CLIENTS; i++) {
		readers[i]->thread.join();
		EXPECT_EQ(readers[i]->result, 28) << "client " << i << ": " << strerror(readers[i]->err);
		EXPECT_EQ(tag_of(*readers[i]), 0x100u + i) << "client " << i;
	}
}

// One write that answers several kept reads, each with room for far more
// than it gets: every reader gets its own copy, addressed to itself.
TEST_F(WaitTest, OneWriteAnswersEveryKeptRead)
{
	ASSERT_TRUE(start_daemon({}));
	int port = -1;
	hrw_raw_client *tx = blocking_client(&port);
	ASSERT_NE(tx, nullptr);
	constexpr int READERS = 6;
	std::vector<hrw_raw_client *> rx;
	for (int i = 0; i < READERS; i++) {
		int p = -1;
		hrw_raw_client *c = blocking_client(&p);
		ASSERT_NE(c, nullptr);
		ASSERT_TRUE(raw_subscribe(c, {static_cast<unsigned char>(tx->number), static_cast<unsigned char>(port)},
		                          {static_cast<unsigned char>(c->number), static_cast<unsigned char>(p)}));
		rx.push_back(c);
	}
	for (hrw_raw_client *c : rx)
		drain(c);

	struct big_reader {
		int fd;
		std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
		ssize_t result = 0;
		std::atomic<pid_t> tid{0};
		std::thread thread;
	};
	std::vector<std::unique_ptr<big_reader>> readers;
	for (hrw_raw_client *c : rx) {
		auto r = std::make_unique<big_reader>();
		r->fd = c->fd;
		big_reader *rp = r.get();
		r->thread = std::thread([rp] {
			rp->tid = gettid();
			rp->result = read(rp->fd, rp->buf.data(), rp->buf.size());
		});
		readers.push_back(std::move(r));
	}
	for (auto &r : readers)
		ASSERT_TRUE(hrw_wait_until([&] { return r->tid != 0 && hrw_task_state(getpid(), r->tid) == 'S'; }, 5000,
		                           2));

	snd_seq_event ev = hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_USR0, port);
	ev.data.raw32.d[0] = 0xabcd;
	ASSERT_TRUE(raw_send(tx, ev)) << strerror(errno);
	for (int i = 0; i < READERS; i++) {
		readers[i]->thread.join();
		ASSERT_EQ(readers[i]->result, 28) << "reader " << i;
		snd_seq_event got;
		memcpy(&got, readers[i]->buf.data(), sizeof got);
		EXPECT_EQ(got.type, SNDRV_SEQ_EVENT_USR0) << "reader " << i;
		EXPECT_EQ(got.dest.client, rx[i]->number) << "reader " << i;
		EXPECT_EQ(got.data.raw32.d[0], 0xabcdu) << "reader " << i;
	}
}

}  // namespace
