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
#include "route/timer.h"
#include "tests/support/seq_fixture.h"
#include "tests/unit/midi_events.h"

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

// A variable-length event of `len` data bytes 0x10, 0x11, ... (mod 128).
snd_seq_event
variable(uint8_t type, uint32_t len)
{
	snd_seq_event ev = note(type, 0, 0);
	std::vector<uint8_t> data(len);
	for (uint32_t i = 0; i < len; i++)
		data[i] = static_cast<uint8_t>((0x10 + i) & 0x7f);
	hrw_set_ext(&ev, midi_keep(std::move(data)), len);
	return ev;
}

// The event's record followed by its data, as a client writes it.
std::vector<uint8_t>
written(const snd_seq_event &ev)
{
	const uint8_t *rec = reinterpret_cast<const uint8_t *>(&ev);
	std::vector<uint8_t> out(rec, rec + EV);
	if (hrw_is_variable(&ev))
		out.insert(out.end(), hrw_ext_data(&ev), hrw_ext_data(&ev) + hrw_ext_len(&ev));
	return out;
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

class IoTest : public OneClientTest {
protected:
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

	// A queue of the client's own.
	snd_seq_queue_info
	make_queue()
	{
		snd_seq_queue_info q = {};
		q.queue = -1;
		test_host_use(file);
		EXPECT_EQ(hrw_ioctl(test_host_dev(), 0, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &q), 0);
		return q;
	}

	// Takes every event waiting in the client's ring.
	std::vector<snd_seq_event>
	drain()
	{
		std::vector<snd_seq_event> out;
		hrw_lock();
		while (hrw_ring_count(client) != 0)
			out.push_back(midi_take(client));
		hrw_unlock_quiet();
		return out;
	}
};

// ---- read ----------------------------------------------------------------

// Whole events are taken while they fit, a variable-length one as its
// record and its data in whole records; one that does not fit after
// others waits for the next read.  A buffer smaller than a record fails
// with EINVAL (a read of 0 would look like the end of the file); one that
// cannot hold the first event whole fails with ENOSPC, and that event is
// gone.
TEST_F(IoTest, ReadTakesEventsWhileTheyFit)
{
	snd_seq_event sysex = variable(SNDRV_SEQ_EVENT_SYSEX, 3);       // 2 cells
	snd_seq_event long_one = variable(SNDRV_SEQ_EVENT_SYSEX, 100);  // 5 cells
	snd_seq_event on = note(SNDRV_SEQ_EVENT_NOTEON, 60, 100);
	// What a read drops is lost to the reader itself, which goes with the test.
	sysex.source.client = long_one.source.client = static_cast<uint8_t>(client->number);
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
		{{sysex, on}, 55, CUSE_ERR_NO_SPACE},
		{{sysex, on}, 56, 56},
		{{sysex, on}, 84, 84},
		{{on, sysex}, 83, 28},
		{{long_one, on}, 139, CUSE_ERR_NO_SPACE},
		{{long_one, on}, 140, 140},
		{{on, long_one, on}, 195, 168},
		{{on, long_one, on}, 196, 196},
		{{}, 27, CUSE_ERR_INVALID},
	};
	for (auto &k : cases) {
		drain();
		for (const snd_seq_event &ev : k.ring)
			put_event(client, ev);
		std::vector<uint8_t> buf(k.len, 0xee);
		int taken_bytes = k.result > 0 ? k.result : 0;
		EXPECT_EQ(read(buf.data(), k.len, CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), k.result) << "len " << k.len;
		uint32_t left = 0;
		if (k.result == CUSE_ERR_NO_SPACE)
			taken_bytes = static_cast<int>(hrw_event_cells(&k.ring[0])) * EV;
		for (const snd_seq_event &ev : k.ring) {
			const int size = static_cast<int>(hrw_event_cells(&ev)) * EV;
			if (taken_bytes >= size)
				taken_bytes -= size;
			else
				left += hrw_event_cells(&ev);
		}
		EXPECT_EQ(waiting(client), left) << "len " << k.len;
	}
	drain();
}

