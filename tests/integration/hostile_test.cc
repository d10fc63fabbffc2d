// What a careless or hostile client, a bad command line or an odd device
// must not be able to do to the daemon or to other clients, seen through
// the real node: pile up subscriptions of one pair or on one port, read
// back bytes the interface does not define, take over another client's
// locked queue; option values the daemon cannot take; devices by the
// dozen, devices whose node goes without a hang-up, devices whose reads
// fail; an earlier daemon that is stopped but alive.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/integration/device_fixture.h"
#include "tests/integration/ump_compat.h"

namespace {

class HostileTest : public HrwDeviceTest {
protected:
	// The client's own information; its fields changed by `change` and
	// set again, when one is given.
	static snd_seq_client_info
	client_info(hrw_raw_client *c, const std::function<void(snd_seq_client_info &)> &change = nullptr)
	{
		snd_seq_client_info ci;
		memset(&ci, 0, sizeof ci);
		ci.client = c->number;
		EXPECT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, &ci), 0) << strerror(errno);
		if (change) {
			change(ci);
			EXPECT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_SET_CLIENT_INFO, &ci), 0) << strerror(errno);
		}
		return ci;
	}

	// aseqdump connects to 0:1 and prints the start of a client opened
	// after it.
	::testing::AssertionResult
	announce_port_heard()
	{
		hrw_proc *dump = start_aseqdump("0:1");
		if (dump == nullptr)
			return ::testing::AssertionFailure() << "aseqdump could not listen to 0:1";
		hrw_raw_client *late = open_raw();
		if (late == nullptr)
			return ::testing::AssertionFailure() << "no client to announce";
		const std::string start = "Client start client " + std::to_string(late->number);
		bool heard = hrw_wait_until([&] {
			std::vector<std::string> lines = wait_dump_lines(dump, dump_lines(dump).size() + 1, 100);
			return std::any_of(lines.begin(), lines.end(),
			                   [&](const std::string &l) { return l.find(start) != std::string::npos; });
		});
		if (!heard)
			return ::testing::AssertionFailure()
			       << "aseqdump printed no \"" << start << "\": " << dump->out;
		return ::testing::AssertionSuccess();
	}
};

constexpr unsigned ALL_CAPS = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_READ |
                              SNDRV_SEQ_PORT_CAP_SUBS_WRITE;

snd_seq_addr
at(const hrw_raw_client *c, int port)
{
	return {static_cast<unsigned char>(c->number), static_cast<unsigned char>(port)};
}

// The number of subscriptions on one side of a port, by QUERY_SUBS; -1
// when the port has none (the request then fails).
int
subs_count(hrw_raw_client *via, snd_seq_addr root, int type)
{
	snd_seq_query_subs q;
	memset(&q, 0, sizeof q);
	q.root = root;
	q.type = type;
	return ioctl(via->fd, SNDRV_SEQ_IOCTL_QUERY_SUBS, &q) == 0 ? q.num_subs : -1;
}

// A third client asks 3,000 times for the same pair with every mix of
// flags and queues: one subscription results, and a note crosses it once.
TEST_F(HostileTest, OnePairSubscribedOnce)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *tx = open_raw();
	hrw_raw_client *rx = open_raw();
	hrw_raw_client *third = open_raw();
	ASSERT_TRUE(tx && rx && third);
	int out = raw_port(tx, "out", ALL_CAPS);
	int in = raw_port(rx, "in", ALL_CAPS);
	ASSERT_TRUE(out >= 0 && in >= 0);

	int accepted = 0, busy = 0;
	uint32_t seed = 12345;
	for (int i = 0; i < 3000; i++) {
		seed = seed * 1103515245 + 12345;
		snd_seq_port_subscribe s;
		memset(&s, 0, sizeof s);
		s.sender = at(tx, out);
		s.dest = at(rx, in);
		// Mostly defined bits, now and then anything at all.
		s.flags = (seed >> 8) % 8 | (i % 7 == 0 ? seed & 0xfff00000u : 0);
		s.queue = static_cast<unsigned char>(seed >> 20);
		s.voices = seed >> 4;
		if (ioctl(third->fd, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &s) == 0)
			accepted++;
		else if (errno == EBUSY)
			busy++;
	}
	EXPECT_EQ(accepted, 1);
	EXPECT_EQ(busy, 2999);
	EXPECT_EQ(subs_count(third, at(tx, out), SNDRV_SEQ_QUERY_SUBS_READ), 1);
	EXPECT_EQ(subs_count(third, at(rx, in), SNDRV_SEQ_QUERY_SUBS_WRITE), 1);

	// The system's announce port is a sender like any other.
	int announce_subs = 0;
	for (uint32_t flags = 0; flags < 64; flags++) {
		snd_seq_port_subscribe s;
		memset(&s, 0, sizeof s);
		s.sender = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE};
		s.dest = at(rx, in);
		s.flags = flags;
		s.queue = static_cast<unsigned char>(flags / 8);
		announce_subs += ioctl(rx->fd, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &s) == 0;
	}
	EXPECT_EQ(announce_subs, 1);

	(void)raw_read(rx, 64, 200);  // the subscriptions' announcements
	snd_seq_event ev = hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_NOTEON, out);
	ev.data.note.note = 64;
	ev.data.note.velocity = 100;
	ASSERT_TRUE(raw_send(tx, ev)) << strerror(errno);
	int notes = 0;
	for (const snd_seq_event &e : raw_read(rx, 1024, 1000))
		notes += e.type == SNDRV_SEQ_EVENT_NOTEON && e.data.note.note == 64;
	EXPECT_EQ(notes, 1);
}

