// Ports: the numbering rule and limits, deletion, the info conversions and
// the port announcements.
#include <cstring>

#include "route/remove.h"
#include "tests/unit/core_fixture.h"

namespace {

class PortTest : public CoreTest {};

// One client's ports before the request, created in the order listed, and the answer wanted. A
// request of -1 takes the lowest free number: with 0, 1 and 3 present the new port is 2.
struct numbering_case {
	std::vector<int> existing;
	int requested;
	int expected;  // -1: refused
};

TEST_F(PortTest, NumberingRuleAndLimits)
{
	// Sets too long to write out: all leaves nothing for -1 to find; all_but_130 has a single gap,
	// which -1 must find while a request for the taken 253 is refused; first_64 makes the search
	// go on to 64.
	std::vector<int> all, all_but_130, first_64;
	for (int i = 0; i < HRW_MAX_PORTS; i++) {
		all.push_back(i);
		if (i != 130)
			all_but_130.push_back(i);
		if (i < 64)
			first_64.push_back(i);
	}
	const numbering_case cases[] = {
		{{0, 1, 3}, -1, 2},
		{{0, 1, 2, 3}, -1, 4},
		{{1, 2}, -1, 0},
		{{}, -1, 0},
		{{3, 2, 1, 0}, -1, 4},  // creation order is not number order
		{{0, 1, 2, 4, 5}, -1, 3},
		{{0}, 7, 7},
		{{}, 15, 15},
		{{}, 16, 16},
		{{}, 253, 253},
		{{}, 254, -1},  // 254 and 255 are addresses, not ports
		{{}, 255, -1},
		{{0, 4}, 4, -1},
		{first_64, -1, 64},  // the free number in the next word of the set
		{all_but_130, -1, 130},
		{all_but_130, 253, -1},
		{all, -1, -1},
	};
	for (const numbering_case &tc : cases) {
		hrw_client *c = client();
		for (int n : tc.existing)
			ASSERT_NE(port(c, n), nullptr);
		hrw_port *p = locked([&] { return hrw_create_port(c, tc.requested); });
		SCOPED_TRACE(testing::Message() << "requested " << tc.requested << " with " << tc.existing.size());
		if (tc.expected < 0) {
			EXPECT_EQ(p, nullptr);
			EXPECT_EQ(c->num_ports, static_cast<int>(tc.existing.size()));
		} else {
			ASSERT_NE(p, nullptr);
			EXPECT_EQ(p->addr.port, tc.expected);
			EXPECT_EQ(p->addr.client, c->number);
			EXPECT_EQ(c->num_ports, static_cast<int>(tc.existing.size()) + 1);
			// New ports go to the tail, so the list runs in creation order whatever the numbers
			// are. With 3, 2, 1, 0 present, port 4 is last because it is the newest.
			EXPECT_EQ(hrw_tq_last<&hrw_port::link>(c->ports), p);
			EXPECT_EQ(std::string(p->name), "port-" + std::to_string(tc.expected));
		}
		ASSERT_EQ(close_client(files.back()), 0);
	}
}

TEST_F(PortTest, DeletedNumberIsReusedAndCountsFollow)
{
	hrw_client *c = client();
	for (int i = 0; i < 6; i++)
		port(c, -1);
	// Lookup and deletion share one hold of the lock, so the port found cannot go away in between.
	// Ports 0 to 5 exist, and the next unnumbered one must fill the gap at 3 instead of becoming
	// 6.
	locked([&] { hrw_delete_port(c, hrw_find_port(c, 3)); });
	EXPECT_EQ(c->num_ports, 5);
	EXPECT_EQ(locked([&] { return hrw_find_port(c, 3); }), nullptr);
	hrw_port *p = port(c, -1);
	EXPECT_EQ(p->addr.port, 3);
}

TEST_F(PortTest, InfoConversions)
{
	hrw_client *c = client();
	hrw_port *p = port(c, 5);

	snd_seq_port_info in{};
	memset(in.name, 'x', sizeof(in.name));  // no NUL at all
	in.capability = 0x63;
	in.type = SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC;
	in.midi_channels = 16;
	in.midi_voices = 3;
	in.synth_voices = 4;
	// Only the two stamping flags are kept: the reply's flags are 2 | 4 = 6, without the
	// GIVEN_PORT bit.
	in.flags = SNDRV_SEQ_PORT_FLG_TIMESTAMP | SNDRV_SEQ_PORT_FLG_TIME_REAL | SNDRV_SEQ_PORT_FLG_GIVEN_PORT;
	in.time_queue = 2;
	locked([&] { hrw_port_from_info(p, &in); });
	EXPECT_EQ(std::string(p->name), std::string(63, 'x'));
	EXPECT_EQ(p->ts_flags, HRW_TS_ON | HRW_TS_REAL);
	EXPECT_EQ(p->ts_queue, 2);

	snd_seq_port_info out;
	// The fill pattern shows which bytes the conversion writes: the use counters must turn to 0,
	// while addr and reserved must still read 0xee.
	memset(&out, 0xee, sizeof(out));
	locked([&] { hrw_port_to_info(p, &out); });
	EXPECT_EQ(std::string(out.name), std::string(63, 'x'));
	EXPECT_EQ(out.capability, 0x63u);
	EXPECT_EQ(out.type, SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC);
	EXPECT_EQ(out.midi_channels, 16);
	EXPECT_EQ(out.midi_voices, 3);
	EXPECT_EQ(out.synth_voices, 4);
	EXPECT_EQ(out.read_use, 0);
	EXPECT_EQ(out.write_use, 0);
	EXPECT_EQ(out.flags, 6u);
	EXPECT_EQ(out.time_queue, 2);
	EXPECT_EQ(out.addr.client, 0xee);  // callers set addr
	EXPECT_EQ(static_cast<uint8_t>(out.reserved[0]), 0xee);

	// Flags 0 turns stamping off but still stores the queue; an empty name
	// keeps the old one.
	snd_seq_port_info off{};
	off.time_queue = 9;
	locked([&] { hrw_port_from_info(p, &off); });
	EXPECT_EQ(p->ts_flags, 0);
	EXPECT_EQ(p->ts_queue, 9);
	EXPECT_EQ(std::string(p->name), std::string(63, 'x'));
	// With stamping off time_queue is not written, so 77 stays although the port holds 9. flags is
	// written either way and drops from 6 to 0.
	out.time_queue = 77;
	locked([&] { hrw_port_to_info(p, &out); });
	EXPECT_EQ(out.flags, 0u);
	EXPECT_EQ(out.time_queue, 77);
}

// Announcements leave 0:1 like any event: its subscribers get them at the
// subscribed port, stamped as the subscription asks; nobody else does.
TEST_F(PortTest, AnnouncementsReachOnlySubscribersOfTheAnnouncePort)
{
	hrw_client *actor = client();
	hrw_client *listener = client();
	hrw_client *stamped = client();
	hrw_client *bystander = client();
	port(actor, 0);
	port(listener, 0, SNDRV_SEQ_PORT_CAP_WRITE);
	port(stamped, 3, SNDRV_SEQ_PORT_CAP_WRITE);
	port(bystander, 0);
	snd_seq_queue_info qi{};
	ASSERT_EQ(locked([&] { return hrw_ioctl_create_queue(stamped, &qi); }), 0);
	const snd_seq_addr announce = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE};
	ASSERT_EQ(subscribe(listener, announce, addr(listener, 0)), 0);
	// Stamping is asked for without the real-time flag, so the event carries the queue's number
	// while its flags stay 0, which means tick time.
	ASSERT_EQ(subscribe(stamped, announce, addr(stamped, 3), SNDRV_SEQ_PORT_SUBS_TIMESTAMP,
	                    static_cast<uint8_t>(qi.queue)),
	          0);