// An event that no read of its reader can hold (libasound reads with the
// whole of its buffer every time) does not stop the reader's stream: the
// read that finds it first fails with ENOSPC, the event is lost to its
// sender, and the events behind it follow.
TEST_F(IoTest, EventTooLongForTheReadIsLostAndTheRestFollows)
{
	test_file *other = open_client();
	ASSERT_NE(other, nullptr);
	hrw_client *sender = test_client(other);
	snd_seq_event sx = variable(SNDRV_SEQ_EVENT_SYSEX, 100);  // 5 cells
	snd_seq_event on = note(SNDRV_SEQ_EVENT_NOTEON, 60, 100);
	sx.source.client = on.source.client = static_cast<uint8_t>(sender->number);
	put_event(client, sx);
	put_event(client, on);

	uint8_t buf[4 * EV];
	EXPECT_EQ(read(buf, sizeof(buf)), CUSE_ERR_NO_SPACE);
	EXPECT_EQ(locked([&] { return sender->event_lost; }), 1);
	EXPECT_EQ(waiting(client), 1u);
	ASSERT_EQ(read(buf, sizeof(buf)), EV);
	EXPECT_EQ(buf[17], 60);
	EXPECT_EQ(read(buf, sizeof(buf), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), CUSE_ERR_WOULDBLOCK);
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

// A variable-length event reads as its record (pointer slot zero, length
// as written) and its data padded to whole records; across the end of the
// ring, events and data come out in order.
TEST_F(IoTest, VariableEventReadsWithItsDataInWholeRecords)
{
	for (uint32_t start : {0u, HRW_IN_RING_SIZE - 3}) {
		SCOPED_TRACE("ring from " + std::to_string(start));
		hrw_lock();
		client->program->in_read = client->program->in_write = start;
		hrw_unlock_quiet();
		const snd_seq_event sx = variable(SNDRV_SEQ_EVENT_SYSEX, 100);
		put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 60, 100));
		put_event(client, sx);
		put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 64, 1));

		uint8_t buf[400];
		memset(buf, 0xee, sizeof(buf));
		ASSERT_EQ(read(buf, sizeof(buf), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), EV + 5 * EV + EV);
		EXPECT_EQ(buf[17], 60);
		snd_seq_event head;
		memcpy(&head, buf + EV, EV);
		EXPECT_EQ(head.type, SNDRV_SEQ_EVENT_SYSEX);
		EXPECT_EQ(head.flags & SNDRV_SEQ_EVENT_LENGTH_MASK, SNDRV_SEQ_EVENT_LENGTH_VARIABLE);
		EXPECT_EQ(head.data.ext.len, 100u);
		for (int i = 20; i < 28; i++)
			EXPECT_EQ(buf[EV + i], 0) << "pointer slot byte " << i;
		EXPECT_EQ(memcmp(buf + 2 * EV, hrw_ext_data(&sx), 100), 0);
		for (int i = 2 * EV + 100; i < 6 * EV; i++)
			EXPECT_EQ(buf[i], 0) << "padding byte " << i;
		EXPECT_EQ(buf[6 * EV + 17], 64);
		EXPECT_EQ(buf[7 * EV], 0xee) << "nothing written past the events";
		EXPECT_EQ(waiting(client), 0u);
	}
}

// Fixed-length events are read in order across the end of the ring.
TEST_F(IoTest, ReadAcrossTheEndOfTheRing)
{
	hrw_lock();
	client->program->in_read = client->program->in_write = HRW_IN_RING_SIZE - 2;
	hrw_unlock_quiet();
	for (uint8_t key = 60; key < 65; key++)
		put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, key, 100));
	uint8_t buf[400];
	ASSERT_EQ(read(buf, sizeof(buf), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), 5 * EV);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(buf[i * EV + 17], 60 + i) << "event " << i;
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
	hrw_wake_all();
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
	// A kept read answers nothing now: the host holds it.
	ASSERT_EQ(read(mine, sizeof(mine)), 0);
	ASSERT_EQ(read_other(theirs, sizeof(theirs)), 0);
	ASSERT_TRUE(file->kept);
	ASSERT_TRUE(other_file->kept);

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