// A port side takes a bounded number of subscriptions: 256 destinations
// are connected, the next is refused with ENOMEM, and the port still
// works.
TEST_F(HostileTest, PortSideHoldsABoundedNumber)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *hub = open_raw();
	ASSERT_NE(hub, nullptr);
	int out = raw_port(hub, "out", ALL_CAPS);
	ASSERT_GE(out, 0);
	std::vector<snd_seq_addr> dests;
	while (dests.size() < 257) {
		hrw_raw_client *c = open_raw();
		ASSERT_NE(c, nullptr);
		for (int p = 0; p < 16 && dests.size() < 257; p++) {
			int port = raw_port(c, "in", ALL_CAPS);
			ASSERT_GE(port, 0) << strerror(errno);
			dests.push_back(at(c, port));
		}
	}
	for (size_t i = 0; i < 256; i++)
		ASSERT_TRUE(raw_subscribe(hub, at(hub, out), dests[i]))
			<< "subscription " << i << ": " << strerror(errno);
	EXPECT_FALSE(raw_subscribe(hub, at(hub, out), dests[256])) << "the 257th was accepted";
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(subs_count(hub, at(hub, out), SNDRV_SEQ_QUERY_SUBS_READ), 256);
}

// The System client's ports are everyone's: no side of 0:0 or 0:1 can be
// taken exclusively, by aconnect or by hand, in either direction.
TEST_F(HostileTest, SystemPortsAreNeverExclusive)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *hog = open_raw();
	ASSERT_NE(hog, nullptr);
	int port = raw_port(hog, "hog", ALL_CAPS);
	ASSERT_GE(port, 0);

	hrw_run_result r = hrw_run({"/usr/bin/aconnect", "-e", "0:1", std::to_string(hog->number) + ":0"});
	EXPECT_NE(r.status, 0) << "an exclusive subscription of 0:1 was accepted";
	EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;

	const snd_seq_addr timer = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_TIMER};
	const snd_seq_addr announce = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE};
	const struct {
		snd_seq_addr sender, dest;
	} pairs[] = {{announce, at(hog, port)}, {timer, at(hog, port)}, {at(hog, port), timer}};
	for (const auto &p : pairs) {
		SCOPED_TRACE(std::to_string(p.sender.client) + ":" + std::to_string(p.sender.port) + " to " +
		             std::to_string(p.dest.client) + ":" + std::to_string(p.dest.port));
		snd_seq_port_subscribe s;
		memset(&s, 0, sizeof s);
		s.sender = p.sender;
		s.dest = p.dest;
		s.flags = SNDRV_SEQ_PORT_SUBS_EXCLUSIVE;
		EXPECT_NE(ioctl(hog->fd, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &s), 0);
		EXPECT_EQ(errno, EPERM);
		// The same pair shared is fine, and leaves the side open to others.
		s.flags = 0;
		EXPECT_EQ(ioctl(hog->fd, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &s), 0) << strerror(errno);
	}

	EXPECT_TRUE(announce_port_heard());
}

// However many subscriptions the clients already hold on 0:1, a newcomer
// finds room: each client may hold a few, and the port has room for that
// many of every client.  One client tries an exclusive subscription while
// 16 clients subscribe every one of their 16 ports; aseqdump then still
// connects and hears of a client's start.
TEST_F(HostileTest, AnnouncePortHasRoomForEveryClient)
{
	ASSERT_TRUE(start_daemon({}));
	const snd_seq_addr announce = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE};
	hrw_raw_client *hog = open_raw();
	ASSERT_NE(hog, nullptr);
	int hog_port = raw_port(hog, "hog", ALL_CAPS);
	ASSERT_GE(hog_port, 0);
	snd_seq_port_subscribe ex;
	memset(&ex, 0, sizeof ex);
	ex.sender = announce;
	ex.dest = at(hog, hog_port);
	ex.flags = SNDRV_SEQ_PORT_SUBS_EXCLUSIVE;
	EXPECT_NE(ioctl(hog->fd, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &ex), 0);

	int total = 0;
	for (int i = 0; i < 16; i++) {
		hrw_raw_client *c = open_raw();
		ASSERT_NE(c, nullptr);
		int accepted = 0;
		for (int p = 0; p < 16; p++) {
			int port = raw_port(c, "listener", ALL_CAPS);
			ASSERT_GE(port, 0) << strerror(errno);
			if (raw_subscribe(c, announce, at(c, port)))
				accepted++;
			else
				EXPECT_EQ(errno, ENOMEM);
		}
		// Enough for what programs do (one listening port), and bounded.
		EXPECT_GE(accepted, 1);
		EXPECT_LT(accepted, 16);
		total += accepted;
	}
	EXPECT_EQ(subs_count(hog, announce, SNDRV_SEQ_QUERY_SUBS_READ), total);

	EXPECT_TRUE(announce_port_heard());
}

