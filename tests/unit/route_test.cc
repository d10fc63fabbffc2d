// Routing: echo, subscribers in order, the addressing rules, the delivery
// checks, full rings and their loss counts, and stamping of each
// delivery's own copy.
#include <algorithm>

#include "queue/queue.h"
#include "route/announce.h"
#include "tests/unit/core_fixture.h"

namespace {

class RouteTest : public CoreTest {};

TEST_F(RouteTest, EchoReturnsToTheSenderOnly)
{
	hrw_client *a = client(CUSE_FFLAG_WRITE);  // can_receive is not consulted
	hrw_client *b = client();
	port(a, 2);
	port(a, 3, SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ);
	port(b, 0);
	ASSERT_EQ(subscribe(b, addr(a, 2), addr(b, 0)), 0);
	ASSERT_EQ(subscribe(b, addr(a, 3), addr(b, 0)), 0);
	drain(a);
	drain(b);

	snd_seq_event ev = note_from(a, 2, SNDRV_SEQ_EVENT_ECHO);
	ev.time.tick = 1234;
	ev.flags = SNDRV_SEQ_TIME_MODE_REL;
	ev.dest = addr(b, 0);
	dispatch(a, ev);
	std::vector<snd_seq_event> got = drain(a);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].dest.client, a->number);
	EXPECT_EQ(got[0].dest.port, 2);
	EXPECT_EQ(got[0].time.tick, 1234u);
	EXPECT_EQ(got[0].flags, SNDRV_SEQ_TIME_MODE_REL);
	EXPECT_EQ(got[0].queue, SNDRV_SEQ_QUEUE_DIRECT);
	EXPECT_TRUE(drain(b).empty());

	// From a port that does not accept writes the echo is lost uncounted.
	dispatch(a, note_from(a, 3, SNDRV_SEQ_EVENT_ECHO));
	EXPECT_TRUE(drain(a).empty());
	EXPECT_TRUE(drain(b).empty());
	EXPECT_EQ(a->event_lost, 0);
}

TEST_F(RouteTest, SubscribersInOrderWithTheirOwnDest)
{
	hrw_client *a = client();
	hrw_client *b = client();
	hrw_client *c = client();
	port(a, 0);
	port(b, 4);
	port(b, 2);
	port(c, 1);
	ASSERT_EQ(subscribe(a, addr(a, 0), addr(b, 4)), 0);
	ASSERT_EQ(subscribe(a, addr(a, 0), addr(c, 1)), 0);
	ASSERT_EQ(subscribe(a, addr(a, 0), addr(b, 2)), 0);
	drain(b);
	drain(c);

	dispatch(a, note_from(a, 0));
	std::vector<snd_seq_event> at_b = drain(b), at_c = drain(c);
	ASSERT_EQ(at_b.size(), 2u);
	ASSERT_EQ(at_c.size(), 1u);
	EXPECT_EQ(at_b[0].dest.port, 4);
	EXPECT_EQ(at_b[1].dest.port, 2);
	EXPECT_EQ(at_b[0].dest.client, b->number);
	EXPECT_EQ(at_c[0].dest.port, 1);
	EXPECT_EQ(at_c[0].dest.client, c->number);
	EXPECT_EQ(at_b[0].data.note.note, 60);
	EXPECT_EQ(at_b[0].source.client, a->number);
}

