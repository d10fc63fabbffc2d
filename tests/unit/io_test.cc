// Read, write and poll through the in-process host.  Reads are fed by
// putting events into the client's ring directly; written events come back
// through a port of the writer subscribed to itself.
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/client.h"
#include "core/lock.h"
#include "core/port.h"
#include "core/subscription.h"
#include "frontend/io.h"
#include "frontend/ioctl.h"
#include "frontend/requests.h"
#include "route/route.h"
#include "tests/support/seq_fixture.h"

namespace {

constexpr int EV = sizeof(snd_seq_event);

snd_seq_event
note(uint8_t type, uint8_t key, uint8_t velocity)
{
	snd_seq_event ev;
	memset(&ev, 0, sizeof(ev));
	ev.type = type;
	ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
	ev.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	ev.data.note.channel = 1;
	ev.data.note.note = key;
	ev.data.note.velocity = velocity;
	return ev;
}

snd_seq_event
variable(uint8_t type, uint32_t len)
{
	snd_seq_event ev = note(type, 0, 0);
	ev.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	ev.data.ext.len = len;
	return ev;
}

// Appends an event to a client's ring as routing would, waking its reader.
void
put_event(hrw_client *c, const snd_seq_event &ev)
{
	hrw_lock();
	EXPECT_TRUE(hrw_ring_append(c, &ev)) << "the ring is full";
	hrw_unlock();
}

uint32_t
waiting(hrw_client *c)
{
	hrw_lock();
	uint32_t n = hrw_ring_count(c);
	hrw_unlock_quiet();
	return n;
}

// Waits (generously) until the client shows the status bit.
bool
wait_for_status(hrw_client *c, uint8_t bit)
{
	for (int i = 0; i < 5000; i++) {
		hrw_lock();
		bool set = (c->status & bit) != 0;
		hrw_unlock_quiet();
		if (set)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return false;
}

void
set_status(hrw_client *c, uint8_t bit, bool on)
{
	hrw_lock();
	if (on)
		c->status |= bit;
	else
		c->status &= ~bit;
	hrw_unlock_quiet();
}

class IoTest : public SeqTest {
protected:
	void
	SetUp() override
	{
		SeqTest::SetUp();
		file = open_client();
		ASSERT_NE(file, nullptr);
		client = test_client(file);
	}

	void
	TearDown() override
	{
		// Pool slots set by hand are not on any queue.
		hrw_lock();
		if (client != nullptr)
			client->pool_used = 0;
		hrw_unlock_quiet();
		SeqTest::TearDown();
	}

	int
	read(void *buf, int len, int fflags = CUSE_FFLAG_READ)
	{
		test_host_use(file);
		return hrw_read(test_host_dev(), fflags, buf, len);
	}

	int
	write(const void *buf, int len, int fflags = CUSE_FFLAG_WRITE)
	{
		test_host_use(file);
		return hrw_write(test_host_dev(), fflags, buf, len);
	}

	int
	poll(int events)
	{
		test_host_use(file);
		return hrw_poll(test_host_dev(), 0, events);
	}

	// Port 0 of the client, subscribed to itself, so that what the client
	// writes from it comes back into its own ring.
	void
	loop_back(uint32_t flags = 0, uint8_t queue = 0)
	{
		hrw_lock();
		hrw_port *p = hrw_create_port(client, 0);
		int rc = CUSE_ERR_OTHER;
		if (p != nullptr) {
			p->capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE |
			                SNDRV_SEQ_PORT_CAP_SUBS_READ | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
			snd_seq_port_subscribe req;
			memset(&req, 0, sizeof(req));
			req.sender = {static_cast<uint8_t>(client->number), 0};
			req.dest = req.sender;
			req.flags = flags;
			req.queue = queue;
			rc = hrw_ioctl_subscribe_port(client, &req);
		}
		hrw_unlock_quiet();
		ASSERT_NE(p, nullptr);
		ASSERT_EQ(rc, 0);
	}

	// Takes every event waiting in the client's ring.
	std::vector<snd_seq_event>
	drain()
	{
		std::vector<snd_seq_event> out;
		hrw_lock();
		while (hrw_ring_count(client) != 0)
			out.push_back(client->in_ring[client->in_read++ % HRW_IN_RING_SIZE]);
		hrw_unlock_quiet();
		return out;
	}

	test_file *file = nullptr;
	hrw_client *client = nullptr;
};

// ---- read ----------------------------------------------------------------

// Events are taken while their wire form fits; a buffer that cannot hold
// the first one fails the read with EINVAL and leaves it waiting (a read of
// 0 would look like the end of the file).
TEST_F(IoTest, ReadTakesEventsWhileTheyFit)
{
	snd_seq_event sysex = variable(SNDRV_SEQ_EVENT_SYSEX, 3);
	snd_seq_event on = note(SNDRV_SEQ_EVENT_NOTEON, 60, 100);
	struct {
		std::vector<snd_seq_event> ring;
		int len;
		int result;
	} cases[] = {
		{{on, on, on, on}, 27, CUSE_ERR_INVALID},
		{{on, on, on, on}, 28, 28},
		{{on, on, on, on}, 55, 28},
		{{on, on, on, on}, 84, 84},
		{{on, on, on, on}, 200, 112},
		{{sysex, on}, 55, CUSE_ERR_INVALID},
		{{sysex, on}, 56, 56},
		{{sysex, on}, 84, 84},
		{{on, sysex}, 83, 28},
		{{}, 27, CUSE_ERR_INVALID},
	};
	for (auto &k : cases) {
		drain();
		for (const snd_seq_event &ev : k.ring)
			put_event(client, ev);
		std::vector<uint8_t> buf(k.len, 0xee);
		int taken_bytes = k.result > 0 ? k.result : 0;
		EXPECT_EQ(read(buf.data(), k.len, CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), k.result) << "len " << k.len;
		size_t taken = 0;
		for (int at = 0; at < taken_bytes; taken++)
			at += k.ring[taken].type == SNDRV_SEQ_EVENT_SYSEX ? 56 : EV;
		EXPECT_EQ(waiting(client), k.ring.size() - taken) << "len " << k.len;
	}
	drain();
}

// A reader whose ring overflowed hears of it once, at its next read; the
// events that did fit are read after that, and the loss is the sender's.
TEST_F(IoTest, OverflowFailsTheNextReadOnce)
{
	loop_back();
	snd_seq_event on = note(SNDRV_SEQ_EVENT_NOTEON, 60, 100);
	hrw_lock();
	for (uint32_t i = 0; i < HRW_IN_RING_SIZE + 2; i++) {
		snd_seq_event ev = on;
		hrw_dispatch_event(client, &ev);
	}
	int lost = client->event_lost;
	hrw_unlock_quiet();
	EXPECT_EQ(lost, 2);

	uint8_t buf[112];
	EXPECT_EQ(read(buf, sizeof(buf), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), CUSE_ERR_NO_SPACE);
	EXPECT_EQ(waiting(client), HRW_IN_RING_SIZE);
	EXPECT_EQ(read(buf, sizeof(buf), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), 112);
	drain();
	EXPECT_EQ(read(buf, sizeof(buf), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), CUSE_ERR_WOULDBLOCK);
}

TEST_F(IoTest, VariableEventReadsAs56BytesWithItsData)
{
	snd_seq_event ev = variable(SNDRV_SEQ_EVENT_SYSEX, 5);
	const uint8_t data[8] = {0xf0, 0x7e, 0x7f, 0x06, 0xf7, 0, 0, 0};
	memcpy(ev.data.ext.ptr, data, 8);
	put_event(client, ev);
	put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 64, 1));