// Closing a client takes its own cells and leaves everyone else's.  22
// clients each leave 1,024 note-offs of direct notes pending (a minute off)
// and close beside a client that keeps as many pending: the closes go, and
// the survivor's cells stay, every one.  What the closes cost the other
// clients is a benchmark figure (harrowd_bench closes), not a test's.
TEST_F(HostileTest, ClosingWithPendingNoteOffsCostsItsOwnCells)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *watch = open_raw();
	ASSERT_NE(watch, nullptr);

	auto with_pending = [&](int notes) -> hrw_raw_client * {
		hrw_raw_client *c = open_raw();
		int port = c != nullptr ? raw_port(c, "player", ALL_CAPS) : -1;
		if (port < 0)
			return ADD_FAILURE() << strerror(errno), nullptr;
		snd_seq_event batch[64];
		for (snd_seq_event &ev : batch) {
			ev = hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_NOTE, port);
			ev.data.note.note = 60;
			ev.data.note.velocity = 90;
			ev.data.note.duration = 60000;
		}
		for (int sent = 0; sent < notes; sent += 64)
			if (write(c->fd, batch, sizeof batch) != ssize_t(sizeof batch))
				return ADD_FAILURE() << strerror(errno), nullptr;
		return c;
	};
	auto pending = [](hrw_raw_client *c) {
		snd_seq_client_pool pool;
		memset(&pool, 0, sizeof pool);
		pool.client = c->number;
		EXPECT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_GET_CLIENT_POOL, &pool), 0);
		return pool.output_pool - pool.output_free;
	};

	hrw_raw_client *survivor = with_pending(1024);
	ASSERT_NE(survivor, nullptr);
	std::vector<hrw_raw_client *> group;
	for (int i = 0; i < 22; i++) {
		hrw_raw_client *c = with_pending(1024);
		ASSERT_NE(c, nullptr) << "client " << i;
		group.push_back(c);
	}
	EXPECT_EQ(pending(group.back()), 1024) << "note-offs pending";

	std::vector<int> numbers;
	for (hrw_raw_client *c : group) {
		numbers.push_back(c->number);
		close_raw(c);
	}
	bool gone = hrw_wait_until(
		[&] {
			std::vector<snd_seq_client_info> all = clients(watch);
			return std::none_of(all.begin(), all.end(), [&](const snd_seq_client_info &ci) {
				return std::count(numbers.begin(), numbers.end(), ci.client) != 0;
			});
		},
		20000, 20);
	EXPECT_TRUE(gone) << "the clients did not go";
	EXPECT_EQ(pending(survivor), 1024) << "the survivor's note-offs";
}

// GET_SUBSCRIPTION hands anyone the record: only the fields the interface
// defines come back, never bytes the subscriber put in reserved or pad.
TEST_F(HostileTest, GetSubscriptionGivesOnlyDefinedFields)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *tx = open_raw();
	hrw_raw_client *rx = open_raw();
	hrw_raw_client *other = open_raw();
	ASSERT_TRUE(tx && rx && other);
	int out = raw_port(tx, "out", ALL_CAPS);
	int in = raw_port(rx, "in", ALL_CAPS);
	ASSERT_TRUE(out >= 0 && in >= 0);
	snd_seq_port_subscribe s;
	memset(&s, 0, sizeof s);
	s.sender = at(tx, out);
	s.dest = at(rx, in);
	s.voices = 3;
	s.flags = SNDRV_SEQ_PORT_SUBS_TIMESTAMP | 0x7000;
	s.queue = 2;
	memset(s.pad, 0xa5, sizeof s.pad);
	memcpy(s.reserved, "secret of the subscriber", 24);
	ASSERT_EQ(ioctl(tx->fd, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &s), 0) << strerror(errno);

	snd_seq_port_subscribe got;
	memset(&got, 0, sizeof got);
	got.sender = s.sender;
	got.dest = s.dest;
	ASSERT_EQ(ioctl(other->fd, SNDRV_SEQ_IOCTL_GET_SUBSCRIPTION, &got), 0) << strerror(errno);
	snd_seq_port_subscribe want;
	memset(&want, 0, sizeof want);
	want.sender = s.sender;
	want.dest = s.dest;
	want.voices = 3;
	want.flags = SNDRV_SEQ_PORT_SUBS_TIMESTAMP;
	want.queue = 2;
	EXPECT_EQ(memcmp(&got, &want, sizeof want), 0);
}

struct queue_state {
	unsigned tempo;
	int ppq;
	unsigned tick;
	int running;
};

queue_state
queue_now(hrw_raw_client *via, int q)
{
	snd_seq_queue_tempo t;
	memset(&t, 0, sizeof t);
	t.queue = q;
	EXPECT_EQ(ioctl(via->fd, SNDRV_SEQ_IOCTL_GET_QUEUE_TEMPO, &t), 0) << strerror(errno);
	snd_seq_queue_status st;
	memset(&st, 0, sizeof st);
	st.queue = q;
	EXPECT_EQ(ioctl(via->fd, SNDRV_SEQ_IOCTL_GET_QUEUE_STATUS, &st), 0) << strerror(errno);
	return {t.tempo, t.ppq, st.tick, st.running};
}