// Where `dest` sends an event: 254 the source port's subscribers, a port
// of any client without subscription, 255 as port every port of that
// client, 255 as client every client but the sender that asked for
// broadcasts; client 0 takes nothing (queue control acts and goes no
// further).  Each delivery makes
// the usual checks: write access, can_receive, the client existing.
TEST_F(RouteTest, AddressingRules)
{
	hrw_client *s = client();
	hrw_client *b = client();
	hrw_client *c = client();
	hrw_client *mute = client(CUSE_FFLAG_WRITE);  // opened without read access
	hrw_client *e = client();
	port(s, 0);
	port(s, 1);
	port(b, 4);
	port(b, 2);
	port(b, 6, SNDRV_SEQ_PORT_CAP_READ);  // takes no writes
	port(c, 0);
	port(mute, 0);
	port(e, 3);
	ASSERT_EQ(subscribe(s, addr(s, 0), addr(b, 4)), 0);
	ASSERT_EQ(subscribe(s, addr(s, 1), addr(c, 0)), 0);
	drain(b);
	drain(c);
	// e never asked for broadcasts; neither did the sender.
	locked([&] {
		for (hrw_client *x : {s, b, c, mute})
			x->filter |= SNDRV_SEQ_FILTER_BROADCAST;
	});
	const uint8_t B = static_cast<uint8_t>(b->number), C = static_cast<uint8_t>(c->number);
	const uint8_t M = static_cast<uint8_t>(mute->number), S = static_cast<uint8_t>(s->number);
	const uint8_t any = SNDRV_SEQ_ADDRESS_BROADCAST, subs = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;

	struct row {
		const char *what;
		int from;
		snd_seq_addr dest;
		std::vector<std::string> got;  // client:port as delivered, client by client
	};
	const std::string b4 = std::to_string(B) + ":4", b2 = std::to_string(B) + ":2";
	const std::string c0 = std::to_string(C) + ":0", e3 = std::to_string(e->number) + ":3";
	const std::string s0 = std::to_string(S) + ":0";
	const row rows[] = {
		{"subscribers of port 0", 0, {subs, SNDRV_SEQ_ADDRESS_UNKNOWN}, {b4}},
		{"subscribers of port 1", 1, {subs, 0}, {c0}},
		{"one port, no subscription", 0, {B, 2}, {b2}},
		{"one port without write access", 0, {B, 6}, {}},
		{"every port of a client", 0, {B, any}, {b4, b2}},
		{"a client that cannot receive", 0, {M, 0}, {}},
		{"no such client", 0, {30, 0}, {}},
		{"no such port", 0, {C, 5}, {}},
		{"the sender's own port", 1, {S, 0}, {s0}},
		{"broadcast to port 0", 0, {any, 0}, {c0}},
		{"broadcast to every port", 0, {any, any}, {b4, b2, c0}},
		{"addressed to a client that takes no broadcasts", 0, {static_cast<uint8_t>(e->number), 3}, {e3}},
		{"system timer", 0, {0, 0}, {}},
		{"system announce port", 0, {0, 1}, {}},
		{"every port of the system", 0, {0, any}, {}},
		{"from no port of the sender", 9, {B, 2}, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		snd_seq_event ev = note_from(s, r.from);
		ev.dest = r.dest;
		dispatch(s, ev);
		std::vector<std::string> got;
		for (hrw_client *x : {s, b, c, mute, e})
			for (const snd_seq_event &d : drain(x)) {
				got.push_back(std::to_string(d.dest.client) + ":" + std::to_string(d.dest.port));
				EXPECT_EQ(d.dest.client, x->number);
				EXPECT_EQ(d.source.client, S);
				EXPECT_EQ(d.data.note.note, 60);
			}
		EXPECT_EQ(got, r.got);
	}
	EXPECT_EQ(s->event_lost, 0);
}

struct filter_case {
	const char *what;
	int fflags;
	uint32_t filter;
	uint32_t caps;
	uint8_t type;
	bool delivered;
};

TEST_F(RouteTest, DeliveryChecks)
{
	constexpr int rw = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE;
	constexpr uint32_t use = SNDRV_SEQ_FILTER_USE_EVENT;
	const filter_case cases[] = {
		{"plain", rw, 0, HRW_CAP_ALL, SNDRV_SEQ_EVENT_NOTEON, true},
		{"filter passes bit 7", rw, use, HRW_CAP_ALL, SNDRV_SEQ_EVENT_NOTEOFF, true},
		{"filter stops bit 6", rw, use, HRW_CAP_ALL, SNDRV_SEQ_EVENT_NOTEON, false},
		{"map unused without bit 31", rw, 0x7fffffff, HRW_CAP_ALL, SNDRV_SEQ_EVENT_NOTEON, true},
		{"can_receive clear", CUSE_FFLAG_WRITE, 0, HRW_CAP_ALL, SNDRV_SEQ_EVENT_NOTEON, false},
		{"no CAP_WRITE", rw, 0, SNDRV_SEQ_PORT_CAP_READ, SNDRV_SEQ_EVENT_NOTEON, false},
	};
	for (const filter_case &tc : cases) {
		SCOPED_TRACE(tc.what);
		hrw_client *a, *b;
		std::tie(a, b) = linked_pair(tc.fflags);
		hrw_port *bp = b->ports.first;
		locked([&] {
			bp->capability = tc.caps;
			b->filter = tc.filter;
			b->event_filter[0] = 1 << 7;
		});
		drain(b);
		dispatch(a, note_from(a, 0, tc.type));
		EXPECT_EQ(drain(b).size(), tc.delivered ? 1u : 0u);
		EXPECT_EQ(a->event_lost, 0);
		ASSERT_EQ(close_client(files.back()), 0);
		ASSERT_EQ(close_client(files.back()), 0);
	}
}

TEST_F(RouteTest, FullRingCountsOnTheOrigin)
{
	hrw_client *a, *b;
	std::tie(a, b) = linked_pair();
	ASSERT_EQ(listen(b, 0), 0);
	drain(b);
	for (uint32_t i = 0; i < HRW_IN_RING_SIZE; i++)
		dispatch(a, note_from(a, 0));
	EXPECT_EQ(hrw_ring_count(b), HRW_IN_RING_SIZE);
	EXPECT_EQ(a->event_lost, 0);
	dispatch(a, note_from(a, 0));
	dispatch(a, note_from(a, 0));
	EXPECT_EQ(a->event_lost, 2);
	EXPECT_EQ(b->event_lost, 0);

	// An announcement into the full ring is charged to the system client
	// that sent it, like any lost delivery.
	locked([&] { hrw_announce_port(SNDRV_SEQ_EVENT_PORT_CHANGE, a->number, 0); });
	EXPECT_EQ(b->event_lost, 0);
	EXPECT_EQ(hrw_system_client()->event_lost, 1);
	locked([&] { hrw_system_client()->event_lost = 0; });

	locked([&] { b->program->in_read++; });
	snd_seq_event last = note_from(a, 0);
	last.data.note.note = 99;
	dispatch(a, last);
	EXPECT_EQ(a->event_lost, 2);
	std::vector<snd_seq_event> got = drain(b);
	ASSERT_EQ(got.size(), HRW_IN_RING_SIZE);
	EXPECT_EQ(got.back().data.note.note, 99);
}

// Queue q is made allocated by hand; the queue code does the stamping.
class StampTest : public RouteTest {
protected:
	static constexpr int q = 3;
	void
	SetUp() override
	{
		RouteTest::SetUp();
		locked([&] {
			hrw_queue_set_defaults(&hrw_queues[q]);
			// Owned by no client, so closing one never frees it;
			// an earlier test may have left any number here.
			hrw_queues[q].owner = 0;
			hrw_queues[q].flags = HRW_Q_ALLOCATED;
			hrw_queues[q].cur_tick = 480;
		});
	}
	void
	TearDown() override
	{
		locked([&] { hrw_queues[q].flags &= ~HRW_Q_ALLOCATED; });
		RouteTest::TearDown();
	}
};

TEST_F(StampTest, EachDeliveryStampsItsOwnCopy)
{
	hrw_client *a = client();
	hrw_client *b = client();
	hrw_client *c = client();
	port(a, 0);
	hrw_port *stamped = port(b, 0);
	port(c, 0);
	locked([&] {
		stamped->ts_flags = HRW_TS_ON;
		stamped->ts_queue = q;
	});
	ASSERT_EQ(subscribe(a, addr(a, 0), addr(b, 0)), 0);
	ASSERT_EQ(subscribe(a, addr(a, 0), addr(c, 0)), 0);
	drain(b);
	drain(c);

	snd_seq_event ev = note_from(a, 0);
	ev.time.tick = 7;
	ev.flags = SNDRV_SEQ_TIME_MODE_REL;
	locked([&] { hrw_dispatch_event(a, &ev); });
	std::vector<snd_seq_event> at_b = drain(b), at_c = drain(c);
	ASSERT_EQ(at_b.size(), 1u);
	ASSERT_EQ(at_c.size(), 1u);
	EXPECT_EQ(at_b[0].queue, q);
	EXPECT_EQ(at_b[0].flags & (SNDRV_SEQ_TIME_STAMP_MASK | SNDRV_SEQ_TIME_MODE_MASK), 0);
	EXPECT_EQ(at_b[0].time.tick, 480u);
	// The other subscriber and the caller keep the event as sent.
	EXPECT_EQ(at_c[0].queue, SNDRV_SEQ_QUEUE_DIRECT);
	EXPECT_EQ(at_c[0].time.tick, 7u);
	EXPECT_EQ(at_c[0].flags, SNDRV_SEQ_TIME_MODE_REL);
	EXPECT_EQ(ev.queue, SNDRV_SEQ_QUEUE_DIRECT);
	EXPECT_EQ(ev.time.tick, 7u);
	EXPECT_EQ(ev.flags, SNDRV_SEQ_TIME_MODE_REL);
}

TEST_F(StampTest, SubscriptionStampsWhenThePortCannot)
{
	hrw_client *a = client();
	hrw_client *b = client();
	port(a, 0);
	hrw_port *bp = port(b, 0);
	locked([&] {
		bp->ts_flags = HRW_TS_ON | HRW_TS_REAL;
		bp->ts_queue = q + 1;  // not allocated
	});
	ASSERT_EQ(subscribe(a, addr(a, 0), addr(b, 0), SNDRV_SEQ_PORT_SUBS_TIMESTAMP, q), 0);
	drain(b);
	dispatch(a, note_from(a, 0));
	std::vector<snd_seq_event> got = drain(b);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].queue, q);
	EXPECT_EQ(got[0].flags & SNDRV_SEQ_TIME_STAMP_MASK, SNDRV_SEQ_TIME_STAMP_TICK);
	EXPECT_EQ(got[0].time.tick, 480u);
}