	uint8_t buf[200];
	memset(buf, 0xee, sizeof(buf));
	ASSERT_EQ(read(buf, sizeof(buf), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), 56 + 28);

	snd_seq_event head;
	memcpy(&head, buf, EV);
	EXPECT_EQ(head.type, SNDRV_SEQ_EVENT_SYSEX);
	EXPECT_EQ(head.data.ext.len, 5u);
	for (int i = 20; i < 28; i++)
		EXPECT_EQ(buf[i], 0) << "pointer slot byte " << i;
	EXPECT_EQ(memcmp(buf + 28, data, 8), 0);
	for (int i = 36; i < 56; i++)
		EXPECT_EQ(buf[i], 0) << "padding byte " << i;
	EXPECT_EQ(buf[56], SNDRV_SEQ_EVENT_NOTEON);
	EXPECT_EQ(buf[84], 0xee) << "nothing written past the events";
}

// Events are read in order across the end of the ring, fixed-length ones
// in runs and a variable-length one in its 56 bytes between them.
TEST_F(IoTest, ReadAcrossTheEndOfTheRing)
{
	hrw_lock();
	client->in_read = client->in_write = HRW_IN_RING_SIZE - 2;
	hrw_unlock_quiet();
	put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 60, 100));
	put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 61, 100));
	put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 62, 100));
	put_event(client, variable(SNDRV_SEQ_EVENT_SYSEX, 2));
	put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 64, 100));
	uint8_t buf[400];
	ASSERT_EQ(read(buf, sizeof(buf), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), 4 * EV + 56);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(buf[i * EV + 17], 60 + i) << "event " << i;
	EXPECT_EQ(buf[3 * EV], SNDRV_SEQ_EVENT_SYSEX);
	EXPECT_EQ(buf[3 * EV + 56 + 17], 64);
	EXPECT_EQ(waiting(client), 0u);
}

