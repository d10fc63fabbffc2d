// Subscriptions: the permission table, one record per pair and the bound
// on a side, the exclusive mark, the undo of a refused subscribe, the announcements each
// owner receives, the query requests, and a race of requests, port
// deletion and traffic.
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "route/remove.h"
#include "tests/unit/core_fixture.h"

namespace {

class SubscriptionTest : public CoreTest {};

constexpr uint32_t R = SNDRV_SEQ_PORT_CAP_READ;
constexpr uint32_t W = SNDRV_SEQ_PORT_CAP_WRITE;
constexpr uint32_t SR = SNDRV_SEQ_PORT_CAP_SUBS_READ;
constexpr uint32_t SW = SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
constexpr uint32_t NX = SNDRV_SEQ_PORT_CAP_NO_EXPORT;

enum class who { own, sender, receiver, third };

struct permission_case {
	who caller;
	uint32_t sender_caps;
	uint32_t dest_caps;
	int result;
};

TEST_F(SubscriptionTest, PermissionTableGuardsBothRequests)
{
	const permission_case cases[] = {
		{who::own, 0, 0, 0},
		{who::own, NX, NX, 0},
		{who::sender, 0, W | SW, 0},
		{who::sender, 0, W, CUSE_ERR_INVALID},
		{who::sender, 0, SW, CUSE_ERR_INVALID},
		{who::sender, 0, W | SW | NX, 0},
		{who::receiver, R | SR, 0, 0},
		{who::receiver, R, 0, CUSE_ERR_INVALID},
		{who::receiver, SR, 0, CUSE_ERR_INVALID},
		{who::receiver, R | SR | NX, 0, 0},
		{who::third, R | SR, W | SW, 0},
		{who::third, R, W | SW, CUSE_ERR_INVALID},
		{who::third, SR, W | SW, CUSE_ERR_INVALID},
		{who::third, R | SR, W, CUSE_ERR_INVALID},
		{who::third, R | SR, SW, CUSE_ERR_INVALID},
		{who::third, R | SR | NX, W | SW, CUSE_ERR_INVALID},
		{who::third, R | SR, W | SW | NX, CUSE_ERR_INVALID},
	};
	for (const permission_case &tc : cases) {
		SCOPED_TRACE(testing::Message()
		             << "caller " << int(tc.caller) << " caps " << tc.sender_caps << "/" << tc.dest_caps);
		hrw_client *s = client();
		hrw_client *d = tc.caller == who::own ? s : client();
		hrw_client *t = client();
		port(s, 0, tc.sender_caps);
		port(d, 1, tc.dest_caps);
		hrw_client *caller = tc.caller == who::own || tc.caller == who::sender ? s
		                     : tc.caller == who::receiver                      ? d
		                                                                       : t;
		EXPECT_EQ(subscribe(caller, addr(s, 0), addr(d, 1)), tc.result);
		EXPECT_EQ(s->ports.first->c_src.count, tc.result == 0 ? 1 : 0);
		// Unsubscribe asks the same rule: allowed, it finds the record;
		// refused, it fails the same way before looking for one.
		EXPECT_EQ(unsubscribe(caller, addr(s, 0), addr(d, 1)), tc.result);
		EXPECT_EQ(s->ports.first->c_src.count, 0);
		while (!files.empty())
			ASSERT_EQ(close_client(files.back()), 0);
	}
}

TEST_F(SubscriptionTest, MissingEndsAndTheSystemClient)
{
	hrw_client *a = client();
	port(a, 0);
	// 0:1 is a port like any other: the subscription is real, on both
	// sides, and goes again.
	hrw_port *announce = hrw_system_client()->ports.first->link.next;
	const int before = announce->c_src.count;
	EXPECT_EQ(subscribe(a, {0, 1}, addr(a, 0)), 0);
	EXPECT_EQ(a->ports.first->c_dst.count, 1);
	EXPECT_EQ(announce->c_src.count, before + 1);
	EXPECT_EQ(subscribe(a, {0, 1}, addr(a, 0)), CUSE_ERR_BUSY);
	EXPECT_EQ(unsubscribe(a, {0, 1}, addr(a, 0)), 0);
	EXPECT_EQ(a->ports.first->c_dst.count, 0);
	EXPECT_EQ(announce->c_src.count, before);
	EXPECT_EQ(unsubscribe(a, {0, 1}, addr(a, 0)), CUSE_ERR_NO_DEVICE);
	// The system client's ports keep their capabilities: nobody writes to
	// the announce port.
	EXPECT_EQ(subscribe(a, addr(a, 0), {0, 1}), CUSE_ERR_INVALID);
	EXPECT_EQ(subscribe(a, {0, 2}, addr(a, 0)), CUSE_ERR_NO_DEVICE);
	EXPECT_EQ(subscribe(a, addr(a, 0), {20, 0}), CUSE_ERR_NO_DEVICE);
	EXPECT_EQ(subscribe(a, addr(a, 5), addr(a, 0)), CUSE_ERR_NO_DEVICE);
	EXPECT_EQ(subscribe(a, addr(a, 0), addr(a, 5)), CUSE_ERR_NO_DEVICE);
	EXPECT_EQ(unsubscribe(a, addr(a, 0), addr(a, 0)), CUSE_ERR_NO_DEVICE);
}

// Connections made and undone by request are announced from 0:1 to its
// subscribers, the subscription to 0:1 itself first; a refused request
// and a port's exit announce none.
TEST_F(SubscriptionTest, ConnectionsAreAnnouncedToTheAnnounceSubscribers)
{
	hrw_client *l = client();
	hrw_client *a = client();
	hrw_client *b = client();
	port(l, 0, SNDRV_SEQ_PORT_CAP_WRITE);
	port(a, 0);
	hrw_port *bp = port(b, 0);
	const snd_seq_addr announce = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE};
	ASSERT_EQ(listen(l, 0), 0);
	EXPECT_EQ(hrw_seen_of(drain(l)),
	          (std::vector<hrw_seen>{{SNDRV_SEQ_EVENT_PORT_SUBSCRIBED, addr(l, 0), announce, addr(l, 0)}}));

