// MIDI 2.0 through the device methods: the declared protocol, the UMP
// fields of client, port and queue requests, the UMP information records,
// and 32-byte records on the wire with conversion between a UMP client and
// a classic one.
#include <cstring>
#include <string>
#include <vector>

#include "core/alsa.h"
#include "core/client.h"
#include "core/lock.h"
#include "core/port.h"
#include "core/subscription.h"
#include "frontend/io.h"
#include "frontend/ioctl.h"
#include "midi/ump.h"
#include "queue/queue.h"
#include "queue/schedule.h"
#include "route/control.h"
#include "tests/support/seq_fixture.h"

namespace {

constexpr int RW = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE;

// Each helper names the calling file with test_host_use just before it enters a device method, so
// one test can switch between several clients without keeping track of which one is current.
class Midi2Test : public SeqTest {
protected:
	// The argument is taken by reference because a successful request may copy its result back
	// into the caller's variable. The constants of a table therefore have to be loaded into a
	// local structure first.
	template <typename T>
	int
	ioctl(test_file *f, unsigned long cmd, T &arg)
	{
		test_host_use(f);
		return hrw_ioctl(test_host_dev(), 0, cmd, &arg);
	}

	// ASSERT_EQ needs a void function and leaves only this helper when it fails. The calling test
	// carries on, so its later failures may stem from here.
	void
	declare(test_file *f, int32_t version)
	{
		ASSERT_EQ(ioctl(f, SNDRV_SEQ_IOCTL_USER_PVERSION, version), 0);
	}

	// A client of protocol 1.0.4 that has set its MIDI version.
	test_file *
	ump_client(uint32_t midi_version, uint32_t filter = 0)
	{
		// The order matters: the protocol must be declared before the client information is set,
		// because midi_version from an undeclared client is ignored while the request still
		// returns 0. Starting from the current information sends the remaining fields back as they
		// were. The checks are EXPECT since a function that returns a value cannot use ASSERT.
		test_file *f = open_client();
		declare(f, HRW_PROTOCOL_1_0_4);
		snd_seq_client_info info = client_info(f);
		info.midi_version = midi_version;
		info.filter = filter;
		EXPECT_EQ(ioctl(f, SNDRV_SEQ_IOCTL_SET_CLIENT_INFO, info), 0);
		return f;
	}

	// A negative number stands for the caller itself. Zero is a real client number, the system
	// client, so it is passed on as given.
	snd_seq_client_info
	client_info(test_file *f, int32_t number = -1)
	{
		snd_seq_client_info info{};
		info.client = number >= 0 ? number : test_client(f)->number;
		EXPECT_EQ(ioctl(f, SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, info), 0);
		return info;
	}

	// Port 0 of the client, readable and writable by subscription.
	void
	make_port(test_file *f, uint8_t ump_group = 0)
	{
		// Port number 0 comes from the zeroed address, and connect relies on it at both ends, so
		// each client needs its port before it is connected. The subscription capabilities are
		// there for connect as well.
		snd_seq_port_info info{};
		info.addr.client = static_cast<uint8_t>(test_client(f)->number);
		info.capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_READ |
		                  SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
		// The field counts groups from one, while packets count from zero: 2 here is group 1 in a
		// packet. Zero names no single group, and converted events then go out in group 0.
		info.ump_group = ump_group;
		ASSERT_EQ(ioctl(f, SNDRV_SEQ_IOCTL_CREATE_PORT, info), 0);
	}

	void
	connect(test_file *from, test_file *to)
	{
		// The sending client makes the request itself. One call covers one direction, so a two-way
		// link takes a second call with the arguments swapped.
		snd_seq_port_subscribe s{};
		s.sender = {static_cast<uint8_t>(test_client(from)->number), 0};
		s.dest = {static_cast<uint8_t>(test_client(to)->number), 0};
		ASSERT_EQ(ioctl(from, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, s), 0);
	}

	int
	write(test_file *f, const void *buf, int len)
	{
		// Non-blocking, so a write that cannot go ahead returns an error instead of hanging the
		// test. Otherwise the result is the number of bytes taken.
		test_host_use(f);
		return hrw_write(test_host_dev(), CUSE_FFLAG_WRITE | CUSE_FFLAG_NONBLOCK, buf, len);
	}