// One write reaching more kept reads than the host holds answers for
// before the lock is released: every reader gets its event all the same,
// each answer sent with the lock released, in as many rounds as it takes.
TEST_F(KeptReadTest, EveryKeptReadIsAnsweredWithTheLockReleased)
{
	constexpr int kReaders = 9;
	std::vector<test_file *> readers;
	std::vector<std::vector<uint8_t>> bufs(kReaders, std::vector<uint8_t>(EV));
	for (int i = 0; i < kReaders; i++) {
		test_file *f = open_client();
		ASSERT_NE(f, nullptr);
		hrw_client *r = test_client(f);
		hrw_lock();
		snd_seq_port_subscribe req = {};
		req.sender = {static_cast<uint8_t>(client->number), 0};
		req.dest = {static_cast<uint8_t>(r->number), 0};
		int rc = -1;
		if (hrw_port *p = hrw_create_port(r, 0)) {
			p->capability = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
			rc = hrw_ioctl_subscribe_port(client, &req);
		}
		hrw_unlock_quiet();
		ASSERT_EQ(rc, 0);
		// What the subscription told the reader is read first.
		test_host_use(f);
		while (hrw_read(test_host_dev(), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK, bufs[i].data(), EV) > 0) {
		}
		ASSERT_EQ(hrw_read(test_host_dev(), CUSE_FFLAG_READ, bufs[i].data(), EV), 0);
		ASSERT_TRUE(f->kept);
		readers.push_back(f);
	}
	test_host_hold_at_most(2);

	const snd_seq_event ev = note(SNDRV_SEQ_EVENT_NOTEON, 61, 100);
	ASSERT_EQ(write(&ev, EV), EV);
	for (int i = 0; i < kReaders; i++) {
		EXPECT_EQ(readers[i]->answers, 1) << "reader " << i;
		EXPECT_EQ(readers[i]->answer, EV) << "reader " << i;
		EXPECT_EQ(bufs[i][17], 61) << "reader " << i;
	}
	EXPECT_EQ(test_host_answers_locked(), 0);
}