	hrw_port *p = port(actor, 7);
	// Creating port 7 is announced too; emptying the rings here keeps that event from being
	// counted with the exit.
	for (hrw_client *c : {actor, listener, stamped, bystander})
		drain(c);
	int before = test_host_poll_wakeups();
	locked([&] { hrw_delete_port(actor, p); });
	EXPECT_GT(test_host_poll_wakeups(), before);

	for (auto [c, at] : {std::pair{listener, 0}, std::pair{stamped, 3}}) {
		std::vector<snd_seq_event> got = drain(c);
		ASSERT_EQ(got.size(), 1u) << "client " << c->number;
		const snd_seq_event &e = got[0];
		EXPECT_EQ(e.type, SNDRV_SEQ_EVENT_PORT_EXIT);
		EXPECT_EQ(e.flags, 0);
		EXPECT_EQ(e.source.client, SNDRV_SEQ_CLIENT_SYSTEM);
		EXPECT_EQ(e.source.port, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE);
		EXPECT_EQ(e.dest.client, c->number);
		EXPECT_EQ(e.dest.port, at);
		EXPECT_EQ(e.data.addr.client, actor->number);
		EXPECT_EQ(e.data.addr.port, 7);
		EXPECT_EQ(e.queue, c == stamped ? qi.queue : SNDRV_SEQ_QUEUE_DIRECT);
	}
	for (hrw_client *c : {actor, bystander})
		EXPECT_TRUE(drain(c).empty()) << "client " << c->number << " never asked";