TEST_F(IoTest, NonBlockingReadOfEmptyRing)
{
	uint8_t buf[112];
	EXPECT_EQ(read(buf, sizeof(buf), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), CUSE_ERR_WOULDBLOCK);
	put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 60, 100));
	EXPECT_EQ(read(buf, sizeof(buf), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), 28);
}

TEST_F(IoTest, BlockingReadReturnsWhatWaitsWithoutWaitingForMore)
{
	put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 60, 100));
	uint8_t buf[560];
	EXPECT_EQ(read(buf, sizeof(buf)), 28);
}

TEST_F(IoTest, BlockedReadWakesOnEventFromAnotherThread)
{
	uint8_t buf[112];
	int result = 1;
	std::thread reader([&] { result = read(buf, sizeof(buf)); });
	ASSERT_TRUE(wait_for_status(client, HRW_READER_BUSY));
	put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 61, 100));
	reader.join();
	EXPECT_EQ(result, 28);
	EXPECT_EQ(buf[17], 61);
	EXPECT_EQ(client->status & HRW_READER_BUSY, 0);
}

TEST_F(IoTest, SignalEndsBlockedRead)
{
	uint8_t buf[112];
	int result = 1;
	std::thread reader([&] { result = read(buf, sizeof(buf)); });
	ASSERT_TRUE(wait_for_status(client, HRW_READER_BUSY));
	test_host_set_signal(true);
	// Any wake-up, or the one-second timeout, makes it look at the signal.
	hrw_lock();
	hrw_wake_all();
	hrw_unlock_quiet();
	reader.join();
	EXPECT_EQ(result, CUSE_ERR_SIGNAL);
	EXPECT_EQ(client->status & HRW_READER_BUSY, 0);
}

// A host that keeps reads: an empty read is kept instead of waiting, and
// the write that brings input answers it once, with all that write brought,
// and only for the client the events are for.
class KeptReadTest : public IoTest {
protected:
	void
	SetUp() override
	{
		SeqTest::SetUp();
		test_host_offer_additions(true);
		file = open_client();
		ASSERT_NE(file, nullptr);
		client = test_client(file);
		other_file = open_client();
		ASSERT_NE(other_file, nullptr);
		loop_back();
	}

	int
	read_other(void *buf, int len)
	{
		test_host_use(other_file);
		return hrw_read(test_host_dev(), CUSE_FFLAG_READ, buf, len);
	}

	test_file *other_file = nullptr;
};

TEST_F(KeptReadTest, WriteAnswersOnlyItsDestinationOnce)
{
	uint8_t mine[280], theirs[280];
	memset(mine, 0xee, sizeof(mine));
	ASSERT_EQ(read(mine, sizeof(mine)), CUSE_ERR_PARKED);
	ASSERT_EQ(read_other(theirs, sizeof(theirs)), CUSE_ERR_PARKED);
	EXPECT_TRUE(file->kept);

	snd_seq_event evs[3];
	for (int i = 0; i < 3; i++)
		evs[i] = note(SNDRV_SEQ_EVENT_NOTEON, 60 + i, 100);
	int wakeups = test_host_poll_wakeups();
	ASSERT_EQ(write(evs, sizeof(evs)), 3 * EV);

	EXPECT_EQ(file->answers, 1) << "one answer for the whole write";
	EXPECT_EQ(file->answer, 3 * EV);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(mine[i * EV + 17], 60 + i) << "event " << i << " in order";
	EXPECT_EQ(mine[3 * EV], 0xee);
	EXPECT_EQ(waiting(client), 0u);
	EXPECT_EQ(test_host_poll_wakeups(), wakeups + 1) << "only the destination's file";
	EXPECT_TRUE(other_file->kept) << "the other client's read stays kept";
	EXPECT_EQ(other_file->answers, 0);
}