// Another client marks itself a user of a locked, running queue and leaves
// again: tempo, ppq, position and running state are the owner's still.
TEST_F(HostileTest, StrangerUsingALockedQueueChangesNothing)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *owner = open_raw();
	hrw_raw_client *stranger = open_raw();
	ASSERT_TRUE(owner && stranger);
	int port = raw_port(owner, "player", ALL_CAPS);
	ASSERT_GE(port, 0);
	snd_seq_queue_info info;
	memset(&info, 0, sizeof info);
	info.locked = 1;
	ASSERT_EQ(ioctl(owner->fd, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &info), 0) << strerror(errno);
	int q = info.queue;
	snd_seq_queue_tempo t;
	memset(&t, 0, sizeof t);
	t.queue = q;
	t.tempo = 250000;
	t.ppq = 480;
	ASSERT_EQ(ioctl(owner->fd, SNDRV_SEQ_IOCTL_SET_QUEUE_TEMPO, &t), 0) << strerror(errno);
	snd_seq_event start = hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_START, port);
	start.dest = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_TIMER};
	start.data.queue.queue = static_cast<unsigned char>(q);
	ASSERT_TRUE(raw_send(owner, start)) << strerror(errno);
	// 1,920 ticks a second: wait until the queue is well under way.
	ASSERT_TRUE(hrw_wait_until([&] { return queue_now(owner, q).tick >= 400; }));

	for (int used : {1, 0}) {
		SCOPED_TRACE(used ? "stranger joined" : "stranger left");
		queue_state before = queue_now(owner, q);
		snd_seq_queue_client qc;
		memset(&qc, 0, sizeof qc);
		qc.queue = q;
		qc.client = stranger->number;
		qc.used = used;
		EXPECT_EQ(ioctl(stranger->fd, SNDRV_SEQ_IOCTL_SET_QUEUE_CLIENT, &qc), 0) << strerror(errno);
		queue_state after = queue_now(owner, q);
		EXPECT_EQ(after.tempo, 250000u);
		EXPECT_EQ(after.ppq, 480);
		EXPECT_EQ(after.running, 1);
		EXPECT_GE(after.tick, before.tick) << "the position went back";
	}
}

// A skew of value 0 or base 0 is no skew a queue can take: asked for by
// SET_QUEUE_TEMPO or by a QUEUE_SKEW event to 0:0, it fails (EINVAL) and
// the queue keeps its skew, where it used to succeed and apply nothing.  A
// tempo request that leaves both skew fields 0, as a cleared record does,
// sets tempo and ppq only.
TEST_F(HostileTest, SkewOfNothingFails)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *c = open_raw();
	ASSERT_NE(c, nullptr);
	int port = raw_port(c, "player", ALL_CAPS);
	ASSERT_GE(port, 0);
	snd_seq_queue_info info;
	memset(&info, 0, sizeof info);
	ASSERT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &info), 0) << strerror(errno);
	auto tempo_now = [&] {
		snd_seq_queue_tempo t;
		memset(&t, 0, sizeof t);
		t.queue = info.queue;
		EXPECT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_GET_QUEUE_TEMPO, &t), 0) << strerror(errno);
		return t;
	};
	const unsigned skew0 = tempo_now().skew_value, base0 = tempo_now().skew_base;

	struct tempo_case {
		unsigned value, base;
		int err;  // 0: accepted
	};
	for (const tempo_case &k :
	     {tempo_case{0, 0x10000, EINVAL}, tempo_case{0x20000, 0, EINVAL}, tempo_case{0, 0, 0}}) {
		SCOPED_TRACE("SET_QUEUE_TEMPO skew " + std::to_string(k.value) + "/" + std::to_string(k.base));
		snd_seq_queue_tempo t;
		memset(&t, 0, sizeof t);
		t.queue = info.queue;
		t.tempo = 400000;
		t.ppq = 192;
		t.skew_value = k.value;
		t.skew_base = k.base;
		int rc = ioctl(c->fd, SNDRV_SEQ_IOCTL_SET_QUEUE_TEMPO, &t);
		EXPECT_EQ(rc == 0 ? 0 : errno, k.err);
		snd_seq_queue_tempo now = tempo_now();
		EXPECT_EQ(now.skew_value, skew0);
		EXPECT_EQ(now.skew_base, base0);
		EXPECT_EQ(now.ppq, k.err == 0 ? 192 : 96);
	}

	auto skew_event = [&](unsigned value, unsigned base) {
		snd_seq_event ev = hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_QUEUE_SKEW, port);
		ev.dest = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_TIMER};
		ev.data.queue.queue = static_cast<unsigned char>(info.queue);
		ev.data.queue.param.skew.value = value;
		ev.data.queue.param.skew.base = base;
		return ev;
	};
	for (auto [value, base] : {std::pair<unsigned, unsigned>{0, 0x10000}, {0x20000, 0}}) {
		SCOPED_TRACE("QUEUE_SKEW " + std::to_string(value) + "/" + std::to_string(base));
		snd_seq_event ev = skew_event(value, base);
		EXPECT_EQ(write(c->fd, &ev, sizeof ev), -1);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_EQ(tempo_now().skew_value, skew0);
	}
	// What comes before it in the same write still goes.
	snd_seq_event pair[2] = {skew_event(0x18000, 0x10000), skew_event(0, 0x10000)};
	EXPECT_EQ(write(c->fd, pair, sizeof pair), ssize_t(sizeof pair[0]));
	EXPECT_EQ(tempo_now().skew_value, 0x18000u);
}