	ASSERT_EQ(subscribe(a, addr(a, 0), addr(b, 0)), 0);
	EXPECT_EQ(subscribe(a, addr(a, 0), addr(b, 0)), CUSE_ERR_BUSY);
	ASSERT_EQ(unsubscribe(b, addr(a, 0), addr(b, 0)), 0);
	EXPECT_EQ(unsubscribe(b, addr(a, 0), addr(b, 0)), CUSE_ERR_NO_DEVICE);
	ASSERT_EQ(subscribe(a, addr(a, 0), addr(b, 0)), 0);
	locked([&] { hrw_delete_port(b, bp); });
	const std::vector<hrw_seen> want = {
		{SNDRV_SEQ_EVENT_PORT_SUBSCRIBED, addr(l, 0), addr(a, 0), addr(b, 0)},
		{SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED, addr(l, 0), addr(a, 0), addr(b, 0)},
		{SNDRV_SEQ_EVENT_PORT_SUBSCRIBED, addr(l, 0), addr(a, 0), addr(b, 0)},
		{SNDRV_SEQ_EVENT_PORT_EXIT, addr(l, 0), addr(b, 0), {0, 0}},
	};
	EXPECT_EQ(hrw_seen_of(drain(l)), want);
}

struct pair_case {
	const char *what;
	uint32_t first_flags;
	uint8_t first_queue;
	uint32_t second_flags;
	uint8_t second_queue;
};