TEST_F(KeptReadTest, KeptReadRefusesASecondAndEndsOnSignal)
{
	uint8_t buf[112];
	ASSERT_EQ(read(buf, sizeof(buf)), 0);
	ASSERT_TRUE(file->kept);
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
// copies made under the lock.  The events in a row go out in one copy, or
// two where the ring turns; a failed copy consumes the first event.
TEST_F(IoTest, FailedCopyOutConsumesTheEvent)
{
	for (bool local : {false, true}) {
		for (uint32_t start : {0u, HRW_IN_RING_SIZE - 1}) {
			SCOPED_TRACE(std::string(local ? "local" : "copies that may wait") + " from " +
			             std::to_string(start));
			hrw_lock();
			client->program->in_read = client->program->in_write = start;
			hrw_unlock_quiet();
			test_host_offer_additions(local);
			put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 60, 100));
			put_event(client, variable(SNDRV_SEQ_EVENT_SYSEX, 4));
			put_event(client, note(SNDRV_SEQ_EVENT_NOTEON, 62, 100));
			test_host_fail_copies_after(start == 0 ? 0 : 1, CUSE_ERR_OTHER);
			uint8_t buf[200];
			EXPECT_EQ(read(buf, sizeof(buf)), CUSE_ERR_OTHER);
			EXPECT_EQ(waiting(client), 3u);
			test_host_reset();
			test_host_offer_additions(local);
			EXPECT_EQ(read(buf, sizeof(buf), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK), 3 * EV);
			EXPECT_EQ(buf[0], SNDRV_SEQ_EVENT_SYSEX);
			EXPECT_EQ(buf[2 * EV + 17], 62);
			EXPECT_EQ(client->status & HRW_READER_BUSY, 0);
		}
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

// Events of other source ports, echoes and SysEx between plain events, and
// more plain events in a row than are routed together, are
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

	struct written_case {
		uint8_t type;
		uint8_t port;
		uint8_t arrives;  // as what it arrives
	};
	std::vector<written_case> cases = {
		{SNDRV_SEQ_EVENT_NOTEON, 0, SNDRV_SEQ_EVENT_NOTEON},
		{SNDRV_SEQ_EVENT_NOTEON, 0, SNDRV_SEQ_EVENT_NOTEON},
		{SNDRV_SEQ_EVENT_KEYPRESS, 1, SNDRV_SEQ_EVENT_KEYPRESS},
		{SNDRV_SEQ_EVENT_ECHO, 0, SNDRV_SEQ_EVENT_ECHO},
		{SNDRV_SEQ_EVENT_NOTEON, 0, SNDRV_SEQ_EVENT_NOTEON},
		{SNDRV_SEQ_EVENT_SYSEX, 0, SNDRV_SEQ_EVENT_SYSEX},
		{SNDRV_SEQ_EVENT_NOTEOFF, 0, SNDRV_SEQ_EVENT_NOTEOFF},
		{SNDRV_SEQ_EVENT_CONTROLLER, 1, SNDRV_SEQ_EVENT_CONTROLLER},
		{SNDRV_SEQ_EVENT_NOTEON, 1, SNDRV_SEQ_EVENT_NOTEON},
		{SNDRV_SEQ_EVENT_ECHO, 0, SNDRV_SEQ_EVENT_ECHO},
	};
	// Then more plain events than go out together, read ahead behind the
	// echo.
	for (int i = 0; i < 130; i++)
		cases.push_back({SNDRV_SEQ_EVENT_NOTEON, 0, SNDRV_SEQ_EVENT_NOTEON});
	std::vector<uint8_t> buf;
	uint8_t key = 60;
	for (auto &k : cases) {
		snd_seq_event ev = note(k.type, key, 100);
		if (k.type == SNDRV_SEQ_EVENT_SYSEX)
			hrw_set_ext(&ev, midi_keep({0xf0, key, 0x01, 0xf7}), 4);
		ev.source.port = k.port;
		if (k.type == SNDRV_SEQ_EVENT_ECHO)
			ev.dest = {static_cast<uint8_t>(client->number), 0};
		const std::vector<uint8_t> rec = written(ev);
		buf.insert(buf.end(), rec.begin(), rec.end());
		key++;
	}
	// Copies that may wait go one record at a time; local ones read the
	// records ahead at once.
	for (bool local : {false, true}) {
		SCOPED_TRACE(local ? "local copies" : "copies that may wait");
		test_host_offer_additions(local);
		EXPECT_EQ(write(buf.data(), static_cast<int>(buf.size())), static_cast<int>(buf.size()));
		std::vector<snd_seq_event> got = drain();
		ASSERT_EQ(got.size(), cases.size());
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(got[i].type, cases[i].arrives) << "event " << i;
			EXPECT_EQ(got[i].source.port, cases[i].port) << "event " << i;
			EXPECT_EQ(got[i].dest.port, cases[i].port == 1 ? 2 : 0) << "event " << i;
			uint8_t seen =
				cases[i].type == SNDRV_SEQ_EVENT_SYSEX ? midi_data(got[i])[1] : got[i].data.note.note;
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

// A SysEx or USR_VAR event written as one event arrives as one, with all
// its data, as large as a pool can hold; one larger is refused with ENOMEM,
// not cut, and what the write sent before it is reported.
TEST_F(IoTest, VariableEventsTravelWhole)
{
	loop_back();
	struct {
		uint8_t type;
		uint32_t len;
		bool after_a_note;
		int result;  // 0: all written
	} cases[] = {
		{SNDRV_SEQ_EVENT_SYSEX, 20, false, 0},
		{SNDRV_SEQ_EVENT_SYSEX, 0, false, 0},
		{SNDRV_SEQ_EVENT_SYSEX, 20000, true, 0},
		{SNDRV_SEQ_EVENT_USR_VAR0, 300, false, 0},
		{SNDRV_SEQ_EVENT_USR_VAR4, 1, true, 0},
		{SNDRV_SEQ_EVENT_SYSEX, HRW_MAX_EXT_LEN, false, 0},
		{SNDRV_SEQ_EVENT_SYSEX, HRW_MAX_EXT_LEN + 1, false, CUSE_ERR_NO_MEMORY},
		{SNDRV_SEQ_EVENT_SYSEX, HRW_MAX_EXT_LEN + 1, true, EV},
	};
	for (auto &k : cases) {
		SCOPED_TRACE("type " + std::to_string(k.type) + " of " + std::to_string(k.len));
		snd_seq_event ev = variable(k.type, 0);
		ev.data.ext.len = k.len;
		memset(ev.data.ext.ptr, 0xaa, 8);  // a client's pointer, meaningless here
		std::vector<uint8_t> buf;
		if (k.after_a_note)
			buf = written(note(SNDRV_SEQ_EVENT_NOTEON, 60, 100));
		const uint8_t *rec = reinterpret_cast<const uint8_t *>(&ev);
		buf.insert(buf.end(), rec, rec + EV);
		for (uint32_t i = 0; i < k.len; i++)
			buf.push_back(static_cast<uint8_t>(i * 3));
		const int size = static_cast<int>(buf.size());
		EXPECT_EQ(write(buf.data(), size), k.result != 0 ? k.result : size);

		std::vector<snd_seq_event> got = drain();
		ASSERT_EQ(got.size(), (k.after_a_note ? 1u : 0u) + (k.result == 0 ? 1u : 0u));
		if (k.result != 0)
			continue;
		const snd_seq_event &v = got.back();
		EXPECT_EQ(v.type, k.type);
		EXPECT_EQ(v.flags & SNDRV_SEQ_EVENT_LENGTH_MASK, SNDRV_SEQ_EVENT_LENGTH_VARIABLE);
		EXPECT_EQ(midi_data(v), std::vector<uint8_t>(buf.end() - k.len, buf.end()));
		EXPECT_EQ(client->event_lost, 0);
	}
}

// Deliveries over this subscription are stamped with the queue; the SysEx
// itself still goes out direct, as written, and takes no pool room.
TEST_F(IoTest, StampedSysExIsNotScheduled)
{
	const snd_seq_queue_info q = make_queue();
	loop_back(SNDRV_SEQ_PORT_SUBS_TIMESTAMP, static_cast<uint8_t>(q.queue));

	const std::vector<uint8_t> buf = written(variable(SNDRV_SEQ_EVENT_SYSEX, 20));
	EXPECT_EQ(write(buf.data(), static_cast<int>(buf.size())), 48);

	std::vector<snd_seq_event> got = drain();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].queue, q.queue) << "the delivered copy carries the stamp";
	EXPECT_EQ(midi_data(got[0]).size(), 20u);
	EXPECT_EQ(client->pool_used, 0);
}