TEST_F(KeptReadTest, KeptReadRefusesASecondAndEndsOnSignal)
{
	uint8_t buf[112];
	ASSERT_EQ(read(buf, sizeof(buf)), CUSE_ERR_PARKED);
	EXPECT_EQ(read(buf, sizeof(buf)), CUSE_ERR_BUSY);
	ASSERT_TRUE(test_host_interrupt(file));
	EXPECT_EQ(file->answer, CUSE_ERR_SIGNAL);

	// The client reads on as before; a signal already pending is not kept.
	test_host_set_signal(true);
	EXPECT_EQ(read(buf, sizeof(buf)), CUSE_ERR_SIGNAL);
	test_host_set_signal(false);
	put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 60, 100));
	EXPECT_EQ(read(buf, sizeof(buf)), EV);
}

// Both with copies that may wait (lock released around each) and with
// copies made under the lock.  Fixed-length events in a row go out in one
// copy; the variable-length one between them makes the second copy.
TEST_F(IoTest, FailedCopyOutConsumesTheEvent)
{
	for (bool local : {false, true}) {
		test_host_offer_additions(local);
		put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 60, 100));
		put_event(client, variable(SNDRV_SEQ_EVENT_SYSEX, 4));
		put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 62, 100));
		test_host_fail_copies_after(1, CUSE_ERR_OTHER);
		uint8_t buf[200];
		EXPECT_EQ(read(buf, sizeof(buf)), CUSE_ERR_OTHER) << "local " << local;
		EXPECT_EQ(waiting(client), 1u) << "local " << local;
		test_host_reset();
		test_host_offer_additions(local);
		EXPECT_EQ(read(buf, sizeof(buf), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), 28);
		EXPECT_EQ(buf[17], 62) << "local " << local;
		EXPECT_EQ(client->status & HRW_READER_BUSY, 0) << "local " << local;
	}
}

// ---- both directions ---------------------------------------------------

TEST_F(IoTest, SecondCallOfTheSameKindIsBusy)
{
	put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 60, 100));
	snd_seq_event ev = note(SNDRV_SEQ_EVENT_NOTEON, 60, 100);
	uint8_t buf[112];

	set_status(client, HRW_READER_BUSY, true);
	EXPECT_EQ(read(buf, sizeof(buf)), CUSE_ERR_BUSY);
	EXPECT_EQ(waiting(client), 1u);
	EXPECT_EQ(write(&ev, EV), 28) << "a busy reader does not hold up writes";
	set_status(client, HRW_READER_BUSY, false);

	set_status(client, HRW_WRITER_BUSY, true);
	EXPECT_EQ(write(&ev, EV), CUSE_ERR_BUSY);
	EXPECT_EQ(test_host_copies(), 1) << "the refused write copied nothing";
	EXPECT_EQ(read(buf, sizeof(buf), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), 28);
	set_status(client, HRW_WRITER_BUSY, false);
}

TEST_F(IoTest, NoRecordOnTheFile)
{
	test_file none;
	test_host_use(&none);
	uint8_t buf[112] = {};
	EXPECT_EQ(hrw_read(test_host_dev(), CUSE_FFLAG_READ, buf, sizeof(buf)), CUSE_ERR_INVALID);
	EXPECT_EQ(hrw_write(test_host_dev(), CUSE_FFLAG_WRITE, buf, sizeof(buf)), CUSE_ERR_INVALID);
	EXPECT_EQ(hrw_poll(test_host_dev(), 0, CUSE_POLL_READ | CUSE_POLL_WRITE), CUSE_POLL_NONE);
}

// ---- write ---------------------------------------------------------------