// One subscription per pair of ports: a second request for the pair is
// refused whatever its flags and queue, and the one record keeps routing
// each event once.
TEST_F(SubscriptionTest, OneSubscriptionPerPair)
{
	constexpr uint32_t TS = SNDRV_SEQ_PORT_SUBS_TIMESTAMP;
	constexpr uint32_t RT = SNDRV_SEQ_PORT_SUBS_TIME_REAL;
	const pair_case cases[] = {
		{"same pair, flags 0", 0, 0, 0, 0},
		{"stored stamped, request 0", TS, 0, 0, 0},
		{"stored 0, request stamped", 0, 0, TS, 0},
		{"same flags, other queue", TS, 0, TS, 1},
		{"same flags and queue", TS, 1, TS, 1},
		{"real time against ticks", TS, 1, TS | RT, 1},
		{"undefined bits only", 0, 0, 0x100, 0},
		{"undefined bits beside a stamp", TS, 2, TS | 0x80000000u, 2},
	};
	for (const pair_case &tc : cases) {
		SCOPED_TRACE(tc.what);
		hrw_client *a = client();
		port(a, 0);
		port(a, 1);
		ASSERT_EQ(subscribe(a, addr(a, 0), addr(a, 1), tc.first_flags, tc.first_queue), 0);
		EXPECT_EQ(subscribe(a, addr(a, 0), addr(a, 1), tc.second_flags, tc.second_queue), CUSE_ERR_BUSY);
		hrw_port *p0 = a->ports.first;
		EXPECT_EQ(p0->c_src.count, 1);
		EXPECT_EQ(p0->link.next->c_dst.count, 1);
		drain(a);
		dispatch(a, note_from(a, 0));
		EXPECT_EQ(drain(a).size(), 1u);
		ASSERT_EQ(close_client(files.back()), 0);
	}
}

// A side takes HRW_SUBS_PER_SIDE subscriptions; the next is refused with
// no memory and leaves both ends as they were.  Either side fills.
TEST_F(SubscriptionTest, SideHoldsABoundedNumber)
{
	for (bool fill_sender : {true, false}) {
		SCOPED_TRACE(fill_sender ? "sender side" : "destination side");
		hrw_client *hub = client();
		port(hub, 0);
		std::vector<hrw_client *> others;
		int made = 0;
		while (made <= HRW_SUBS_PER_SIDE) {
			hrw_client *o = client();
			ASSERT_NE(o, nullptr);
			for (int p = 0; p < HRW_MAX_PORTS && made <= HRW_SUBS_PER_SIDE; p++, made++) {
				port(o, p);
				snd_seq_addr sender = fill_sender ? addr(hub, 0) : addr(o, p);
				snd_seq_addr dest = fill_sender ? addr(o, p) : addr(hub, 0);
				int want = made < HRW_SUBS_PER_SIDE ? 0 : CUSE_ERR_NO_MEMORY;
				ASSERT_EQ(subscribe(hub, sender, dest), want) << "subscription " << made;
				if (want != 0) {
					hrw_port *last = hrw_find_port(o, p);
					EXPECT_EQ(fill_sender ? last->c_dst.count : last->c_src.count, 0);
				}
			}
		}
		hrw_port *hp = hub->ports.first;
		EXPECT_EQ(fill_sender ? hp->c_src.count : hp->c_dst.count, HRW_SUBS_PER_SIDE);
		while (!files.empty())
			ASSERT_EQ(close_client(files.back()), 0);
	}
}