// Every copy of an event is counted once, received or lost: 8 senders
// broadcast to 19 clients of 16 ports each, far faster than the readers
// read, and the copies read plus the losses the senders are charged come
// to exactly the copies sent, round after round.
TEST_F(HostileTest, BroadcastCopiesAreReceivedOrLostOnce)
{
	ASSERT_TRUE(start_daemon({}));
	constexpr int kSenders = 8, kReaders = 19, kPorts = 16, kEvents = 1024, kBatch = 64;
	std::vector<hrw_raw_client *> senders, readers;
	for (int i = 0; i < kReaders; i++) {
		hrw_raw_client *c = open_raw();
		ASSERT_NE(c, nullptr);
		client_info(c, [](snd_seq_client_info &ci) { ci.filter |= SNDRV_SEQ_FILTER_BROADCAST; });
		for (int p = 0; p < kPorts; p++)
			ASSERT_GE(raw_port(c, "in", ALL_CAPS), 0);
		readers.push_back(c);
	}
	for (int i = 0; i < kSenders; i++) {
		hrw_raw_client *c = open_raw();
		ASSERT_NE(c, nullptr);
		// Nothing is delivered to a port without write access.
		ASSERT_EQ(raw_port(c, "out", SNDRV_SEQ_PORT_CAP_READ), 0);
		senders.push_back(c);
	}
	auto lost = [&] {
		int64_t n = 0;
		for (hrw_raw_client *s : senders)
			n += client_info(s).event_lost;
		return n;
	};

	// Ends a read that waits (no SA_RESTART).
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = [](int) {};
	sigaction(SIGUSR1, &sa, nullptr);
	std::atomic<int64_t> received{0};
	std::atomic<bool> stop{false};
	std::atomic<int> finished{0};
	std::vector<std::thread> threads;
	// Half the readers wait in read (their reads kept by the daemon and
	// answered by the writes), half poll and read what is there.
	for (size_t i = 0; i < readers.size(); i++)
		threads.emplace_back([&, fd = readers[i]->fd, blocking = i % 2 == 0] {
			if (blocking)
				fcntl(fd, F_SETFL, 0);
			uint8_t buf[28 * 256];
			while (!stop) {
				pollfd pfd = {fd, POLLIN, 0};
				if (!blocking && poll(&pfd, 1, 20) <= 0)
					continue;
				ssize_t n = read(fd, buf, sizeof buf);
				for (ssize_t at = 0; at + 28 <= n; at += 28)
					received += reinterpret_cast<const snd_seq_event *>(buf + at)->type ==
					            SNDRV_SEQ_EVENT_USR0;
			}
			finished++;
		});
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		std::vector<std::thread> writers;
		for (hrw_raw_client *s : senders)
			writers.emplace_back([fd = s->fd] {
				snd_seq_event batch[kBatch];
				for (snd_seq_event &ev : batch) {
					ev = hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_USR0, 0);
					ev.dest = {SNDRV_SEQ_ADDRESS_BROADCAST, SNDRV_SEQ_ADDRESS_BROADCAST};
				}
				for (int sent = 0; sent < kEvents; sent += kBatch)
					while (write(fd, batch, sizeof batch) != ssize_t(sizeof batch))
						ASSERT_EQ(errno, EAGAIN) << strerror(errno);
			});
		for (std::thread &w : writers)
			w.join();
		const int64_t sent = int64_t(round + 1) * kSenders * kEvents * kReaders * kPorts;
		EXPECT_TRUE(hrw_wait_until([&] { return received + lost() >= sent; }, 20000, 20))
			<< received << " received and " << lost() << " lost of " << sent;
		EXPECT_EQ(received + lost(), sent) << received << " received";
	}
	stop = true;
	// Again until each has seen `stop`: a signal may come just before a read.
	EXPECT_TRUE(hrw_wait_until(
		[&] {
			for (std::thread &t : threads)
				pthread_kill(t.native_handle(), SIGUSR1);
			return finished == int(threads.size());
		},
		5000, 1));
	for (std::thread &t : threads)
		t.join();
}