struct stamp_case {
	const char *what;
	uint8_t port_ts;
	int port_queue;
	uint32_t sub_flags;
	uint8_t sub_queue;
	uint8_t queue;  // what the delivered event carries
	bool real;
};

// Which stamp a delivery gets: the port's when its queue is allocated, the
// subscription's otherwise, none when neither asks.  The timer thread does
// not run here, so a queue's position is exactly what the test set.
TEST_F(StampTest, PortFirstThenSubscription)
{
	constexpr uint32_t TS = SNDRV_SEQ_PORT_SUBS_TIMESTAMP;
	constexpr uint32_t TR = SNDRV_SEQ_PORT_SUBS_TIME_REAL;
	const stamp_case cases[] = {
		{"port real", HRW_TS_ON | HRW_TS_REAL, q, 0, 0, q, true},
		{"port tick over the subscription", HRW_TS_ON, q, TS | TR, q, q, false},
		{"port queue too high, subscription real", HRW_TS_ON, 200, TS | TR, q, q, true},
		{"real bit alone stamps nothing", HRW_TS_REAL, q, TR, q, SNDRV_SEQ_QUEUE_DIRECT, false},
		{"neither asks", 0, q, 0, q, SNDRV_SEQ_QUEUE_DIRECT, false},
	};
	locked([&] {
		hrw_queues[q].cur_sec = 5;
		hrw_queues[q].cur_nsec = 250;
	});
	for (const stamp_case &tc : cases) {
		SCOPED_TRACE(tc.what);
		hrw_client *a = client();
		hrw_client *b = client();
		port(a, 0);
		hrw_port *bp = port(b, 0);
		locked([&] {
			bp->ts_flags = tc.port_ts;
			bp->ts_queue = tc.port_queue;
		});
		ASSERT_EQ(subscribe(a, addr(a, 0), addr(b, 0), tc.sub_flags, tc.sub_queue), 0);
		drain(b);
		snd_seq_event ev = note_from(a, 0);
		ev.time.time = {11, 22};
		ev.flags = SNDRV_SEQ_TIME_MODE_REL;
		dispatch(a, ev);
		std::vector<snd_seq_event> got = drain(b);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].queue, tc.queue);
		if (tc.queue == SNDRV_SEQ_QUEUE_DIRECT) {
			EXPECT_EQ(got[0].flags, SNDRV_SEQ_TIME_MODE_REL);
			EXPECT_EQ(got[0].time.time.tv_sec, 11u);
		} else if (tc.real) {
			EXPECT_EQ(got[0].flags & (SNDRV_SEQ_TIME_STAMP_MASK | SNDRV_SEQ_TIME_MODE_MASK),
			          SNDRV_SEQ_TIME_STAMP_REAL);
			EXPECT_EQ(got[0].time.time.tv_sec, 5u);
			EXPECT_EQ(got[0].time.time.tv_nsec, 250u);
		} else {
			EXPECT_EQ(got[0].flags & (SNDRV_SEQ_TIME_STAMP_MASK | SNDRV_SEQ_TIME_MODE_MASK), 0);
			EXPECT_EQ(got[0].time.tick, 480u);
		}
		while (!files.empty())
			ASSERT_EQ(close_client(files.back()), 0);
	}
}