// With one record per pair, an unsubscribe still names it by the match
// rule: flags 0 takes it whatever its flags; other flags must be its own.
TEST_F(SubscriptionTest, UnsubscribeByTheMatchRule)
{
	constexpr uint32_t TS = SNDRV_SEQ_PORT_SUBS_TIMESTAMP;
	hrw_client *a = client();
	hrw_port *p0 = port(a, 0);
	port(a, 1);
	ASSERT_EQ(subscribe(a, addr(a, 0), addr(a, 1), TS | 0x100, 3), 0);
	EXPECT_EQ(unsubscribe(a, addr(a, 0), addr(a, 1), TS, 4), CUSE_ERR_NO_DEVICE);
	EXPECT_EQ(unsubscribe(a, addr(a, 0), addr(a, 1), TS | SNDRV_SEQ_PORT_SUBS_TIME_REAL, 3), CUSE_ERR_NO_DEVICE);
	// The very request that made it, undefined bit and all.
	EXPECT_EQ(unsubscribe(a, addr(a, 0), addr(a, 1), TS | 0x100, 3), 0);
	ASSERT_EQ(p0->c_src.count, 0);
	ASSERT_EQ(subscribe(a, addr(a, 0), addr(a, 1), TS, 5), 0);
	EXPECT_EQ(unsubscribe(a, addr(a, 0), addr(a, 1)), 0);
	EXPECT_EQ(p0->c_src.count, 0);
}

TEST_F(SubscriptionTest, ExclusiveOnEitherSideAndItsRelease)
{
	constexpr uint32_t EX = SNDRV_SEQ_PORT_SUBS_EXCLUSIVE;
	hrw_client *a = client();
	hrw_port *src = port(a, 0);
	hrw_port *dst = port(a, 1);
	port(a, 2);
	port(a, 3);

	// Exclusive on a sender that already has a subscription.
	ASSERT_EQ(subscribe(a, addr(a, 0), addr(a, 1)), 0);
	EXPECT_EQ(subscribe(a, addr(a, 0), addr(a, 2), EX), CUSE_ERR_BUSY);
	// Exclusive on a destination that already has one.
	EXPECT_EQ(subscribe(a, addr(a, 3), addr(a, 1), EX), CUSE_ERR_BUSY);
	EXPECT_EQ(unsubscribe(a, addr(a, 0), addr(a, 1)), 0);

	ASSERT_EQ(subscribe(a, addr(a, 0), addr(a, 1), EX), 0);
	EXPECT_EQ(src->c_src.exclusive, 1);
	EXPECT_EQ(dst->c_dst.exclusive, 1);
	EXPECT_EQ(subscribe(a, addr(a, 0), addr(a, 2)), CUSE_ERR_BUSY);
	EXPECT_EQ(subscribe(a, addr(a, 3), addr(a, 1)), CUSE_ERR_BUSY);
	EXPECT_EQ(subscribe(a, addr(a, 0), addr(a, 2), EX), CUSE_ERR_BUSY);

	// Once the exclusive record is gone both sides take ordinary ones.
	EXPECT_EQ(unsubscribe(a, addr(a, 0), addr(a, 1)), 0);
	EXPECT_EQ(src->c_src.exclusive, 0);
	EXPECT_EQ(dst->c_dst.exclusive, 0);
	EXPECT_EQ(subscribe(a, addr(a, 0), addr(a, 2)), 0);
	EXPECT_EQ(subscribe(a, addr(a, 3), addr(a, 1)), 0);
	EXPECT_EQ(src->c_src.count, 1);
	EXPECT_EQ(dst->c_dst.count, 1);
}

TEST_F(SubscriptionTest, ExclusiveMarkGoesWithTheOtherPort)
{
	constexpr uint32_t EX = SNDRV_SEQ_PORT_SUBS_EXCLUSIVE;
	hrw_client *a = client();
	hrw_port *src = port(a, 0);
	port(a, 1);
	port(a, 2);
	ASSERT_EQ(subscribe(a, addr(a, 0), addr(a, 1), EX), 0);
	locked([&] { hrw_delete_port(a, hrw_find_port(a, 1)); });
	EXPECT_EQ(src->c_src.exclusive, 0);
	EXPECT_EQ(subscribe(a, addr(a, 0), addr(a, 2)), 0);
}