// A copy that reaches its reader as several events (a 14-bit controller to
// a MIDI 1.0 UMP reader: MSB and LSB packets) goes whole or is one loss: a
// reader whose ring fills mid-copy gets neither half of it, and the losses
// its sender is charged count copies, not packets.
TEST_F(HostileTest, ConvertedCopiesGoWholeOrCountOnce)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *tx = open_raw();
	hrw_raw_client *rx = open_raw();
	ASSERT_TRUE(tx && rx);
	int ver = SNDRV_PROTOCOL_VERSION(1, 0, 3);
	ASSERT_EQ(ioctl(rx->fd, SNDRV_SEQ_IOCTL_USER_PVERSION, &ver), 0) << strerror(errno);
	client_info(rx, [](snd_seq_client_info &ci) { set_midi_version(ci, SNDRV_SEQ_CLIENT_UMP_MIDI_1_0); });
	int out = raw_port(tx, "out", ALL_CAPS);
	int in = raw_port(rx, "in", ALL_CAPS);
	ASSERT_TRUE(out >= 0 && in >= 0);
	ASSERT_TRUE(raw_subscribe(tx, at(tx, out), at(rx, in)));

	snd_seq_ump_event buf[64];
	while (read(rx->fd, buf, sizeof buf) > 0) {
	}  // the subscription's announcement
	// One single packet first, so that the ring fills in the middle of a
	// pair; then far more pairs than the ring holds.
	snd_seq_event one = hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_CONTROLLER, out);
	one.data.control.param = 1;
	ASSERT_TRUE(raw_send(tx, one));
	constexpr int kPairs = 2048;
	std::vector<snd_seq_event> pairs(64, hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_CONTROL14, out));
	for (snd_seq_event &ev : pairs) {
		ev.data.control.param = 7;
		ev.data.control.value = 0x1234;
	}
	for (int sent = 0; sent < kPairs; sent += 64)
		ASSERT_EQ(write(tx->fd, pairs.data(), pairs.size() * 28), ssize_t(pairs.size() * 28))
			<< strerror(errno);

	int msb = 0, lsb = 0;
	for (;;) {
		ssize_t n = read(rx->fd, buf, sizeof buf);
		if (n < 0 && errno == ENOSPC)
			continue;  // the overrun, told once
		if (n <= 0)
			break;
		for (ssize_t i = 0; i < n / ssize_t(sizeof buf[0]); i++) {
			const unsigned ctrl = (buf[i].ump[0] >> 8) & 0x7f;
			msb += ctrl == 7;
			lsb += ctrl == 39;
		}
	}
	const int lost = client_info(tx).event_lost;
	EXPECT_GT(msb, 0);
	EXPECT_EQ(msb, lsb) << "half a controller pair was read";
	EXPECT_EQ(msb + lost, kPairs) << msb << " pairs read, " << lost << " losses";
}

// A reader that changes its protocol with events waiting reads each of
// them in its new form or finds it counted lost, never a broken record:
// MIDI 2.0 to classic, classic to MIDI 2.0, and a protocol declared before
// UMP, which reads 28-byte records from then on.
TEST_F(HostileTest, ProtocolSwitchLeavesNoBrokenRecords)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *tx = open_raw();
	hrw_raw_client *rx = open_raw();
	ASSERT_TRUE(tx && rx);
	int out = raw_port(tx, "out", ALL_CAPS);
	int in = raw_port(rx, "in", ALL_CAPS);
	ASSERT_TRUE(out >= 0 && in >= 0);
	int ver = SNDRV_PROTOCOL_VERSION(1, 0, 3);
	ASSERT_EQ(ioctl(rx->fd, SNDRV_SEQ_IOCTL_USER_PVERSION, &ver), 0) << strerror(errno);
	auto set_version = [&](unsigned v) {
		client_info(rx, [v](snd_seq_client_info &ci) { set_midi_version(ci, v); });
	};
	auto lost = [&] { return client_info(tx).event_lost; };
	// Reads what waits in records of `size` bytes: the notes (classic or
	// UMP) and the USR0 events, failing on a record that is neither.
	auto drain = [&](size_t size, int *notes, int *usr) {
		*notes = *usr = 0;
		uint8_t buf[32 * 64];
		for (;;) {
			ssize_t n = read(rx->fd, buf, sizeof buf);
			if (n < 0 && errno == ENOSPC)
				continue;  // the loss, told once
			if (n <= 0)
				break;
			EXPECT_EQ(n % ssize_t(size), 0);
			for (ssize_t at = 0; at + ssize_t(size) <= n; at += ssize_t(size)) {
				const snd_seq_event *ev = reinterpret_cast<const snd_seq_event *>(buf + at);
				const bool ump = (ev->flags & SNDRV_SEQ_EVENT_UMP) != 0;
				EXPECT_FALSE(ump && size == 28) << "a UMP packet in a classic record";
				if (ump)
					*notes += ((reinterpret_cast<const snd_seq_ump_event *>(ev)->ump[0] >> 20) &
					           0xf) == 9;
				else if (ev->type == SNDRV_SEQ_EVENT_NOTEON)
					*notes += 1;
				else if (ev->type == SNDRV_SEQ_EVENT_USR0)
					*usr += 1;
				else
					EXPECT_TRUE(ev->type >= SNDRV_SEQ_EVENT_CLIENT_START)
						<< "record of type " << int(ev->type);
			}
		}
	};
	auto send = [&](int notes) {
		for (int i = 0; i < notes; i++) {
			snd_seq_event ev = hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_NOTEON, out);
			ev.data.note.note = static_cast<unsigned char>(60 + i);
			ev.data.note.velocity = 100;
			ASSERT_TRUE(raw_send(tx, ev));
		}
		ASSERT_TRUE(raw_send(tx, hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_USR0, out)));
	};
	ASSERT_TRUE(raw_subscribe(tx, at(tx, out), at(rx, in)));
	int notes, usr;

	set_version(SNDRV_SEQ_CLIENT_UMP_MIDI_2_0);
	drain(32, &notes, &usr);
	send(10);  // MIDI 2.0 packets wait, and a USR0, which has no UMP form
	set_version(SNDRV_SEQ_CLIENT_LEGACY_MIDI);
	drain(28, &notes, &usr);
	EXPECT_EQ(usr, 1) << "the classic event went";
	EXPECT_EQ(notes + lost(), 10) << notes << " read, " << lost() << " lost";

	const int lost_before = lost();
	send(5);  // classic notes wait
	set_version(SNDRV_SEQ_CLIENT_UMP_MIDI_2_0);
	drain(32, &notes, &usr);
	EXPECT_EQ(usr, 1);
	EXPECT_EQ(notes + lost() - lost_before, 5) << notes << " read";

	ver = SNDRV_PROTOCOL_VERSION(1, 0, 0);
	send(3);
	ASSERT_EQ(ioctl(rx->fd, SNDRV_SEQ_IOCTL_USER_PVERSION, &ver), 0) << strerror(errno);
	send(2);
	drain(28, &notes, &usr);
	EXPECT_EQ(usr, 2);
	EXPECT_GE(notes, 2) << "the notes sent after the switch arrive as classic ones";
}