	// Every event waiting for the client, as the bytes a read returns.
	std::vector<uint8_t>
	read_all(test_file *f, int room = 4096)
	{
		// This is a single read, so it returns everything waiting only as long as that fits in the
		// room given. An error and an empty queue both come back as an empty vector. Tests also
		// call it just to drain announcements before they count bytes.
		std::vector<uint8_t> buf(room);
		test_host_use(f);
		int n = hrw_read(test_host_dev(), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK, buf.data(), room);
		buf.resize(n > 0 ? n : 0);
		return buf;
	}

	// The events of a read, announcements left out.
	template <typename T>
	std::vector<T>
	events(const std::vector<uint8_t> &bytes)
	{
		// T must be the record the reader receives: 28 bytes for a classic client, 32 for a UMP
		// client. With the wrong one the offsets drift after the first event. A trailing piece
		// shorter than a record is ignored.
		std::vector<T> out;
		for (size_t off = 0; off + sizeof(T) <= bytes.size(); off += sizeof(T)) {
			T ev;
			memcpy(&ev, bytes.data() + off, sizeof(T));
			if (ev.source.client == SNDRV_SEQ_CLIENT_SYSTEM)
				continue;
			out.push_back(ev);
			// Variable-length data follows its head in whole records, so the length is rounded up:
			// 6 bytes with 28-byte records give (6 + 27) / 28 = 1 record, 28 bytes. The loop's own
			// step then passes the head.
			if ((ev.flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE)
				off += (ev.data.ext.len + sizeof(T) - 1) / sizeof(T) * sizeof(T);  // the data records
		}
		return out;
	}

	// Builds any packet of up to two words, not just notes. It bypasses the queues and goes to the
	// subscribers of source port 0. The flag is what marks the record as UMP; words 2 and 3 stay
	// zero.
	static snd_seq_ump_event
	ump_note(uint32_t w0, uint32_t w1)
	{
		snd_seq_ump_event ev{};
		ev.flags = SNDRV_SEQ_EVENT_UMP;
		ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
		ev.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
		ev.ump[0] = w0;
		ev.ump[1] = w1;
		return ev;
	}
};

// The fields that older protocols keep as reserved bytes are read and
// shown only for clients that declared 1.0.3 or later.
TEST_F(Midi2Test, DeclaredProtocolDecidesTheUmpFieldsOfClientInfo)
{
	test_file *old_style = open_client();
	test_file *current = open_client();
	declare(current, HRW_PROTOCOL_1_0_3);

	// The rows run in order and build on each other. The refused version 3 is expected to leave 2
	// behind, which is the value stored by the row before it.
	struct set_case {
		const char *name;
		test_file *f;
		uint32_t midi_version;
		int result;
		uint32_t kept;
	} cases[] = {
		{"undeclared: reserved bytes ignored", old_style, 2, 0, 0},
		{"declared: stored", current, 2, 0, 2},
		{"declared: version 3 refused", current, 3, CUSE_ERR_INVALID, 2},
		{"declared: back to classic", current, 0, 0, 0},
		{"declared: MIDI 1.0", current, 1, 0, 1},
	};
	for (const set_case &c : cases) {
		SCOPED_TRACE(c.name);
		snd_seq_client_info info = client_info(c.f);
		info.midi_version = c.midi_version;
		info.group_filter = 0x3;
		EXPECT_EQ(ioctl(c.f, SNDRV_SEQ_IOCTL_SET_CLIENT_INFO, info), c.result);
		// The client record is inspected directly, because an undeclared caller could not see the
		// field through a request.
		EXPECT_EQ(test_client(c.f)->midi_version, c.kept);
	}

	snd_seq_client_info seen;
	// The filler makes an untouched field recognisable: four bytes of 0x5a read as 0x5a5a5a5a,
	// whereas a field cleared by the handler would read as 0. The client number is set afterwards,
	// as it selects whose information is returned.
	memset(&seen, 0x5a, sizeof(seen));
	seen.client = test_client(current)->number;
	ASSERT_EQ(ioctl(old_style, SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, seen), 0);
	EXPECT_EQ(seen.midi_version, 0x5a5a5a5au) << "an undeclared caller's bytes go back as sent";
	EXPECT_EQ(seen.group_filter, 0x5a5a5a5au);
	seen = client_info(current);
	EXPECT_EQ(seen.midi_version, 1u);
	EXPECT_EQ(seen.group_filter, 0x3u);
}

// A record is addressed by client and type, where type 0 is the endpoint and type 1 + n is block
// n. Reading is open to other clients, but setting is reserved to the owner.
TEST_F(Midi2Test, UmpInfoRecordsAreKeptPerClient)
{
	test_file *a = ump_client(SNDRV_SEQ_CLIENT_UMP_MIDI_2_0);
	test_file *b = open_client();
	const int32_t an = test_client(a)->number;

	snd_seq_client_ump_info set{};
	set.client = an;
	set.type = SNDRV_SEQ_CLIENT_UMP_INFO_ENDPOINT;
	snd_ump_endpoint_info ep{};
	ep.num_blocks = 1;
	strcpy(reinterpret_cast<char *>(ep.name), "harrowd endpoint");
	memcpy(set.info, &ep, sizeof(ep));
	memset(set.info + sizeof(ep), 0x77, sizeof(set.info) - sizeof(ep));  // not part of the record
	ASSERT_EQ(ioctl(a, SNDRV_SEQ_IOCTL_SET_CLIENT_UMP_INFO, set), 0);

	snd_seq_client_ump_info get;
	// Filled with a non-zero pattern so that the zero expected just past the endpoint record can
	// only come from the handler, neither from this buffer nor from the 0x77 bytes that were sent.
	memset(&get, 0x5a, sizeof(get));
	get.client = an;
	get.type = SNDRV_SEQ_CLIENT_UMP_INFO_ENDPOINT;
	ASSERT_EQ(ioctl(b, SNDRV_SEQ_IOCTL_GET_CLIENT_UMP_INFO, get), 0) << "any client may read it";
	EXPECT_EQ(memcmp(get.info, &ep, sizeof(ep)), 0);
	EXPECT_EQ(get.info[sizeof(ep)], 0) << "the rest of the info is cleared";

	// The order of rows counts here too: block 3 can be read because the row before has set it,
	// and block 4 must stay unset for its row to find nothing.
	struct case_ {
		const char *name;
		test_file *caller;
		unsigned long cmd;
		int32_t client, type;
		int result;
	} cases[] = {
		{"block 3 set", a, SNDRV_SEQ_IOCTL_SET_CLIENT_UMP_INFO, an, 1 + 3, 0},
		{"block 3 read", b, SNDRV_SEQ_IOCTL_GET_CLIENT_UMP_INFO, an, 1 + 3, 0},
		{"block 31 is the last", a, SNDRV_SEQ_IOCTL_SET_CLIENT_UMP_INFO, an, 1 + 31, 0},
		{"block 32 does not exist", a, SNDRV_SEQ_IOCTL_SET_CLIENT_UMP_INFO, an, 1 + 32, CUSE_ERR_INVALID},
		{"negative type", a, SNDRV_SEQ_IOCTL_GET_CLIENT_UMP_INFO, an, -1, CUSE_ERR_INVALID},
		{"block never set", b, SNDRV_SEQ_IOCTL_GET_CLIENT_UMP_INFO, an, 1 + 4, CUSE_ERR_NO_DEVICE},
		{"another client's record is not set", b, SNDRV_SEQ_IOCTL_SET_CLIENT_UMP_INFO, an, 0, CUSE_ERR_INVALID},
		{"no such client", b, SNDRV_SEQ_IOCTL_GET_CLIENT_UMP_INFO, 30, 0, CUSE_ERR_NO_DEVICE},
		{"the system client describes nothing", b, SNDRV_SEQ_IOCTL_GET_CLIENT_UMP_INFO, 0, 0,
	         CUSE_ERR_NO_DEVICE},
	};
	for (const case_ &c : cases) {
		SCOPED_TRACE(c.name);
		snd_seq_client_ump_info r{};
		r.client = c.client;
		r.type = c.type;
		r.info[0] = 0x42;
		EXPECT_EQ(ioctl(c.caller, c.cmd, r), c.result);
		if (c.result == 0 && c.cmd == SNDRV_SEQ_IOCTL_GET_CLIENT_UMP_INFO) {
			EXPECT_EQ(r.info[0], 0x42);
		}
	}
	// The refused set of type 0 carried 0x42 in its first byte. Had it been stored, the comparison
	// with the original endpoint would fail.
	get.type = SNDRV_SEQ_CLIENT_UMP_INFO_ENDPOINT;
	ASSERT_EQ(ioctl(b, SNDRV_SEQ_IOCTL_GET_CLIENT_UMP_INFO, get), 0);
	EXPECT_EQ(memcmp(get.info, &ep, sizeof(ep)), 0) << "a refused set changes nothing";
}

// One port is viewed by a declared and an undeclared client, to show which fields each of them
// gets.
TEST_F(Midi2Test, PortUmpFieldsForDeclaredClients)
{
	test_file *a = ump_client(SNDRV_SEQ_CLIENT_UMP_MIDI_2_0);
	test_file *old_style = open_client();

	snd_seq_port_info p{};
	p.addr.client = static_cast<uint8_t>(test_client(a)->number);
	p.capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_UMP_ENDPOINT | SNDRV_SEQ_PORT_CAP_INACTIVE;
	p.type = SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC | SNDRV_SEQ_PORT_TYPE_MIDI_UMP;
	p.flags = SNDRV_SEQ_PORT_FLG_IS_MIDI1;
	p.direction = SNDRV_SEQ_PORT_DIR_BIDIRECTION;
	p.ump_group = 3;
	ASSERT_EQ(ioctl(a, SNDRV_SEQ_IOCTL_CREATE_PORT, p), 0);

	snd_seq_port_info got{};
	got.addr = p.addr;
	ASSERT_EQ(ioctl(a, SNDRV_SEQ_IOCTL_GET_PORT_INFO, got), 0);
	EXPECT_EQ(got.capability, p.capability);
	EXPECT_EQ(got.type, p.type);
	EXPECT_EQ(got.flags, SNDRV_SEQ_PORT_FLG_IS_MIDI1);
	EXPECT_EQ(got.direction, SNDRV_SEQ_PORT_DIR_BIDIRECTION);
	EXPECT_EQ(got.ump_group, 3);

	memset(&got, 0x11, sizeof(got));
	got.addr = p.addr;
	ASSERT_EQ(ioctl(old_style, SNDRV_SEQ_IOCTL_GET_PORT_INFO, got), 0);
	EXPECT_EQ(got.direction, 0x11) << "an undeclared caller's bytes go back as sent";
	EXPECT_EQ(got.ump_group, 0x11);
	// Unlike direction and group, flags is written for an undeclared caller too, but without the
	// MIDI 1.0 mark: 0x11111111 goes in and 0 comes back, although the port still has the mark.
	EXPECT_EQ(got.flags, 0u);

	p.ump_group = 17;  // beyond the 16 groups: the whole endpoint
	ASSERT_EQ(ioctl(a, SNDRV_SEQ_IOCTL_SET_PORT_INFO, p), 0);
	// The structure still holds 0x11, which is 17, from the previous request. The 0 expected below
	// must therefore have been written by the handler.
	got.addr = p.addr;
	ASSERT_EQ(ioctl(a, SNDRV_SEQ_IOCTL_GET_PORT_INFO, got), 0);
	EXPECT_EQ(got.ump_group, 0);
}

TEST_F(Midi2Test, QueueTempoBase)
{
	test_file *a = open_client();
	declare(a, HRW_PROTOCOL_1_0_4);
	test_file *old_style = open_client();

	// The queue is created with its locked field at zero, which lets the second client change the
	// tempo as well.
	snd_seq_queue_info qi{};
	ASSERT_EQ(ioctl(a, SNDRV_SEQ_IOCTL_CREATE_QUEUE, qi), 0);
	hrw_queue &q = hrw_queues[qi.queue];

	// The tick length is tempo * base / ppq, rounded down. With ppq 96, 50000000 * 10 / 96 and
	// 500000 * 1000 / 96 both give 5208333, and 250000 * 1000 / 96 gives 2604166. The refused row
	// keeps the value before it. In the last row an honoured base of 10 would give 52083 instead.
	struct tempo_case {
		const char *name;
		test_file *caller;
		uint32_t tempo;
		uint16_t base;
		int result;
		uint64_t ns_per_tick;
	} cases[] = {
		{"10 ns units", a, 50000000, 10, 0, 5208333},
		{"zero base is microseconds", a, 500000, 0, 0, 5208333},
		{"microseconds", a, 250000, 1000, 0, 2604166},
		{"other bases refused", a, 500000, 100, CUSE_ERR_INVALID, 2604166},
		{"undeclared caller: reserved bytes ignored", old_style, 500000, 10, 0, 5208333},
	};
	for (const tempo_case &c : cases) {
		SCOPED_TRACE(c.name);
		snd_seq_queue_tempo t{};
		t.queue = qi.queue;
		t.tempo = c.tempo;
		t.ppq = 96;
		t.tempo_base = c.base;
		EXPECT_EQ(ioctl(c.caller, SNDRV_SEQ_IOCTL_SET_QUEUE_TEMPO, t), c.result);
		EXPECT_EQ(q.ns_per_tick, c.ns_per_tick);
	}

	// The last row left the queue counting in microseconds, so the 10 ns base is set again for the
	// checks that follow.
	snd_seq_queue_tempo t{};
	t.queue = qi.queue;
	t.tempo = 50000000;
	t.ppq = 96;
	t.tempo_base = 10;
	ASSERT_EQ(ioctl(a, SNDRV_SEQ_IOCTL_SET_QUEUE_TEMPO, t), 0);
	snd_seq_queue_tempo back{};
	back.queue = qi.queue;
	ASSERT_EQ(ioctl(a, SNDRV_SEQ_IOCTL_GET_QUEUE_TEMPO, back), 0);
	EXPECT_EQ(back.tempo_base, 10);
	back = {};
	back.queue = qi.queue;
	ASSERT_EQ(ioctl(old_style, SNDRV_SEQ_IOCTL_GET_QUEUE_TEMPO, back), 0);
	EXPECT_EQ(back.tempo_base, 0) << "reserved to an undeclared caller";
	// The tempo is shown as stored, in units of 10 ns, and is not converted to microseconds for a
	// caller that cannot see the base.
	EXPECT_EQ(back.tempo, 50000000u);

	// A tempo event counts in the queue's base too.
	hrw_lock();
	// 25000000 * 10 / 96 is 2604166; counted in microseconds it would be a hundred times longer.
	// The function is called with the lock held, and the result is copied before the lock is
	// released.
	hrw_queue_tempo(test_client(a)->number, qi.queue, 25000000);
	const uint64_t ns = q.ns_per_tick;
	hrw_unlock_quiet();
	EXPECT_EQ(ns, 2604166u);
}

// A MIDI 2.0 client and a classic one, each port subscribed to the other.
TEST_F(Midi2Test, UmpAndClassicClientsExchangeConvertedEvents)
{
	test_file *u = ump_client(SNDRV_SEQ_CLIENT_UMP_MIDI_2_0);
	test_file *c = open_client(RW);
	make_port(u, 2);  // group 2 of the endpoint: 1 in the packets
	make_port(c);
	connect(u, c);
	connect(c, u);
	// Setting up ports and subscriptions may leave announcements waiting. They are drained here
	// because the checks below compare exact byte counts.
	read_all(u);
	read_all(c);

	// UMP to classic: a 32-byte record in, a 28-byte note-on out.
	snd_seq_ump_event on = ump_note(0x42913c00, 0xffff0000);
	on.source.port = 0;
	EXPECT_EQ(write(u, &on, 30), CUSE_ERR_INVALID) << "a UMP client writes whole 32-byte records";
	EXPECT_EQ(write(u, &on, sizeof(on)), 32);
	std::vector<uint8_t> got = read_all(c);
	ASSERT_EQ(got.size(), 28u);
	auto classic = events<snd_seq_event>(got);
	ASSERT_EQ(classic.size(), 1u);
	EXPECT_EQ(classic[0].type, SNDRV_SEQ_EVENT_NOTEON);
	EXPECT_EQ(classic[0].flags & SNDRV_SEQ_EVENT_UMP, 0);
	// The word 0x42913c00 holds message type 4, group 2, status 9 (note-on), channel 1 and note
	// 0x3c, which is 60. The full 16-bit velocity 0xffff scales down to the 7-bit maximum, 127.
	EXPECT_EQ(classic[0].data.note.channel, 1);
	EXPECT_EQ(classic[0].data.note.note, 60);
	EXPECT_EQ(classic[0].data.note.velocity, 127);

	// As libasound sends them: a classic event in 28 bytes, then a UMP one.
	struct {
		snd_seq_event classic;
		snd_seq_ump_event ump;
	} __attribute__((packed)) mixed;
	memset(&mixed, 0, sizeof(mixed));
	mixed.classic.type = SNDRV_SEQ_EVENT_CONTROLLER;
	mixed.classic.queue = SNDRV_SEQ_QUEUE_DIRECT;
	mixed.classic.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	mixed.classic.data.control = {3, {}, 7, 100};
	mixed.ump = ump_note(0x40e00000, 0xffffffff);
	// The record size follows each event's UMP flag, not the client: 28 + 32 = 60 bytes. The
	// structure is packed so that the second record starts right after the first.
	ASSERT_EQ(write(u, &mixed, sizeof(mixed)), 60);
	classic = events<snd_seq_event>(read_all(c));
	ASSERT_EQ(classic.size(), 2u);
	EXPECT_EQ(classic[0].type, SNDRV_SEQ_EVENT_CONTROLLER);
	EXPECT_EQ(classic[0].data.control.value, 100);
	EXPECT_EQ(classic[1].type, SNDRV_SEQ_EVENT_PITCHBEND);
	// The 32-bit bend at its maximum becomes the top of the signed 14-bit range, where the centre
	// is 0: 16383 - 8192 = 8191.
	EXPECT_EQ(classic[1].data.control.value, 8191);

	// Classic to UMP: a note and a SysEx in, MIDI 2.0 packets in group 1 (the port's group 2) out.
	struct {
		snd_seq_event ev;
		uint8_t data[6];
	} __attribute__((packed)) msg[1];
	snd_seq_event note{};
	note.type = SNDRV_SEQ_EVENT_NOTEON;
	note.queue = SNDRV_SEQ_QUEUE_DIRECT;
	note.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	note.data.note = {0, 64, 64, 0, 0};
	msg[0].ev = note;
	msg[0].ev.type = SNDRV_SEQ_EVENT_SYSEX;
	msg[0].ev.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	// The length counts only the bytes after the head, F0 and F7 included, so the write below is
	// 28 + 6 = 34 bytes.
	msg[0].ev.data.ext.len = 6;
	const uint8_t bytes[6] = {0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7};
	memcpy(msg[0].data, bytes, 6);
	ASSERT_EQ(write(c, &note, sizeof(note)), 28);
	ASSERT_EQ(write(c, msg, sizeof(msg)), 34);
	got = read_all(u);
	ASSERT_EQ(got.size(), 64u) << "two 32-byte records";
	auto packets = events<snd_seq_ump_event>(got);
	ASSERT_EQ(packets.size(), 2u);
	EXPECT_TRUE(packets[0].flags & SNDRV_SEQ_EVENT_UMP);
	// Type 4, group 1, note-on on channel 0, note 0x40. The middle velocity 64 maps to the middle
	// of the 16-bit range, 0x8000, in the upper half of the second word.
	EXPECT_EQ(packets[0].ump[0], 0x41904000u);
	EXPECT_EQ(packets[0].ump[1], 0x80000000u);
	// Type 3, group 1, status 0 for a message complete in one packet, and 4 data bytes: 7e 7f 06
	// 01. F0 and F7 are not carried, since the status already marks start and end.
	EXPECT_EQ(packets[1].ump[0], 0x31047e7fu);
	EXPECT_EQ(packets[1].ump[1], 0x06010000u);
	EXPECT_EQ(packets[1].source.client, test_client(c)->number);
}

// One SysEx goes to two MIDI 1.0 clients at once: the first refuses conversion, the second refuses
// the group in which the converted event would arrive.
TEST_F(Midi2Test, NoConvertAndGroupFilter)
{
	test_file *raw = ump_client(SNDRV_SEQ_CLIENT_UMP_MIDI_1_0, SNDRV_SEQ_FILTER_NO_CONVERT);
	test_file *filtered = ump_client(SNDRV_SEQ_CLIENT_UMP_MIDI_1_0);
	test_file *c = open_client(RW);
	make_port(raw);
	make_port(filtered);
	make_port(c);
	connect(c, raw);
	connect(c, filtered);
	snd_seq_client_info info = client_info(filtered);
	// Group g is bit g + 1, and a set bit blocks the group.
	info.group_filter = 1u << (0 + 1);  // group 0
	ASSERT_EQ(ioctl(filtered, SNDRV_SEQ_IOCTL_SET_CLIENT_INFO, info), 0);
	read_all(raw);
	read_all(filtered);

	struct {
		snd_seq_event ev;
		uint8_t data[3];
	} __attribute__((packed)) sx;
	memset(&sx, 0, sizeof(sx));
	sx.ev.type = SNDRV_SEQ_EVENT_SYSEX;
	sx.ev.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	sx.ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
	sx.ev.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	sx.ev.data.ext.len = 3;
	sx.data[0] = 0xf0;
	sx.data[1] = 0x01;
	sx.data[2] = 0xf7;
	ASSERT_EQ(write(c, &sx, sizeof(sx)), 31);

	std::vector<uint8_t> got = read_all(raw);
	// The head takes one 32-byte record and the 3 data bytes are padded to another, so the data
	// starts at offset 32. The record size follows the reader, even though the event stays
	// classic.
	ASSERT_EQ(got.size(), 64u) << "unconverted: a classic variable-length event in two 32-byte records";
	snd_seq_ump_event head;
	memcpy(&head, got.data(), sizeof(head));
	EXPECT_EQ(head.type, SNDRV_SEQ_EVENT_SYSEX);
	EXPECT_EQ(head.flags & SNDRV_SEQ_EVENT_UMP, 0);
	EXPECT_EQ(got[32], 0xf0);
	EXPECT_EQ(got[34], 0xf7);
	EXPECT_EQ(read_all(filtered).size(), 0u) << "group 0 filtered out";
}

// Scheduled UMP events keep their fourth word, and a removal by channel
// or with note-offs kept reads the channel and kind from the packet.
TEST_F(Midi2Test, QueuedUmpEventsAndTheirRemoval)
{
	test_file *u = ump_client(SNDRV_SEQ_CLIENT_UMP_MIDI_2_0);
	make_port(u);
	snd_seq_queue_info qi{};
	ASSERT_EQ(ioctl(u, SNDRV_SEQ_IOCTL_CREATE_QUEUE, qi), 0);
	hrw_queue &q = hrw_queues[qi.queue];

	auto queued = [&](uint32_t w0, uint32_t w1, uint32_t w3) {
		snd_seq_ump_event ev = ump_note(w0, w1);
		ev.queue = static_cast<uint8_t>(qi.queue);
		// Nothing here starts the queue, so tick 1000 is not reached and the events stay where
		// they can be counted and removed.
		ev.time.tick = 1000;
		ev.ump[3] = w3;
		return ev;
	};
	// clang-format off
	const snd_seq_ump_event evs[] = {
		queued(0x40913c00, 0x80000000, 0),  // note-on, channel 1
		queued(0x40923c00, 0x80000000, 0),  // note-on, channel 2
		queued(0x40813c00, 0x80000000, 0),  // note-off, channel 1
		queued(0xd0100000, 0x11223344, 0xaabbccdd),  // flex data: four words
	};
	// clang-format on
	ASSERT_EQ(write(u, evs, sizeof(evs)), static_cast<int>(sizeof(evs)));
	ASSERT_EQ(q.event_count, 4);
	hrw_lock();
	// All four events share tick 1000, so the flex data packet is last only because events of
	// equal time keep the order in which they were written.
	uint32_t last = hrw_tq_last<&hrw_sched_event::link>(q.tick_events)->ump3;
	hrw_unlock_quiet();
	EXPECT_EQ(last, 0xaabbccddu) << "the cell keeps the fourth word";

	snd_seq_remove_events re{};
	// Channel 1 is matched against the packet itself: 0x4091 is a note-on on channel 1 and 0x4081
	// its note-off, which this mode spares. The channel 2 note and the flex data outlast both
	// removals: 4 - 1 - 1 = 2.
	re.remove_mode = SNDRV_SEQ_REMOVE_OUTPUT | SNDRV_SEQ_REMOVE_DEST_CHANNEL | SNDRV_SEQ_REMOVE_IGNORE_OFF;
	re.channel = 1;
	ASSERT_EQ(ioctl(u, SNDRV_SEQ_IOCTL_REMOVE_EVENTS, re), 0);
	EXPECT_EQ(q.event_count, 3) << "only the channel 1 note-on goes";
	re.remove_mode = SNDRV_SEQ_REMOVE_OUTPUT | SNDRV_SEQ_REMOVE_DEST_CHANNEL;
	ASSERT_EQ(ioctl(u, SNDRV_SEQ_IOCTL_REMOVE_EVENTS, re), 0);
	EXPECT_EQ(q.event_count, 2) << "then its note-off";
}

// A UMP client's SysEx in 7-bit packets reaches a classic reader as one
// event, the message whole, when its last packet comes; a long classic
// SysEx reaches a UMP reader as all its packets.  A message of another
// group or port, or one that never started, gives a classic reader nothing.
TEST_F(Midi2Test, SysExBetweenPacketsAndWholeEvents)
{
	test_file *u = ump_client(SNDRV_SEQ_CLIENT_UMP_MIDI_1_0);
	test_file *c = open_client(RW);
	make_port(u);
	make_port(c);
	connect(u, c);
	connect(c, u);
	read_all(u);
	read_all(c);

	// F0, 20 bytes 1..20, F7 as start, continue, continue, end.
	const uint32_t words[][2] = {
		{0x30160102, 0x03040506},
		{0x30260708, 0x090a0b0c},
		{0x30260d0e, 0x0f101112},
		{0x30321314, 0},
	};
	// The packets carry 6 + 6 + 6 + 2 = 20 data bytes; in 0x3016 the 1 is the start status and the
	// 6 the byte count. F0 and F7 are added by the conversion, which makes 22 bytes.
	std::vector<uint8_t> want = {0xf0};
	for (uint8_t i = 1; i <= 20; i++)
		want.push_back(i);
	want.push_back(0xf7);
	for (size_t i = 0; i < std::size(words); i++) {
		snd_seq_ump_event p = ump_note(words[i][0], words[i][1]);
		ASSERT_EQ(write(u, &p, sizeof(p)), 32);
		if (i + 1 < std::size(words)) {
			EXPECT_TRUE(read_all(c).empty()) << "nothing before the end, packet " << i;
		}
	}
	std::vector<uint8_t> got = read_all(c);
	ASSERT_EQ(got.size(), 28u + 28u) << "one event, its 22 bytes in one record";
	snd_seq_event head;
	memcpy(&head, got.data(), sizeof(head));
	EXPECT_EQ(head.type, SNDRV_SEQ_EVENT_SYSEX);
	EXPECT_EQ(head.data.ext.len, want.size());
	EXPECT_EQ(head.source.client, test_client(u)->number);
	// Only the 22 message bytes are compared; the other 6 bytes of the data record are padding.
	EXPECT_EQ(std::vector<uint8_t>(got.begin() + 28, got.begin() + 28 + want.size()), want);

	// Packets that start nothing: a continue and an end alone.
	for (uint32_t w0 : {0x30220102u, 0x30320102u}) {
		// The previous message has ended, so neither packet has anything to join. The writer still
		// sees its 32 bytes accepted; the reader simply receives no event.
		snd_seq_ump_event p = ump_note(w0, 0);
		ASSERT_EQ(write(u, &p, sizeof(p)), 32);
	}
	EXPECT_TRUE(read_all(c).empty());

	// F0, 298 bytes, F7 the other way: 50 packets, start ... end.
	std::vector<uint8_t> msg = {0xf0};
	// The modulus keeps each value at 126 or below, as SysEx data bytes must stay under 0x80. At 6
	// bytes a packet, 298 bytes fill 49 packets and leave 4 for the fiftieth.
	for (int i = 0; i < 298; i++)
		msg.push_back(static_cast<uint8_t>(i % 127));
	msg.push_back(0xf7);
	std::vector<uint8_t> rec(sizeof(snd_seq_event));
	snd_seq_event sx{};
	sx.type = SNDRV_SEQ_EVENT_SYSEX;
	sx.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	sx.queue = SNDRV_SEQ_QUEUE_DIRECT;
	sx.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	sx.data.ext.len = static_cast<uint32_t>(msg.size());
	memcpy(rec.data(), &sx, sizeof(sx));
	rec.insert(rec.end(), msg.begin(), msg.end());
	ASSERT_EQ(write(c, rec.data(), static_cast<int>(rec.size())), static_cast<int>(rec.size()));
	auto packets = events<snd_seq_ump_event>(read_all(u));
	ASSERT_EQ(packets.size(), 50u);
	std::vector<uint8_t> back = {0xf0};
	for (size_t i = 0; i < packets.size(); i++) {
		const uint32_t status = (packets[i].ump[0] >> 20) & 0xf;
		EXPECT_EQ(status, i == 0 ? 1u : i + 1 == packets.size() ? 3u : 2u) << "packet " << i;
		const uint32_t n = (packets[i].ump[0] >> 16) & 0xf;
		// The data bytes lie in the lower half of word 0 and then in word 1, highest byte first.
		// The count n keeps the unused bytes of the short last packet out of the result.
		const uint8_t b[6] = {uint8_t(packets[i].ump[0] >> 8),  uint8_t(packets[i].ump[0]),
		                      uint8_t(packets[i].ump[1] >> 24), uint8_t(packets[i].ump[1] >> 16),
		                      uint8_t(packets[i].ump[1] >> 8),  uint8_t(packets[i].ump[1])};
		back.insert(back.end(), b, b + n);
	}
	back.push_back(0xf7);
	EXPECT_EQ(back, msg);
}

}  // namespace