// Queue control addressed to the system timer port acts on its queue and
// is told from 0:0 to that port's subscribers, stamped with the queue's
// tick after the change, and reaches nobody else; control the sender may
// not give, or that names no queue, is told to nobody.  The same start
// sent to the subscribers reaches them and leaves the queue alone.
TEST_F(StampTest, QueueControlAtTheTimerPortIsToldFromThere)
{
	hrw_client *a, *b;
	std::tie(a, b) = linked_pair();
	hrw_client *timer = client();
	port(timer, 0);
	ASSERT_EQ(subscribe(timer, {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_TIMER}, addr(timer, 0)), 0);
	drain(timer);
	auto control = [&](uint8_t type, uint32_t queue) {
		snd_seq_event ev = note_from(a, 0, type);
		ev.dest = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_TIMER};
		ev.data.queue = {};
		ev.data.queue.queue = static_cast<uint8_t>(queue);
		ev.data.queue.param.value = 250000;
		dispatch(a, ev);
	};

	control(SNDRV_SEQ_EVENT_START, q);
	EXPECT_TRUE(hrw_queues[q].flags & HRW_Q_RUNNING);
	EXPECT_TRUE(drain(b).empty());
	locked([&] { hrw_queues[q].cur_tick = 96; });
	control(SNDRV_SEQ_EVENT_TEMPO, q);
	EXPECT_EQ(hrw_queues[q].tempo, 250000u);
	std::vector<snd_seq_event> got = drain(timer);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].type, SNDRV_SEQ_EVENT_START);
	EXPECT_EQ(got[0].time.tick, 0u);
	EXPECT_EQ(got[1].type, SNDRV_SEQ_EVENT_TEMPO);
	EXPECT_EQ(got[1].data.queue.param.value, 250000);
	EXPECT_GE(got[1].time.tick, 96u);
	for (const snd_seq_event &ev : got) {
		EXPECT_EQ(ev.source.client, SNDRV_SEQ_CLIENT_SYSTEM);
		EXPECT_EQ(ev.source.port, SNDRV_SEQ_PORT_SYSTEM_TIMER);
		EXPECT_EQ(ev.dest.client, timer->number);
		EXPECT_EQ(ev.queue, q);
		EXPECT_EQ(ev.data.queue.queue, q);
		EXPECT_EQ(ev.flags, SNDRV_SEQ_TIME_STAMP_TICK | SNDRV_SEQ_TIME_MODE_ABS);
	}

	locked([&] {
		hrw_queues[q].flags |= HRW_Q_LOCKED;
		hrw_queues[q].owner = timer->number;
	});
	control(SNDRV_SEQ_EVENT_STOP, q);
	EXPECT_TRUE(hrw_queues[q].flags & HRW_Q_RUNNING) << "a locked queue is its owner's";
	control(SNDRV_SEQ_EVENT_STOP, 40);
	EXPECT_TRUE(drain(timer).empty());
	locked([&] {
		hrw_queues[q].flags &= ~(HRW_Q_RUNNING | HRW_Q_LOCKED);
		hrw_queues[q].owner = 0;
	});

	snd_seq_event ev = note_from(a, 0, SNDRV_SEQ_EVENT_START);
	ev.data.queue = {};
	ev.data.queue.queue = q;
	dispatch(a, ev);
	EXPECT_FALSE(hrw_queues[q].flags & HRW_Q_RUNNING);
	EXPECT_TRUE(drain(timer).empty());
	got = drain(b);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].type, SNDRV_SEQ_EVENT_START);
	EXPECT_EQ(got[0].dest.client, b->number);
}