TEST_F(SubscriptionTest, RefusedSubscribeIsUndoneWithItsAnnouncements)
{
	hrw_client *s = client();
	hrw_client *d = client();
	hrw_client *t = client();
	hrw_client *other = client();
	port(s, 0);
	port(d, 0);
	port(other, 0);
	port(t, 0);
	ASSERT_EQ(subscribe(other, addr(other, 0), addr(d, 0)), 0);
	for (hrw_client *c : {s, d, t, other})
		drain(c);

	EXPECT_EQ(subscribe(t, addr(s, 0), addr(d, 0), SNDRV_SEQ_PORT_SUBS_EXCLUSIVE), CUSE_ERR_BUSY);
	const std::vector<hrw_seen> want = {
		{SNDRV_SEQ_EVENT_PORT_SUBSCRIBED, addr(s, 0), addr(s, 0), addr(d, 0)},
		{SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED, addr(s, 0), addr(s, 0), addr(d, 0)},
	};
	EXPECT_EQ(hrw_seen_of(drain(s)), want);
	EXPECT_TRUE(drain(d).empty());
	EXPECT_TRUE(drain(t).empty());
	hrw_port *sp = s->ports.first;
	EXPECT_EQ(sp->c_src.count, 0);
	EXPECT_EQ(sp->c_src.exclusive, 0);
	EXPECT_TRUE(hrw_tq_empty(sp->c_src.head));
	EXPECT_EQ(d->ports.first->c_dst.count, 1);
	// The sender side took no lasting mark: an ordinary subscribe works.
	EXPECT_EQ(subscribe(t, addr(s, 0), addr(t, 0)), 0);
}

TEST_F(SubscriptionTest, EachOwnerHearsOfItsSideButNotTheCaller)
{
	hrw_client *a = client();
	hrw_client *b = client();
	hrw_client *t = client();
	hrw_client *dev_like = client();
	port(a, 0);
	port(a, 5);
	port(b, 0);
	port(b, 2);
	port(t, 0);
	hrw_port *deaf = port(dev_like, 0, R | SR);  // no CAP_WRITE: hears nothing

	// A client subscribing its own port to another's: only the other hears.
	ASSERT_EQ(subscribe(a, addr(a, 5), addr(b, 2)), 0);
	EXPECT_TRUE(drain(a).empty());
	const std::vector<hrw_seen> want_b = {{SNDRV_SEQ_EVENT_PORT_SUBSCRIBED, addr(b, 2), addr(a, 5), addr(b, 2)}};
	EXPECT_EQ(hrw_seen_of(drain(b)), want_b);

	// A third client: both owners hear, each addressed to its own port.
	ASSERT_EQ(unsubscribe(t, addr(a, 5), addr(b, 2)), 0);
	const std::vector<hrw_seen> want_a = {{SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED, addr(a, 5), addr(a, 5), addr(b, 2)}};
	const std::vector<hrw_seen> want_b2 = {{SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED, addr(b, 2), addr(a, 5), addr(b, 2)}};
	EXPECT_EQ(hrw_seen_of(drain(a)), want_a);
	EXPECT_EQ(hrw_seen_of(drain(b)), want_b2);
	EXPECT_TRUE(drain(t).empty());

	// An owner whose port does not accept writes is not told.
	ASSERT_EQ(subscribe(b, addr(dev_like, 0), addr(b, 2)), 0);
	EXPECT_TRUE(drain(dev_like).empty());
	EXPECT_EQ(deaf->c_src.count, 1);
	EXPECT_EQ(dev_like->event_lost, 0);
}