TEST_F(IoTest, WriteConsumesWholeEventsOnly)
{
	loop_back();
	uint8_t buf[60] = {};
	snd_seq_event a = note(SNDRV_SEQ_EVENT_NOTEON, 60, 100);
	snd_seq_event b = note(SNDRV_SEQ_EVENT_NOTEOFF, 60, 0);
	memcpy(buf, &a, EV);
	memcpy(buf + EV, &b, EV);
	EXPECT_EQ(write(buf, 27), CUSE_ERR_INVALID) << "0 would make a write-all loop spin";
	EXPECT_EQ(write(buf, 0), CUSE_ERR_INVALID);
	EXPECT_EQ(write(buf, sizeof(buf)), 56);

	std::vector<snd_seq_event> got = drain();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].type, SNDRV_SEQ_EVENT_NOTEON);
	EXPECT_EQ(got[1].type, SNDRV_SEQ_EVENT_NOTEOFF);
	for (const snd_seq_event &ev : got)
		EXPECT_EQ(ev.source.client, client->number) << "the writer is the source";
}

// Events of other source ports, echoes and SysEx between plain events are
// routed where they stand: the ring holds everything in the order written.
TEST_F(IoTest, WriteRoutesInTheOrderWritten)
{
	// Port 0 to itself, port 1 to port 2.
	loop_back();
	hrw_lock();
	hrw_port *p1 = hrw_create_port(client, 1);
	hrw_port *p2 = hrw_create_port(client, 2);
	ASSERT_NE(p1, nullptr);
	ASSERT_NE(p2, nullptr);
	p1->capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
	p2->capability = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
	snd_seq_port_subscribe req;
	memset(&req, 0, sizeof(req));
	req.sender = {static_cast<uint8_t>(client->number), 1};
	req.dest = {static_cast<uint8_t>(client->number), 2};
	ASSERT_EQ(hrw_ioctl_subscribe_port(client, &req), 0);
	hrw_unlock_quiet();
	drain();

	struct {
		uint8_t type;
		uint8_t port;
		uint8_t arrives;  // as what it arrives
	} cases[] = {
		{SNDRV_SEQ_EVENT_NOTEON, 0, SNDRV_SEQ_EVENT_NOTEON},
		{SNDRV_SEQ_EVENT_NOTEON, 0, SNDRV_SEQ_EVENT_NOTEON},
		{SNDRV_SEQ_EVENT_KEYPRESS, 1, SNDRV_SEQ_EVENT_KEYPRESS},
		{SNDRV_SEQ_EVENT_ECHO, 0, SNDRV_SEQ_EVENT_ECHO},
		{SNDRV_SEQ_EVENT_NOTEON, 0, SNDRV_SEQ_EVENT_NOTEON},
		{SNDRV_SEQ_EVENT_SYSEX, 0, SNDRV_SEQ_EVENT_SYSEX},
		{SNDRV_SEQ_EVENT_NOTEOFF, 0, SNDRV_SEQ_EVENT_NOTEOFF},
		{SNDRV_SEQ_EVENT_CONTROLLER, 1, SNDRV_SEQ_EVENT_CONTROLLER},
		{SNDRV_SEQ_EVENT_NOTEON, 1, SNDRV_SEQ_EVENT_NOTEON},
	};
	std::vector<uint8_t> buf;
	uint8_t key = 60;
	for (auto &k : cases) {
		snd_seq_event ev = k.type == SNDRV_SEQ_EVENT_SYSEX ? variable(k.type, 4) : note(k.type, key, 100);
		ev.source.port = k.port;
		if (k.type == SNDRV_SEQ_EVENT_ECHO)
			ev.dest = {static_cast<uint8_t>(client->number), 0};
		buf.insert(buf.end(), reinterpret_cast<uint8_t *>(&ev), reinterpret_cast<uint8_t *>(&ev) + EV);
		if (k.type == SNDRV_SEQ_EVENT_SYSEX)
			buf.insert(buf.end(), {0xf0, key, 0x01, 0xf7});
		key++;
	}
	// Copies that may wait go one record at a time; local ones read the
	// records ahead at once.
	for (bool local : {false, true}) {
		SCOPED_TRACE(local ? "local copies" : "copies that may wait");
		test_host_offer_additions(local);
		EXPECT_EQ(write(buf.data(), static_cast<int>(buf.size())), static_cast<int>(buf.size()));
		std::vector<snd_seq_event> got = drain();
		ASSERT_EQ(got.size(), std::size(cases));
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(got[i].type, cases[i].arrives) << "event " << i;
			EXPECT_EQ(got[i].source.port, cases[i].port) << "event " << i;
			EXPECT_EQ(got[i].dest.port, cases[i].port == 1 ? 2 : 0) << "event " << i;
			uint8_t seen =
				cases[i].type == SNDRV_SEQ_EVENT_SYSEX ? got[i].data.ext.ptr[1] : got[i].data.note.note;
			EXPECT_EQ(seen, 60 + i) << "event " << i;
		}
	}
}