// What every destination of a run receives, and the losses counted, are
// those of the same events dispatched one by one: a lone subscriber whose
// ring has room for two; then with it the sender's own port, a plain
// reader, a port that stamps, a subscription that stamps, a MIDI 2.0 reader
// (converted), a type filter and a reader opened without read access,
// and each of those that stamp, convert or filter alone; and then more
// subscribers than a run looks up at once.
TEST_F(StampTest, RunDeliversAsOneByOne)
{
	hrw_client *a = client();
	port(a, 0);
	port(a, 1);
	std::vector<hrw_client *> readers;
	auto reader = [&](int fflags = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE) {
		hrw_client *c = client(fflags);
		port(c, 0);
		readers.push_back(c);
		return c;
	};
	reader();
	hrw_client *port_stamps = reader();
	hrw_client *sub_stamps = reader();
	hrw_client *midi2 = reader();
	hrw_client *filtered = reader();
	hrw_client *almost_full = reader();
	reader(CUSE_FFLAG_WRITE);
	locked([&] {
		hrw_port *p = hrw_find_port(port_stamps, 0);
		p->ts_flags = HRW_TS_ON;
		p->ts_queue = q;
		midi2->midi_version = SNDRV_SEQ_CLIENT_UMP_MIDI_2_0;
		filtered->filter = SNDRV_SEQ_FILTER_USE_EVENT;
		filtered->event_filter[SNDRV_SEQ_EVENT_NOTEOFF / 8] = 1 << (SNDRV_SEQ_EVENT_NOTEOFF % 8);
	});
	// First the almost full ring alone, then everyone.
	ASSERT_EQ(subscribe(a, addr(a, 0), addr(almost_full, 0)), 0);

	std::vector<snd_seq_event> evs;
	for (uint8_t type : {SNDRV_SEQ_EVENT_NOTEON, SNDRV_SEQ_EVENT_NOTEOFF, SNDRV_SEQ_EVENT_CONTROLLER,
	                     SNDRV_SEQ_EVENT_NOTEON, SNDRV_SEQ_EVENT_PGMCHANGE}) {
		snd_seq_event ev = note_from(a, 0, type);
		ev.data.note.note = static_cast<uint8_t>(60 + evs.size());
		evs.push_back(ev);
	}

	struct outcome {
		std::vector<std::vector<snd_seq_event>> rings;  // the sender's, then each reader's
		int32_t lost;
		bool overrun;  // the almost full ring's mark for its reader
	};
	// Each way from the same state: the rings empty but the almost full
	// one, and nothing lost yet.
	auto route = [&](bool as_run) {
		drain(a);
		for (hrw_client *c : readers)
			drain(c);
		outcome out;
		locked([&] {
			almost_full->program->in_write += HRW_IN_RING_SIZE - 2;
			a->event_lost = 0;
			std::vector<snd_seq_event> run = evs;
			if (as_run)
				hrw_dispatch_run(a, run.data(), static_cast<int>(run.size()));
			for (size_t i = 0; !as_run && i < run.size(); i++)
				hrw_dispatch_event(a, &run[i]);
			almost_full->program->in_read += HRW_IN_RING_SIZE - 2;
			out.lost = a->event_lost;
			out.overrun = (almost_full->status & HRW_OVERRUN) != 0;
			almost_full->status &= ~HRW_OVERRUN;
		});
		out.rings.push_back(drain(a));
		for (hrw_client *c : readers)
			out.rings.push_back(drain(c));
		return out;
	};
	auto same = [&](const char *what) {
		SCOPED_TRACE(what);
		outcome one = route(false), run = route(true);
		EXPECT_EQ(one.lost, run.lost);
		EXPECT_EQ(one.overrun, run.overrun);
		EXPECT_EQ(one.rings.size(), run.rings.size());
		for (size_t c = 0; c < one.rings.size() && c < run.rings.size(); c++) {
			EXPECT_EQ(one.rings[c].size(), run.rings[c].size()) << "ring " << c;
			for (size_t i = 0; i < one.rings[c].size() && i < run.rings[c].size(); i++)
				EXPECT_EQ(memcmp(&one.rings[c][i], &run.rings[c][i], sizeof(snd_seq_event)), 0)
					<< "ring " << c << " event " << i;
		}
		return one;
	};
	outcome got = same("one subscriber");
	EXPECT_EQ(got.lost, 3) << "the almost full ring took two";
	EXPECT_TRUE(got.overrun);

	// Each reader that stamps, converts or filters alone: a lone
	// destination takes the run at once.
	auto subscribe_reader = [&](hrw_client *c) {
		const bool stamp = c == sub_stamps;
		const uint32_t flags = stamp ? SNDRV_SEQ_PORT_SUBS_TIMESTAMP : 0;
		return subscribe(a, addr(a, 0), addr(c, 0), flags, stamp ? q : 0);
	};
	ASSERT_EQ(unsubscribe(a, addr(a, 0), addr(almost_full, 0)), 0);
	for (hrw_client *c : {port_stamps, sub_stamps, midi2, filtered}) {
		ASSERT_EQ(subscribe_reader(c), 0);
		got = same("alone");
		const size_t ring =
			1 + static_cast<size_t>(std::find(readers.begin(), readers.end(), c) - readers.begin());
		EXPECT_FALSE(got.rings[ring].empty()) << "reader " << ring;
		ASSERT_EQ(unsubscribe(a, addr(a, 0), addr(c, 0)), 0);
	}
	ASSERT_EQ(subscribe(a, addr(a, 0), addr(almost_full, 0)), 0);

	ASSERT_EQ(subscribe(a, addr(a, 0), addr(a, 1)), 0);
	for (hrw_client *c : readers) {
		if (c == almost_full)
			continue;
		ASSERT_EQ(subscribe_reader(c), 0);
	}
	got = same("eight subscribers");
	EXPECT_EQ(got.lost, 3) << "the almost full ring took two";
	EXPECT_EQ(got.rings[0].size(), 5u) << "the sender's own port";
	EXPECT_EQ(got.rings[1].size(), 5u) << "a plain reader";
	EXPECT_EQ(got.rings[5].size(), 1u) << "the type filter";
	EXPECT_EQ(got.rings[7].size(), 0u) << "no read access";

	// Past the subscribers a run looks up at once.
	while (readers.size() < 20)
		ASSERT_EQ(subscribe(a, addr(a, 0), addr(reader(), 0)), 0);
	got = same("twenty-one subscribers");
	EXPECT_EQ(got.rings.back().size(), 5u) << "the last subscriber";
}

}  // namespace