TEST_F(SubscriptionTest, GetSubscriptionAndQuerySubs)
{
	hrw_client *a = client();
	hrw_client *b = client();
	port(a, 0);
	port(b, 0);
	port(b, 1);
	snd_seq_port_subscribe req = sub_req(addr(a, 0), addr(b, 1), SNDRV_SEQ_PORT_SUBS_TIMESTAMP | 0x40, 6);
	req.voices = 42;
	memset(req.reserved, 0x3c, sizeof(req.reserved));
	req.pad[1] = 9;
	ASSERT_EQ(locked([&] { return hrw_ioctl_subscribe_port(a, &req); }), 0);
	ASSERT_EQ(subscribe(b, addr(b, 0), addr(b, 1)), 0);
	ASSERT_EQ(subscribe(b, addr(a, 0), addr(b, 0)), 0);

	// Only the defined fields come back; whatever else was sent, and the
	// caller's own bytes in the request, read as zero.
	snd_seq_port_subscribe get = sub_req(addr(a, 0), addr(b, 1));
	memset(get.reserved, 0x77, sizeof(get.reserved));
	get.pad[0] = 5;
	ASSERT_EQ(locked([&] { return hrw_ioctl_get_subscription(b, &get); }), 0);
	snd_seq_port_subscribe want = sub_req(addr(a, 0), addr(b, 1), SNDRV_SEQ_PORT_SUBS_TIMESTAMP, 6);
	want.voices = 42;
	EXPECT_EQ(memcmp(&get, &want, sizeof(want)), 0);
	get = sub_req(addr(a, 0), addr(a, 0));
	EXPECT_EQ(locked([&] { return hrw_ioctl_get_subscription(b, &get); }), CUSE_ERR_NO_DEVICE);
	get = sub_req(addr(a, 3), addr(b, 1));
	EXPECT_EQ(locked([&] { return hrw_ioctl_get_subscription(b, &get); }), CUSE_ERR_INVALID);
	get = sub_req({0, 2}, addr(b, 1));
	EXPECT_EQ(locked([&] { return hrw_ioctl_get_subscription(b, &get); }), CUSE_ERR_INVALID);

	struct query_case {
		snd_seq_addr root;
		int32_t type;
		int32_t index;
		int result;
		snd_seq_addr got;
		int32_t num;
		uint32_t flags;
		uint8_t queue;
	};
	const query_case cases[] = {
		{addr(a, 0), SNDRV_SEQ_QUERY_SUBS_READ, 0, 0, addr(b, 1), 2, SNDRV_SEQ_PORT_SUBS_TIMESTAMP, 6},
		{addr(a, 0), SNDRV_SEQ_QUERY_SUBS_READ, 1, 0, addr(b, 0), 2, 0, 0},
		{addr(a, 0), SNDRV_SEQ_QUERY_SUBS_READ, 2, CUSE_ERR_NO_DEVICE, {}, -7, 0, 0},
		{addr(a, 0), SNDRV_SEQ_QUERY_SUBS_READ, -1, CUSE_ERR_NO_DEVICE, {}, -7, 0, 0},
		{addr(b, 1), SNDRV_SEQ_QUERY_SUBS_WRITE, 0, 0, addr(a, 0), 2, SNDRV_SEQ_PORT_SUBS_TIMESTAMP, 6},
		{addr(b, 1), SNDRV_SEQ_QUERY_SUBS_WRITE, 1, 0, addr(b, 0), 2, 0, 0},
		{addr(b, 1), SNDRV_SEQ_QUERY_SUBS_READ, 0, CUSE_ERR_NO_DEVICE, {}, -7, 0, 0},
		{addr(b, 1), 2, 0, CUSE_ERR_NO_DEVICE, {}, -7, 0, 0},
		{addr(b, 7), SNDRV_SEQ_QUERY_SUBS_READ, 0, CUSE_ERR_NO_DEVICE, {}, -7, 0, 0},
	};
	for (const query_case &tc : cases) {
		SCOPED_TRACE(testing::Message() << int(tc.root.client) << ":" << int(tc.root.port) << " type "
		                                << tc.type << " index " << tc.index);
		snd_seq_query_subs q{};
		q.root = tc.root;
		q.type = tc.type;
		q.index = tc.index;
		q.num_subs = -7;
		q.reserved[0] = 'r';
		EXPECT_EQ(locked([&] { return hrw_ioctl_query_subs(a, &q); }), tc.result);
		EXPECT_EQ(q.num_subs, tc.num);
		if (tc.result != 0)
			continue;
		EXPECT_EQ(q.addr.client, tc.got.client);
		EXPECT_EQ(q.addr.port, tc.got.port);
		EXPECT_EQ(q.flags, tc.flags);
		EXPECT_EQ(q.queue, tc.queue);
		EXPECT_EQ(q.index, tc.index);
		EXPECT_EQ(q.reserved[0], 'r');
	}
}