// A value an option cannot take stops the daemon before it makes
// anything: a line saying why, the usage text, status 64.
TEST_F(HostileTest, BadOptionValuesAreRefused)
{
	hrw_run_result help = hrw_run({HRW_DAEMON, "-h"});
	ASSERT_EQ(help.status, 0);
	const std::string usage = help.err;
	ASSERT_EQ(usage.rfind("harrowd - RAW USB/socket to ALSA SEQ server\n", 0), 0u) << usage;

	struct bad_case {
		std::vector<std::string> args;
		std::string reason;
	};
	// clang-format off
	const bad_case cases[] = {
		{{"-s", "../dev/x"}, "harrowd: ../dev/x: illegal device name (a path below /dev, with no empty or .. part)"},
		{{"-s", "/dev/x"}, "harrowd: /dev/x: illegal device name (a path below /dev, with no empty or .. part)"},
		{{"-s", "x//y"}, "harrowd: x//y: illegal device name (a path below /dev, with no empty or .. part)"},
		{{"-m", "zz"}, "harrowd: zz: illegal mode (octal, at most 07777)"},
		{{"-m", "17777"}, "harrowd: 17777: illegal mode (octal, at most 07777)"},
		{{"-U", "99999999999"}, "harrowd: 99999999999: illegal user name"},
		{{"-G", "-5"}, "harrowd: -5: illegal group name"},
		{{"-i", "1000"}, "harrowd: 1000: illegal priority (1 to 99)"},
		{{"-i", "high"}, "harrowd: high: illegal priority (1 to 99)"},
	};
	// clang-format on
	for (const bad_case &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.args));
		std::vector<std::string> argv = {HRW_DAEMON};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		hrw_run_result r = hrw_run(argv, 5000);
		ASSERT_TRUE(WIFEXITED(r.status)) << "the daemon did not stop: " << r.status;
		EXPECT_EQ(WEXITSTATUS(r.status), 64);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, c.reason + "\n" + usage);
	}
	struct stat st;
	EXPECT_NE(lstat("/dev/x", &st), 0) << "a node was made where -s ../dev/x points";
	EXPECT_NE(lstat("/dev/snd", &st), 0);
}

// The descriptors a process has open.
int
open_descriptors(pid_t pid)
{
	std::vector<std::string> fds;
	return hrw_dir_names("/proc/" + std::to_string(pid) + "/fd", &fds) ? static_cast<int>(fds.size()) : -1;
}

// However many nodes match the filter, device clients leave 8 numbers for
// programs.
TEST_F(HostileTest, DevicesLeaveNumbersForPrograms)
{
	ASSERT_TRUE(start_daemon({"-F", "/dev/umidi"}));
	for (int i = 0; i < 185; i++)
		ASSERT_NE(plug("/dev/umidi" + std::to_string(i) + ".0"), nullptr);
	hrw_raw_client *first = nullptr;
	auto device_clients = [&] {
		std::vector<snd_seq_client_info> all = clients();
		return std::count_if(all.begin(), all.end(), [](const snd_seq_client_info &ci) {
			return ci.type == KERNEL_CLIENT && ci.client != SNDRV_SEQ_CLIENT_SYSTEM;
		});
	};
	ASSERT_TRUE(hrw_wait_until([&] { return device_clients() >= 183; }, 20000, 100));
	usleep(1500 * 1000);  // a scan pass more, for any device beyond them
	EXPECT_EQ(device_clients(), 183);
	for (int i = 0; i < 8; i++) {
		hrw_raw_client *c = open_raw();
		ASSERT_NE(c, nullptr) << "program " << i + 1 << " found no number";
		if (first == nullptr)
			first = c;
	}
	std::vector<snd_seq_client_info> all = clients(first);
	EXPECT_EQ(std::count_if(all.begin(), all.end(),
	                        [](const snd_seq_client_info &ci) { return ci.client != SNDRV_SEQ_CLIENT_SYSTEM; }),
	          191);
}