TEST_F(IoTest, NoteOnWithVelocityZeroIsANoteOff)
{
	loop_back();
	struct {
		uint8_t type;
		uint8_t velocity;
		uint8_t routed;
	} cases[] = {
		{SNDRV_SEQ_EVENT_NOTEON, 0, SNDRV_SEQ_EVENT_NOTEOFF},
		{SNDRV_SEQ_EVENT_NOTEON, 1, SNDRV_SEQ_EVENT_NOTEON},
		{SNDRV_SEQ_EVENT_NOTEOFF, 0, SNDRV_SEQ_EVENT_NOTEOFF},
	};
	for (auto &k : cases) {
		snd_seq_event ev = note(k.type, 60, k.velocity);
		EXPECT_EQ(write(&ev, EV), 28);
		std::vector<snd_seq_event> got = drain();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].type, k.routed) << "type " << int(k.type) << " velocity " << int(k.velocity);
		EXPECT_EQ(got[0].data.note.velocity, k.velocity);
	}
}

TEST_F(IoTest, SysExGoesOutInPiecesOfEight)
{
	loop_back();
	uint8_t buf[EV + 20];
	snd_seq_event ev = variable(SNDRV_SEQ_EVENT_SYSEX, 20);
	memset(ev.data.ext.ptr, 0xaa, 8);  // a client's pointer, meaningless here
	memcpy(buf, &ev, EV);
	for (int i = 0; i < 20; i++)
		buf[EV + i] = static_cast<uint8_t>(i == 0 ? 0xf0 : i == 19 ? 0xf7 : i);
	EXPECT_EQ(write(buf, sizeof(buf)), 48);

	std::vector<snd_seq_event> got = drain();
	ASSERT_EQ(got.size(), 3u);
	const uint32_t lens[3] = {8, 8, 4};
	for (int p = 0; p < 3; p++) {
		EXPECT_EQ(got[p].type, SNDRV_SEQ_EVENT_SYSEX);
		EXPECT_EQ(got[p].flags & SNDRV_SEQ_EVENT_LENGTH_MASK, SNDRV_SEQ_EVENT_LENGTH_VARIABLE);
		EXPECT_EQ(got[p].data.ext.len, lens[p]) << "piece " << p;
		EXPECT_EQ(memcmp(got[p].data.ext.ptr, buf + EV + 8 * p, lens[p]), 0) << "piece " << p;
	}
}

TEST_F(IoTest, SysExPiecesKeepTheQueueTheyWereWrittenWith)
{
	// Deliveries over this subscription are stamped with the queue; each
	// piece must still go out direct, as written.
	snd_seq_queue_info q = {};
	q.queue = -1;
	test_host_use(file);
	ASSERT_EQ(hrw_ioctl(test_host_dev(), 0, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &q), 0);
	loop_back(SNDRV_SEQ_PORT_SUBS_TIMESTAMP, static_cast<uint8_t>(q.queue));

	uint8_t buf[EV + 20] = {};
	snd_seq_event ev = variable(SNDRV_SEQ_EVENT_SYSEX, 20);
	memcpy(buf, &ev, EV);
	EXPECT_EQ(write(buf, sizeof(buf)), 48);

	std::vector<snd_seq_event> got = drain();
	ASSERT_EQ(got.size(), 3u);
	for (const snd_seq_event &p : got)
		EXPECT_EQ(p.queue, q.queue) << "delivered copies carry the stamp";
	EXPECT_EQ(client->pool_used, 0) << "no piece was scheduled";
}

