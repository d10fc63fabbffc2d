// The client and port requests, as tables of request, result and state.
#include <cstring>

#include "tests/unit/core_fixture.h"

namespace {

class RequestsTest : public CoreTest {};

// The caller sends the last number it saw and gets the next one in use, so the walk passes over
// the gap left by clients 3 and 4. At the end the request fails and the number sent stays in
// place.
TEST_F(RequestsTest, QueryNextClientWalk)
{
	std::vector<test_file *> f;
	for (int i = 0; i < 5; i++)
		f.push_back(open_client());
	close_client(f[2]);
	close_client(f[3]);  // clients 1, 2 and 5 remain
	hrw_client *caller = test_client(f[0]);

	// A start of 192 or -5 begins the walk again at client 0, just as -1 does, while 31 and 191
	// count as positions after the last client and end it.
	struct step {
		int32_t from;
		int result;
		int32_t got;
	};
	// The system client 0 comes first.
	// clang-format off
	const step steps[] = {
		{-1, 0, 0}, {0, 0, 1}, {1, 0, 2}, {2, 0, 5}, {5, CUSE_ERR_NO_DEVICE, 5},
		{31, CUSE_ERR_NO_DEVICE, 31}, {191, CUSE_ERR_NO_DEVICE, 191}, {192, 0, 0}, {-5, 0, 0},
	};
	// clang-format on
	for (const step &s : steps) {
		snd_seq_client_info info{};
		info.client = s.from;
		// The handler is called directly here, so the test has to take the lock itself.
		int r = locked([&] { return hrw_ioctl_query_next_client(caller, &info); });
		EXPECT_EQ(r, s.result) << "from " << s.from;
		EXPECT_EQ(info.client, s.got) << "from " << s.from;
		if (r == 0) {
			EXPECT_EQ(std::string(info.name), s.got == 0 ? "System" : "Client-" + std::to_string(s.got));
			EXPECT_EQ(info.type, s.got == 0 ? KERNEL_CLIENT : USER_CLIENT);
		}
	}
}

TEST_F(RequestsTest, ClientInfo)
{
	hrw_client *a = client();
	hrw_client *b = client();
	port(b, 0);
	port(b, 1);
	locked([&] { b->event_lost = 7; });

	snd_seq_client_info info;
	// The pattern shows which bytes the reply leaves alone. The filter and reserved bytes must
	// come back as 0x5a, while the fields checked before them must be overwritten.
	memset(&info, 0x5a, sizeof(info));
	// Only the low eight bits of the number count: 256 + 2 is looked up as client 2, and the reply
	// carries the plain 2.
	info.client = 256 + b->number;
	ASSERT_EQ(locked([&] { return hrw_ioctl_get_client_info(a, &info); }), 0);
	EXPECT_EQ(info.client, b->number);
	EXPECT_EQ(info.type, USER_CLIENT);
	EXPECT_EQ(std::string(info.name), "Client-2");
	EXPECT_EQ(info.num_ports, 2);
	EXPECT_EQ(info.event_lost, 7);
	EXPECT_EQ(info.card, -1);
	EXPECT_EQ(info.pid, -1);
	EXPECT_EQ(info.multicast_filter[0], 0x5a);
	EXPECT_EQ(static_cast<uint8_t>(info.reserved[47]), 0x5a);
	EXPECT_EQ(info.midi_version, 0x5a5a5a5au) << "reserved bytes to a caller of no declared protocol";
	info.client = 9;
	EXPECT_EQ(locked([&] { return hrw_ioctl_get_client_info(a, &info); }), CUSE_ERR_NO_DEVICE);

	struct set_case {
		const char *what;
		int32_t client;
		int32_t type;
		const char *name;
		int result;
		const char *name_after;
	};
	port(b, 1, SNDRV_SEQ_PORT_CAP_WRITE);
	// b subscribes to the announcements so that the rows can see what a change sends out. The
	// drain drops what has arrived so far, as each row compares the complete list.
	ASSERT_EQ(listen(b, 1), 0);
	drain(b);
	const set_case cases[] = {
		{"other client", 2, USER_CLIENT, "x", CUSE_ERR_INVALID, "Client-1"},
		{"system client", 0, KERNEL_CLIENT, "x", CUSE_ERR_INVALID, "Client-1"},
		{"wrong type", 1, KERNEL_CLIENT, "x", CUSE_ERR_INVALID, "Client-1"},
		{"empty name kept", 1, USER_CLIENT, "", 0, "Client-1"},
		{"renamed", 1, USER_CLIENT, "synth", 0, "synth"},
	};
	for (const set_case &tc : cases) {
		SCOPED_TRACE(tc.what);
		// Each row starts with a lost count of 3 and sends 0. An accepted request clears the count
		// and a refused one leaves the 3.
		locked([&] { a->event_lost = 3; });
		snd_seq_client_info in{};
		in.client = tc.client;
		in.type = tc.type;
		strcpy(in.name, tc.name);
		in.filter = SNDRV_SEQ_FILTER_USE_EVENT | 5;
		in.event_filter[31] = 0x80;
		in.event_lost = 0;
		// The port count is not the client's to set: it must stay 0 even in the accepted rows.
		in.num_ports = 12;
		EXPECT_EQ(locked([&] { return hrw_ioctl_set_client_info(a, &in); }), tc.result);
		EXPECT_EQ(std::string(a->name), tc.name_after);
		EXPECT_EQ(a->event_lost, tc.result == 0 ? 0 : 3);
		EXPECT_EQ(a->filter, tc.result == 0 ? (SNDRV_SEQ_FILTER_USE_EVENT | 5) : 0u);
		EXPECT_EQ(a->event_filter[31], tc.result == 0 ? 0x80 : 0);
		EXPECT_EQ(a->num_ports, 0);
		// A change is announced to the subscribers of 0:1.
		std::vector<hrw_seen> want;
		// Each accepted request is announced exactly once, also when an empty name leaves the name
		// as it was. A refused one must stay silent.
		if (tc.result == 0)
			want.push_back({SNDRV_SEQ_EVENT_CLIENT_CHANGE, addr(b, 1), addr(a, 0), {0, 0}});
		EXPECT_EQ(hrw_seen_of(drain(b)), want);
		// The filters are put back so that a refused row can expect zero. The name is not, which
		// is why the renaming row has to be the last.
		locked([&] {
			a->filter = 0;
			a->event_filter[31] = 0;
		});
	}

	// A name of 64 characters without a NUL is cut to 63.
	snd_seq_client_info longname{};
	longname.client = a->number;
	longname.type = USER_CLIENT;
	memset(longname.name, 'n', sizeof(longname.name));
	ASSERT_EQ(locked([&] { return hrw_ioctl_set_client_info(a, &longname); }), 0);
	EXPECT_EQ(std::string(a->name), std::string(63, 'n'));
}

// Free space in the replies is the limit minus what is in use. After that, limits are set and read
// back, and finally a small input limit is tried with real events.
TEST_F(RequestsTest, ClientPool)
{
	hrw_client *a, *b;
	std::tie(a, b) = linked_pair();
	// These three notes stay unread in b's ring, so its free input is 1024 - 3 = 1021. The ten
	// output cells set next leave 1024 - 10 = 1014.
	for (int i = 0; i < 3; i++)
		dispatch(a, note_from(a, 0));
	locked([&] { b->pool_used = 10; });

	snd_seq_client_pool pool;
	memset(&pool, 0x77, sizeof(pool));
	pool.client = b->number;
	ASSERT_EQ(locked([&] { return hrw_ioctl_get_client_pool(a, &pool); }), 0);
	EXPECT_EQ(pool.client, b->number);
	EXPECT_EQ(pool.output_pool, 1024);
	EXPECT_EQ(pool.input_pool, 1024);
	EXPECT_EQ(pool.output_room, 1);
	EXPECT_EQ(pool.output_free, 1014);
	EXPECT_EQ(pool.input_free, 1021);
	EXPECT_EQ(pool.reserved[63], 0);
	pool.client = 30;
	EXPECT_EQ(locked([&] { return hrw_ioctl_get_client_pool(a, &pool); }), CUSE_ERR_NO_DEVICE);
	// A client without a ring, as the system client is, has no input pool.
	pool.client = SNDRV_SEQ_CLIENT_SYSTEM;
	ASSERT_EQ(locked([&] { return hrw_ioctl_get_client_pool(a, &pool); }), 0);
	EXPECT_EQ(pool.input_pool, 0);
	EXPECT_EQ(pool.input_free, 0);
	// The count was set by hand with no events behind it, so it is taken back, and the ring is
	// emptied, before the limits are tested.
	locked([&] { b->pool_used = 0; });
	drain(b);

	// Each value is taken within its bound and ignored outside it; a room
	// beyond the pool is cut to the pool.
	struct set_case {
		int32_t client;
		int32_t out, in, room;
		int result;
		int32_t out_after, in_after, room_after;
	};
	// clang-format off
	const set_case cases[] = {
		{1, 0, 0, 0, 0, 1024, 1024, 1}, {1, -5, -5, -5, 0, 1024, 1024, 1},
		{1, 1025, 1025, 1025, 0, 1024, 1024, 1}, {1, 1024, 1024, 1024, 0, 1024, 1024, 1024},
		{1, 0, 0, 1, 0, 1024, 1024, 1}, {2, 5, 5, 512, CUSE_ERR_INVALID, 1024, 1024, 1},
		{1, 0, 0, 512, 0, 1024, 1024, 512}, {1, 100, 3, 0, 0, 100, 3, 100},
		{1, 200, 0, 150, 0, 200, 3, 150}, {1, 1024, 1024, 1, 0, 1024, 1024, 1},
	};
	// clang-format on
	for (const set_case &tc : cases) {
		SCOPED_TRACE(testing::Message() << tc.client << " " << tc.out << " " << tc.in << " " << tc.room);
		snd_seq_client_pool in{};
		in.client = tc.client;
		in.output_pool = tc.out;
		in.input_pool = tc.in;
		in.output_room = tc.room;
		EXPECT_EQ(locked([&] { return hrw_ioctl_set_client_pool(a, &in); }), tc.result);
		// The values are read back through the get request, so each row also covers the reply.
		// After a refusal it shows a's own limits unchanged.
		snd_seq_client_pool got{};
		got.client = a->number;
		ASSERT_EQ(locked([&] { return hrw_ioctl_get_client_pool(a, &got); }), 0);
		EXPECT_EQ(got.output_pool, tc.out_after);
		EXPECT_EQ(got.input_pool, tc.in_after);
		EXPECT_EQ(got.output_room, tc.room_after);
	}

	// The limit follows: with room for 3, the reader's ring takes 3 and the
	// sender counts the rest as lost.
	snd_seq_client_pool small{};
	// The output pool and room stay zero, which is outside their bounds, so only the input limit
	// changes.
	small.client = b->number;
	small.input_pool = 3;
	ASSERT_EQ(locked([&] { return hrw_ioctl_set_client_pool(b, &small); }), 0);
	for (int i = 0; i < 5; i++)
		dispatch(a, note_from(a, 0));
	EXPECT_EQ(drain(b).size(), 3u);
	// Of five notes three fit. The two dropped are counted on the sender a, not on the reader
	// whose ring was full.
	EXPECT_EQ(a->event_lost, 2);
	small.client = b->number;
	ASSERT_EQ(locked([&] { return hrw_ioctl_get_client_pool(a, &small); }), 0);
	EXPECT_EQ(small.input_free, 3);
}

TEST_F(RequestsTest, CreatePort)
{
	hrw_client *a = client();
	hrw_client *b = client();
	port(b, 0);
	port(a, 0);
	// Both clients listen on port 0, which shows that a new port is announced to others and to its
	// creator. It also makes 1 the lowest free port for the first row.
	ASSERT_EQ(listen(a, 0), 0);
	ASSERT_EQ(listen(b, 0), 0);

	struct create_case {
		const char *what;
		int32_t client;
		uint8_t port;
		uint32_t flags;
		uint64_t kernel;
		int result;
		int got;
	};
	// Order matters: the first row creates port 1, which the "given taken" row then finds in use.
	// 253 is the highest port number that can be asked for, and 254 is refused.
	const create_case cases[] = {
		{"chosen, addr.port ignored", 1, 9, 0, 0, 0, 1},
		{"given 254", 1, 254, SNDRV_SEQ_PORT_FLG_GIVEN_PORT, 0, CUSE_ERR_NO_MEMORY, -1},
		{"given taken", 1, 1, SNDRV_SEQ_PORT_FLG_GIVEN_PORT, 0, CUSE_ERR_NO_MEMORY, -1},
		{"given 12", 1, 12, SNDRV_SEQ_PORT_FLG_GIVEN_PORT, 0, 0, 12},
		{"given 253", 1, 253, SNDRV_SEQ_PORT_FLG_GIVEN_PORT, 0, 0, 253},
		{"other client", 2, 0, 0, 0, CUSE_ERR_INVALID, -1},
		{"kernel pointer", 1, 0, 0, 0xdead, CUSE_ERR_INVALID, -1},
	};
	for (const create_case &tc : cases) {
		SCOPED_TRACE(tc.what);
		// Both rings are emptied so that the events read after the request come from this row
		// alone.
		drain(a);
		drain(b);
		const int ports_before = a->num_ports;
		snd_seq_port_info info{};
		info.addr = {static_cast<uint8_t>(tc.client), tc.port};
		info.flags = tc.flags | SNDRV_SEQ_PORT_FLG_TIMESTAMP;
		info.kernel = tc.kernel;
		info.capability = HRW_CAP_ALL;
		info.time_queue = 4;
		// The request has no use for this field. It is set to see that the reply leaves it as
		// sent.
		info.read_use = 55;
		EXPECT_EQ(locked([&] { return hrw_ioctl_create_port(a, &info); }), tc.result);
		std::vector<snd_seq_event> seen = drain(b);
		if (tc.result != 0) {
			// A refusal must leave no trace: no port added and no announcement sent.
			EXPECT_EQ(a->num_ports, ports_before);
			EXPECT_TRUE(seen.empty());
			continue;
		}
		EXPECT_EQ(info.addr.client, a->number);
		EXPECT_EQ(info.addr.port, tc.got);
		EXPECT_EQ(info.name[0], '\0');  // goes back as sent
		EXPECT_EQ(info.read_use, 55);
		hrw_port *p = locked([&] { return hrw_find_port(a, tc.got); });
		ASSERT_NE(p, nullptr);
		// The port gets a default name from its number, but only in the stored port. The empty
		// name in the caller's request stays empty.
		EXPECT_EQ(std::string(p->name), "port-" + std::to_string(tc.got));
		EXPECT_EQ(p->capability, HRW_CAP_ALL);
		EXPECT_EQ(p->ts_flags, HRW_TS_ON);
		EXPECT_EQ(p->ts_queue, 4);
		// clang-format off
		const std::vector<hrw_seen> want = {
			{SNDRV_SEQ_EVENT_PORT_START, addr(b, 0), addr(a, tc.got), {0, 0}}};
		EXPECT_EQ(hrw_seen_of(seen), want);
		EXPECT_EQ(drain(a).size(), 1u);  // the creator hears it too
	}
}

// Anyone may read a port's info, but only the client that owns the port may change or delete it.
TEST_F(RequestsTest, DeleteGetAndSetPortInfo)
{
	hrw_client *a = client();
	hrw_client *b = client();
	port(a, 0);
	hrw_port *bp = port(b, 3);
	locked([&] { strcpy(bp->name, "keys"); });
	ASSERT_EQ(listen(a, 0), 0);

	snd_seq_port_info info{};
	info.addr = addr(b, 3);
	memset(info.reserved, 0x11, sizeof(info.reserved));
	EXPECT_EQ(locked([&] { return hrw_ioctl_get_port_info(a, &info); }), 0);
	EXPECT_EQ(std::string(info.name), "keys");
	EXPECT_EQ(info.addr.port, 3);
	EXPECT_EQ(info.reserved[56], 0x11);
	// A missing port and a missing client give the same CUSE_ERR_INVALID here, unlike the client
	// info request, which answers CUSE_ERR_NO_DEVICE.
	info.addr = addr(b, 4);
	EXPECT_EQ(locked([&] { return hrw_ioctl_get_port_info(a, &info); }), CUSE_ERR_INVALID);
	info.addr = {9, 0};
	EXPECT_EQ(locked([&] { return hrw_ioctl_get_port_info(a, &info); }), CUSE_ERR_INVALID);

	drain(a);
	snd_seq_port_info change{};
	change.addr = addr(b, 3);
	change.capability = SNDRV_SEQ_PORT_CAP_WRITE;
	// The caller a does not own the port, so both requests fail, send no announcement and leave
	// the capability as it was.
	EXPECT_EQ(locked([&] { return hrw_ioctl_set_port_info(a, &change); }), CUSE_ERR_INVALID);
	EXPECT_EQ(locked([&] { return hrw_ioctl_delete_port(a, &change); }), CUSE_ERR_INVALID);
	EXPECT_TRUE(drain(a).empty());
	EXPECT_EQ(bp->capability, HRW_CAP_ALL);

	// Set with an empty name keeps it, applies the rest and announces.
	change.kernel = 1;  // not looked at here
	EXPECT_EQ(locked([&] { return hrw_ioctl_set_port_info(b, &change); }), 0);
	EXPECT_EQ(std::string(bp->name), "keys");
	EXPECT_EQ(bp->capability, SNDRV_SEQ_PORT_CAP_WRITE);
	const std::vector<hrw_seen> changed = {{SNDRV_SEQ_EVENT_PORT_CHANGE, addr(a, 0), addr(b, 3), {0, 0}}};
	EXPECT_EQ(hrw_seen_of(drain(a)), changed);

	// The caller is the right client this time, so what is refused is the missing port 5.
	change.addr = addr(b, 5);
	EXPECT_EQ(locked([&] { return hrw_ioctl_set_port_info(b, &change); }), CUSE_ERR_INVALID);
	EXPECT_EQ(locked([&] { return hrw_ioctl_delete_port(b, &change); }), CUSE_ERR_INVALID);
	change.addr = addr(b, 3);
	EXPECT_EQ(locked([&] { return hrw_ioctl_delete_port(b, &change); }), 0);
	EXPECT_EQ(b->num_ports, 0);
	const std::vector<hrw_seen> gone = {{SNDRV_SEQ_EVENT_PORT_EXIT, addr(a, 0), addr(b, 3), {0, 0}}};
	EXPECT_EQ(hrw_seen_of(drain(a)), gone);
}

TEST_F(RequestsTest, QueryNextPortWalk)
{
	hrw_client *a = client();
	// The ports are made out of order on purpose, as the walk has to return them by number and not
	// by age.
	port(a, 9);
	port(a, 0);
	port(a, 4);
	port(a, 253);
	struct step {
		uint8_t client;
		uint8_t from;
		int result;
		uint8_t got;
	};
	// 255 is the start value that yields port 0. The port started from need not exist: 200 is not
	// in use and leads to 253. A failed step leaves the number as sent.
	const step steps[] = {
		{1, 255, 0, 0}, {1, 0, 0, 4}, {1, 4, 0, 9}, {1, 9, 0, 253}, {1, 200, 0, 253},
		{1, 253, CUSE_ERR_NO_DEVICE, 253}, {1, 254, CUSE_ERR_NO_DEVICE, 254}, {7, 255, CUSE_ERR_NO_DEVICE, 255},
	};
	for (const step &s : steps) {
		snd_seq_port_info info{};
		info.addr = {s.client, s.from};
		int r = locked([&] { return hrw_ioctl_query_next_port(a, &info); });
		EXPECT_EQ(r, s.result) << "from " << int(s.from);
		EXPECT_EQ(info.addr.port, s.got) << "from " << int(s.from);
		if (r == 0) {
			EXPECT_EQ(std::string(info.name), "port-" + std::to_string(s.got));
		}
		// clang-format on
	}
}

// Client 0 answers the client and port requests like any client, and
// nobody can change it, its ports, or take its number.
TEST_F(RequestsTest, SystemClientAndItsPorts)
{
	hrw_client *a = client();
	EXPECT_NE(a->number, 0);

	snd_seq_client_info ci{};
	ci.client = SNDRV_SEQ_CLIENT_SYSTEM;
	ASSERT_EQ(locked([&] { return hrw_ioctl_get_client_info(a, &ci); }), 0);
	EXPECT_EQ(std::string(ci.name), "System");
	EXPECT_EQ(ci.type, KERNEL_CLIENT);
	EXPECT_EQ(ci.num_ports, 2);

	struct want_port {
		uint8_t port;
		const char *name;
		uint32_t caps;
	};
	// clang-format off
	const want_port ports[] = {
		{0, "Timer", SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_READ |
		                 SNDRV_SEQ_PORT_CAP_SUBS_WRITE},
		{1, "Announce", SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ},
	};
	// clang-format on
	snd_seq_port_info pi{};
	// The same struct is used for each query, so every reply is the starting point of the next,
	// and a third query after port 1 finds the end.
	pi.addr = {SNDRV_SEQ_CLIENT_SYSTEM, 255};
	for (const want_port &w : ports) {
		ASSERT_EQ(locked([&] { return hrw_ioctl_query_next_port(a, &pi); }), 0);
		EXPECT_EQ(pi.addr.port, w.port);
		EXPECT_EQ(std::string(pi.name), w.name);
		EXPECT_EQ(pi.capability, w.caps);
	}
	EXPECT_EQ(locked([&] { return hrw_ioctl_query_next_port(a, &pi); }), CUSE_ERR_NO_DEVICE);

	// The caller is not client 0, so each of the three requests is refused for both ports. The
	// checks after the loop confirm that the system client still has its two ports with the first
	// one's name intact.
	for (uint8_t p : {0, 1}) {
		snd_seq_port_info change{};
		change.addr = {SNDRV_SEQ_CLIENT_SYSTEM, p};
		EXPECT_EQ(locked([&] { return hrw_ioctl_set_port_info(a, &change); }), CUSE_ERR_INVALID);
		EXPECT_EQ(locked([&] { return hrw_ioctl_delete_port(a, &change); }), CUSE_ERR_INVALID);
		EXPECT_EQ(locked([&] { return hrw_ioctl_create_port(a, &change); }), CUSE_ERR_INVALID);
	}
	EXPECT_EQ(hrw_system_client()->num_ports, 2);
	EXPECT_STREQ(hrw_system_client()->ports.first->name, "Timer");
}

}  // namespace