// Several threads, each with its own clients, subscribe, unsubscribe,
// delete and re-create ports and send events across each other's ports,
// every step under hrw_mtx as the request frame and the input thread do.
TEST_F(SubscriptionTest, RacingRequestsDeletionAndTraffic)
{
	constexpr int threads = 4;
	constexpr int ports_each = 4;
	std::vector<hrw_client *> owners;
	for (int i = 0; i < threads; i++) {
		hrw_client *c = client();
		for (int p = 0; p < ports_each; p++)
			port(c, p);
		owners.push_back(c);
	}

	std::atomic<bool> stop{false};
	std::atomic<long> linked{0}, deleted_linked{0};
	auto work = [&](int self) {
		std::mt19937 rng(1234 + self);
		hrw_client *me = owners[self];
		while (!stop.load()) {
			hrw_client *peer = owners[rng() % threads];
			snd_seq_port_subscribe req =
				sub_req(addr(me, rng() % ports_each), addr(peer, rng() % ports_each),
			                rng() % 4 == 0 ? SNDRV_SEQ_PORT_SUBS_EXCLUSIVE : 0);
			if (rng() % 2)
				std::swap(req.sender, req.dest);
			hrw_lock();
			switch (rng() % 5) {
			case 0:
				if (hrw_ioctl_subscribe_port(me, &req) == 0)
					linked++;
				break;
			case 1:
				hrw_ioctl_unsubscribe_port(me, &req);
				break;
			case 2: {
				// Only its own ports: another thread's client is not
				// ours to change.
				int n = rng() % ports_each;
				if (hrw_port *p = hrw_find_port(me, n); p != nullptr) {
					if (p->c_src.count + p->c_dst.count > 0)
						deleted_linked++;
					hrw_delete_port(me, p);
				} else if (hrw_port *np = hrw_create_port(me, n); np != nullptr)
					np->capability = HRW_CAP_ALL;
				break;
			}
			default: {
				snd_seq_event ev = note_from(me, rng() % ports_each);
				hrw_dispatch_event(me, &ev);
				// Keep the rings from filling so deliveries go on.
				me->program->in_read = me->program->in_write;
				break;
			}
			}
			hrw_unlock_quiet();
		}
	};
	std::vector<std::thread> pool;
	for (int i = 0; i < threads; i++)
		pool.emplace_back(work, i);
	std::this_thread::sleep_for(std::chrono::seconds(3));
	stop = true;
	for (std::thread &t : pool)
		t.join();
	// The race must have exercised what it is about.
	EXPECT_GT(linked.load(), 0);
	EXPECT_GT(deleted_linked.load(), 0);
	EXPECT_EQ(locked([] { return hrw_all_side_faults(); }), "");
	// Every record is on both of its lists.
	locked([&] {
		for (hrw_client *c : owners)
			for (hrw_port *p = c->ports.first; p != nullptr; p = p->link.next)
				for (hrw_subscription *s = p->c_src.head.first; s != nullptr; s = s->src_link.next) {
					hrw_client *dc = hrw_find_client(s->info.dest.client);
					ASSERT_NE(dc, nullptr);
					hrw_port *dp = hrw_find_port(dc, s->info.dest.port);
					ASSERT_NE(dp, nullptr);
					EXPECT_TRUE((hrw_tq_contains<&hrw_subscription::dst_link>(dp->c_dst.head, s)));
				}
	});
}

}  // namespace