TEST_F(IoTest, VariableLengthIsCheckedAgainstLimitAndBuffer)
{
	loop_back();
	std::vector<uint8_t> buf(2 * EV + HRW_MAX_EXT_LEN + 1, 0);
	snd_seq_event first = note(SNDRV_SEQ_EVENT_NOTEON, 60, 100);
	memcpy(buf.data(), &first, EV);

	struct {
		uint32_t len;  // data.ext.len as written
		int room;      // data bytes present after the second event
		int result;
	} cases[] = {
		{HRW_MAX_EXT_LEN + 1, HRW_MAX_EXT_LEN + 1, CUSE_ERR_INVALID},
		{10, 9, CUSE_ERR_INVALID},
		{10, 10, 2 * EV + 10},
		// The two top bits are flags, not length.
		{SNDRV_SEQ_EXT_MASK | 10, 10, 2 * EV + 10},
		{HRW_MAX_EXT_LEN, HRW_MAX_EXT_LEN, 2 * EV + HRW_MAX_EXT_LEN},
	};
	for (auto &k : cases) {
		// Not SysEx: consumed with its data and not routed.
		snd_seq_event second = variable(SNDRV_SEQ_EVENT_NOTEON, k.len);
		memcpy(buf.data() + EV, &second, EV);
		EXPECT_EQ(write(buf.data(), 2 * EV + k.room), k.result) << "len " << k.len;
		std::vector<snd_seq_event> got = drain();
		// The event before the bad one was sent all the same.
		ASSERT_EQ(got.size(), 1u) << "len " << k.len;
		EXPECT_EQ(got[0].type, SNDRV_SEQ_EVENT_NOTEON);
	}
}

TEST_F(IoTest, SkippedEventsAreConsumedWithoutEffect)
{
	loop_back();
	struct {
		snd_seq_event ev;
		int data;
	} cases[] = {
		{note(SNDRV_SEQ_EVENT_SYSEX, 0, 0), 0},
		{note(SNDRV_SEQ_EVENT_BOUNCE, 0, 0), 0},
		{note(SNDRV_SEQ_EVENT_NONE, 0, 0), 0},
		{variable(SNDRV_SEQ_EVENT_CONTROLLER, 3), 3},
	};
	for (auto &k : cases) {
		uint8_t buf[EV + 3 + EV];
		memcpy(buf, &k.ev, EV);
		snd_seq_event after = note(SNDRV_SEQ_EVENT_NOTEON, 70, 100);
		memcpy(buf + EV + k.data, &after, EV);
		EXPECT_EQ(write(buf, 2 * EV + k.data), 2 * EV + k.data) << "type " << int(k.ev.type);
		std::vector<snd_seq_event> got = drain();
		ASSERT_EQ(got.size(), 1u) << "type " << int(k.ev.type);
		EXPECT_EQ(got[0].data.note.note, 70);
	}
}

TEST_F(IoTest, FullPoolHoldsScheduledEventsOnly)
{
	loop_back();
	hrw_lock();
	client->pool_used = HRW_POOL_SIZE;
	hrw_unlock_quiet();

	snd_seq_event queued = note(SNDRV_SEQ_EVENT_NOTEON, 60, 100);
	queued.queue = 0;
	snd_seq_event direct = note(SNDRV_SEQ_EVENT_NOTEON, 61, 100);
	uint8_t both[2 * EV];
	memcpy(both, &direct, EV);
	memcpy(both + EV, &queued, EV);

	const int nonblock = CUSE_FFLAG_WRITE | CUSE_FFLAG_NONBLOCK;
	EXPECT_EQ(write(&queued, EV, nonblock), CUSE_ERR_WOULDBLOCK);
	EXPECT_EQ(write(&direct, EV, nonblock), 28);
	EXPECT_EQ(write(both, sizeof(both), nonblock), 28) << "stops before the scheduled one";
	EXPECT_EQ(drain().size(), 2u);
	// A direct note with duration needs a slot for its note-off.
	snd_seq_event with_off = note(SNDRV_SEQ_EVENT_NOTE, 62, 100);
	EXPECT_EQ(write(&with_off, EV, nonblock), CUSE_ERR_WOULDBLOCK);
	EXPECT_TRUE(drain().empty());

	// Blocking: it sleeps for room and gives up on a signal.
	test_host_set_signal(true);
	EXPECT_EQ(write(&queued, EV), CUSE_ERR_SIGNAL);
	EXPECT_EQ(write(both, sizeof(both)), 28);
	test_host_set_signal(false);
	EXPECT_EQ(drain().size(), 1u);
	EXPECT_EQ(client->pool_used, HRW_POOL_SIZE);
	EXPECT_EQ(client->status & HRW_WRITER_BUSY, 0);
}