// A scheduled SysEx takes a pool cell for its record and one for each 28
// bytes of data until it is sent, and waits for room for all of them.
TEST_F(IoTest, ScheduledSysExTakesItsCellsOfThePool)
{
	const snd_seq_queue_info q = make_queue();
	loop_back();

	snd_seq_event ev = variable(SNDRV_SEQ_EVENT_SYSEX, 100);  // 5 cells
	ev.queue = static_cast<uint8_t>(q.queue);
	ev.time.tick = 1000000;  // far ahead
	const std::vector<uint8_t> buf = written(ev);
	const int size = static_cast<int>(buf.size());
	EXPECT_EQ(write(buf.data(), size), size);
	EXPECT_EQ(client->pool_used, 5);

	hrw_lock();
	client->pool_used = HRW_POOL_SIZE - 4;
	hrw_unlock_quiet();
	EXPECT_EQ(write(buf.data(), size, CUSE_FFLAG_WRITE | CUSE_FFLAG_NONBLOCK), CUSE_ERR_WOULDBLOCK);
	// A pool made smaller than the event can never hold it.
	hrw_lock();
	client->pool_used = 0;
	client->output_pool = 4;
	hrw_unlock_quiet();
	EXPECT_EQ(write(buf.data(), size), CUSE_ERR_NO_MEMORY);
	hrw_lock();
	client->output_pool = HRW_POOL_SIZE;
	client->pool_used = 5;
	hrw_unlock_quiet();

	// Sent when due: at once, once the queue runs past it.
	for (uint8_t type : {SNDRV_SEQ_EVENT_START, SNDRV_SEQ_EVENT_SETPOS_TICK}) {
		snd_seq_event ctl = note(type, 0, 0);
		ctl.dest = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_TIMER};
		ctl.data.queue.queue = static_cast<uint8_t>(q.queue);
		ctl.data.queue.param.time.tick = 2000000;
		EXPECT_EQ(write(&ctl, EV), EV);
	}
	hrw_lock();
	hrw_timer_run_pass();
	hrw_unlock_quiet();
	std::vector<snd_seq_event> got = drain();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(midi_data(got[0]), midi_data(ev));
	EXPECT_EQ(client->pool_used, 0);
}

// Variable-length events of types that do not travel are skipped with
// their data, however long; data that runs past the write fails it.
TEST_F(IoTest, VariableLengthIsCheckedAgainstTheBuffer)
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
		{HRW_MAX_EXT_LEN + 1, HRW_MAX_EXT_LEN + 1, 2 * EV + static_cast<int>(HRW_MAX_EXT_LEN) + 1},
		{10, 9, CUSE_ERR_INVALID},
		{10, 10, 2 * EV + 10},
		// The two top bits are flags, not length.
		{SNDRV_SEQ_EXT_MASK | 10, 10, 2 * EV + 10},
	};
	for (auto &k : cases) {
		snd_seq_event second = note(SNDRV_SEQ_EVENT_NOTEON, 0, 0);
		second.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
		second.data.ext.len = k.len;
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
		uint8_t buf[EV + 3 + EV] = {};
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
	} cases[] = {{0, 0}, {1, 0}, {2, 1}};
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