	// The zeroed index asks for the first subscriber. num_subs still counts both, and the one
	// returned is listener, which subscribed before stamped.
	snd_seq_query_subs qs{};
	qs.root = announce;
	qs.type = SNDRV_SEQ_QUERY_SUBS_READ;
	ASSERT_EQ(locked([&] { return hrw_ioctl_query_subs(listener, &qs); }), 0);
	EXPECT_EQ(qs.num_subs, 2);
	EXPECT_EQ(qs.addr.client, listener->number);
}

TEST_F(PortTest, DeleteWithSubscriptionsOnBothSides)
{
	hrw_client *a = client();
	hrw_client *b = client();
	port(a, 0);
	port(b, 0);
	port(b, 1);
	// The victim is the source of two subscriptions and the destination of one. b:1 is at the
	// other end of both kinds, so deletion must also clear both of its lists.
	hrw_port *victim = port(a, 3);
	ASSERT_EQ(listen(a, 0), 0);
	ASSERT_EQ(listen(b, 0), 0);
	ASSERT_EQ(subscribe(a, addr(a, 3), addr(b, 0)), 0);
	ASSERT_EQ(subscribe(a, addr(a, 3), addr(b, 1)), 0);
	ASSERT_EQ(subscribe(a, addr(b, 1), addr(a, 3)), 0);
	drain(a);
	drain(b);

	locked([&] { hrw_delete_port(a, victim); });
	// Rows hold the type, the destination and the two addresses in the event's data. Peers of the
	// outgoing subscriptions are told first, in the order made, then the peer of the incoming one,
	// and the exit comes last. Whole vectors are compared, so order counts.
	const std::vector<hrw_seen> want_b = {
		{SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED, addr(b, 0), addr(a, 3), addr(b, 0)},
		{SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED, addr(b, 1), addr(a, 3), addr(b, 1)},
		{SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED, addr(b, 1), addr(b, 1), addr(a, 3)},
		{SNDRV_SEQ_EVENT_PORT_EXIT, addr(b, 0), addr(a, 3), {0, 0}},
	};
	EXPECT_EQ(hrw_seen_of(drain(b)), want_b);
	const std::vector<hrw_seen> want_a = {{SNDRV_SEQ_EVENT_PORT_EXIT, addr(a, 0), addr(a, 3), {0, 0}}};
	EXPECT_EQ(hrw_seen_of(drain(a)), want_a);
	EXPECT_EQ(a->num_ports, 1);
	hrw_port *b1 = locked([&] { return hrw_find_port(b, 1); });
	EXPECT_EQ(b1->c_src.count, 0);
	EXPECT_EQ(b1->c_dst.count, 0);
}

TEST_F(PortTest, PortSubscribedToItselfGoesCleanly)
{
	hrw_client *a = client();
	port(a, 0);
	hrw_port *p = port(a, 2);
	ASSERT_EQ(listen(a, 0), 0);
	ASSERT_EQ(subscribe(a, addr(a, 2), addr(a, 2)), 0);
	drain(a);
	EXPECT_EQ(p->c_src.count, 1);
	EXPECT_EQ(p->c_dst.count, 1);
	// A note out of port 2 comes back to it through the subscription, and only once, although the
	// record counts on both of the port's lists.
	dispatch(a, note_from(a, 2));
	ASSERT_EQ(drain(a).size(), 1u);

	locked([&] { hrw_delete_port(a, p); });
	// The owner hears of the destination end (it is the other end of its
	// own record), then the exit.
	const std::vector<hrw_seen> want = {
		{SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED, addr(a, 2), addr(a, 2), addr(a, 2)},
		{SNDRV_SEQ_EVENT_PORT_EXIT, addr(a, 0), addr(a, 2), {0, 0}},
	};
	// Port 2 is being deleted but still on the list, so the unsubscribed
	// announcement addressed to it is delivered.
	EXPECT_EQ(hrw_seen_of(drain(a)), want);
}

using PortDeathTest = PortTest;

TEST_F(PortDeathTest, LeftoverSubscriptionCountStopsTheDaemon)
{
	// This style runs the binary anew for the child instead of going on from a bare fork, which is
	// unreliable when other threads exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	hrw_client *a = client();
	hrw_port *p = port(a, 0);
	// The statement runs in the child, so neither the lock it takes nor the count it sets reaches
	// the parent. The second check therefore starts with both counts at 0 and the lock free.
	EXPECT_DEATH(
		{
			hrw_lock();
			p->c_src.count = 1;  // a count without a record: what only a bug leaves
			hrw_delete_port(a, p);
		},
		"hrw_delete_port.*port->c_src.count == 0");
	EXPECT_DEATH(
		{
			hrw_lock();
			p->c_dst.count = 1;
			hrw_delete_port(a, p);
		},
		"hrw_delete_port.*port->c_dst.count == 0");
}

}  // namespace