TEST_F(IoTest, BlockedWriteGoesOnWhenPoolRoomAppears)
{
	hrw_lock();
	client->pool_used = HRW_POOL_SIZE;
	hrw_unlock_quiet();

	snd_seq_event queued = note(SNDRV_SEQ_EVENT_NOTEON, 60, 100);
	queued.queue = 0;
	int result = 1;
	std::thread writer([&] { result = write(&queued, EV); });
	ASSERT_TRUE(wait_for_status(client, HRW_WRITER_BUSY));
	hrw_lock();
	client->pool_used = HRW_POOL_SIZE - 1;
	hrw_unlock_quiet();
	writer.join();
	EXPECT_EQ(result, 28);
}

TEST_F(IoTest, FailedCopyInIsReturned)
{
	loop_back();
	uint8_t buf[EV + 20 + EV] = {};
	snd_seq_event ev = variable(SNDRV_SEQ_EVENT_SYSEX, 20);
	memcpy(buf, &ev, EV);
	struct {
		int copies_before;  // successful copies before the failing one
		size_t routed;
	} cases[] = {{0, 0}, {1, 0}, {2, 3}};
	for (auto &k : cases) {
		test_host_fail_copies_after(k.copies_before, CUSE_ERR_OTHER);
		EXPECT_EQ(write(buf, sizeof(buf)), CUSE_ERR_OTHER) << k.copies_before;
		test_host_reset();
		EXPECT_EQ(drain().size(), k.routed) << k.copies_before;
		EXPECT_EQ(client->status & HRW_WRITER_BUSY, 0);
	}
}

// ---- poll ----------------------------------------------------------------

TEST_F(IoTest, PollReportsRoomAndInput)
{
	struct {
		int fflags;
		int32_t pool_used;
		int32_t output_room;
		bool input;
		int mask;
	} cases[] = {
		{CUSE_FFLAG_READ | CUSE_FFLAG_WRITE, 0, 1, false, CUSE_POLL_WRITE},
		{CUSE_FFLAG_READ | CUSE_FFLAG_WRITE, 0, 1, true, CUSE_POLL_READ | CUSE_POLL_WRITE},
		{CUSE_FFLAG_READ | CUSE_FFLAG_WRITE, 1023, 1, false, CUSE_POLL_WRITE},
		{CUSE_FFLAG_READ | CUSE_FFLAG_WRITE, 1024, 1, false, CUSE_POLL_NONE},
		{CUSE_FFLAG_READ | CUSE_FFLAG_WRITE, 0, 1024, false, CUSE_POLL_WRITE},
		{CUSE_FFLAG_READ | CUSE_FFLAG_WRITE, 1, 1024, false, CUSE_POLL_NONE},
		{CUSE_FFLAG_READ, 0, 1, true, CUSE_POLL_READ},
		{CUSE_FFLAG_WRITE, 0, 1, true, CUSE_POLL_WRITE},
	};
	for (auto &k : cases) {
		test_file *f = open_client(k.fflags);
		ASSERT_NE(f, nullptr);
		hrw_client *c = test_client(f);
		hrw_lock();
		c->pool_used = k.pool_used;
		c->output_room = k.output_room;
		hrw_unlock_quiet();
		if (k.input)
			put_event(c, note(SNDRV_SEQ_EVENT_NOTEON, 60, 100));
		test_host_use(f);
		int both = CUSE_POLL_READ | CUSE_POLL_WRITE;
		EXPECT_EQ(hrw_poll(test_host_dev(), k.fflags, both), k.mask)
			<< "fflags " << k.fflags << " pool " << k.pool_used << " room " << k.output_room;
		// Only what was asked for is reported.
		EXPECT_EQ(hrw_poll(test_host_dev(), k.fflags, CUSE_POLL_READ), k.mask & CUSE_POLL_READ);
		EXPECT_EQ(hrw_poll(test_host_dev(), k.fflags, CUSE_POLL_WRITE), k.mask & CUSE_POLL_WRITE);
		hrw_lock();
		c->pool_used = 0;
		hrw_unlock_quiet();
		EXPECT_EQ(close_client(f), 0);
	}
}

}  // namespace