// Names that come and go without the device ever hanging up (the far end
// stays open): each one's client and descriptors go with its node.
TEST_F(HostileTest, NodeLeavingWithoutHangUpTakesItsDevice)
{
	ASSERT_TRUE(start_daemon({"-F", "/dev/umidi"}));
	hrw_raw_client *watch = open_raw();
	ASSERT_NE(watch, nullptr);
	int base = open_descriptors(daemon.pid);
	ASSERT_GT(base, 0);
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		std::vector<std::string> names;
		for (int i = 0; i < 10; i++)
			names.push_back("umidi" + std::to_string(round * 10 + i) + ".0");
		for (const std::string &n : names)
			ASSERT_NE(plug("/dev/" + n), nullptr);
		for (const std::string &n : names)
			ASSERT_GT(wait_client(n, 5000, watch), 0) << n;
		// The nodes go, their far ends stay open.
		for (const std::string &n : names) {
			std::string path = "/dev/" + n;
			ASSERT_EQ(umount2(path.c_str(), MNT_DETACH), 0) << strerror(errno);
			ASSERT_EQ(unlink(path.c_str()), 0);
		}
		for (const std::string &n : names)
			EXPECT_TRUE(hrw_wait_until([&] { return find_client(n, watch) < 0; }, 5000, 50))
				<< "the client of removed " << n << " stayed";
	}
	EXPECT_TRUE(hrw_wait_until([&] { return open_descriptors(daemon.pid) <= base; }, 5000, 50))
		<< open_descriptors(daemon.pid) << " descriptors, " << base << " before";
}

// A capture "device" whose reads fail without a hang-up (a directory:
// EISDIR) is taken as gone: its client leaves, the input thread does not
// spin on it, and the daemon serves on.
TEST_F(HostileTest, FailingReadsTakeTheDevice)
{
	ASSERT_EQ(mkdir("/dev/umidi-dir", 0755), 0);
	ASSERT_TRUE(start_daemon({"-C", "/dev/umidi-dir"}));
	hrw_raw_client *watch = open_raw();
	ASSERT_NE(watch, nullptr);
	EXPECT_GT(wait_client("umidi-dir", 5000, watch), 0);
	EXPECT_TRUE(hrw_wait_until([&] { return find_client("umidi-dir", watch) < 0; }, 5000, 20))
		<< "the client of a device whose reads fail stayed";
	EXPECT_EQ(rmdir("/dev/umidi-dir"), 0);
}

// An earlier daemon is stopped (SIGSTOP), not dead: its mount never
// answers.  A new daemon gives up on it in bounded time with the reason,
// ends at once on SIGTERM meanwhile, and leaves the old one its node.
TEST_F(HostileTest, StoppedDaemonDoesNotHangStartUp)
{
	ASSERT_TRUE(start_daemon({}));
	ASSERT_EQ(kill(daemon.pid, SIGSTOP), 0);
	// Every thread of it stopped, so that none takes the next request.
	auto all_stopped = [pid = daemon.pid] {
		std::vector<std::string> tasks;
		if (!hrw_dir_names("/proc/" + std::to_string(pid) + "/task", &tasks))
			return false;
		return std::all_of(tasks.begin(), tasks.end(), [pid](const std::string &t) {
			return hrw_task_state(pid, static_cast<pid_t>(atoi(t.c_str()))) == 'T';
		});
	};
	ASSERT_TRUE(hrw_wait_until(all_stopped));

	int64_t t0 = hrw_now_ms();
	hrw_run_result r = hrw_run({HRW_DAEMON}, 15000);
	EXPECT_TRUE(WIFEXITED(r.status)) << "start-up hung: " << r.status;
	EXPECT_EQ(WEXITSTATUS(r.status), 64);
	EXPECT_EQ(r.err,
	          "harrowd: Could not create '/dev/snd/seq': the mount there does not answer (a stopped daemon?); "
	          "end that daemon or detach the mount (umount -l), then start again\n");
	EXPECT_LT(hrw_now_ms() - t0, 10000);

	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
		hrw_proc second;
		ASSERT_TRUE(hrw_spawn(&second, {HRW_DAEMON, "-s", "snd/seq"}));
		usleep(300 * 1000);  // inside its check of the old mount
		EXPECT_FALSE(hrw_proc_ended(&second));
		int status = hrw_proc_stop(&second, sig, 5000);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << second.err;
	}

	ASSERT_EQ(kill(daemon.pid, SIGCONT), 0);
	hrw_raw_client *c = open_raw();
	EXPECT_NE(c, nullptr) << "the first daemon lost its node";
}

}  // namespace
