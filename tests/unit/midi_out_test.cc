// Device output through the device's buffer: routing leaves the bytes
// there, charged to the sender's pool; the turn that put them into an empty
// buffer writes them once it has released the lock, and the MIDI thread's
// write pass (called here directly, as the thread does) writes what the
// device did not take then.  A pipe of one page stands in for the device,
// so that it fills at a known point; the far end is the test's.  The stall
// clock is the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/client.h"
#include "device/device.h"
#include "device/input.h"
#include "frontend/requests.h"
#include "route/midi_out.h"
#include "route/subscription.h"
#include "tests/support/seq_fixture.h"
#include "tests/unit/midi_events.h"

namespace {

constexpr int EV = sizeof(snd_seq_event);
constexpr int kPipeBytes = 4096;
constexpr int64_t kT0 = 1000000;  // a start time for the stall clock

int64_t fake_now;
int64_t
fake_clock(void)
{
	return fake_now;
}

class MidiOutTest : public SeqTest {
protected:
	void
	SetUp() override
	{
		SeqTest::SetUp();
		real_clock = hrw_midi_out_clock;
		hrw_midi_out_clock = fake_clock;
		fake_now = kT0;
		signal(SIGPIPE, SIG_IGN);  // as in the daemon
		ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
		ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
		dev = hrw_create_device_client(-1, fds[1], "out", 0);
		ASSERT_NE(dev, nullptr);
		file = open_client();
		ASSERT_NE(file, nullptr);
		user = test_client(file);
	}

	void
	TearDown() override
	{
		if (dev != nullptr)
			hrw_destroy_device_client(dev);
		for (int fd : fds)
			if (fd >= 0)
				close(fd);
		hrw_midi_out_clock = real_clock;
		SeqTest::TearDown();
	}

	// One turn that routes the event to the device.
	void
	send(const snd_seq_event &ev, hrw_client *from = nullptr)
	{
		hrw_lock();
		hrw_midi_out(from != nullptr ? from : user, dev, &ev);
		hrw_unlock();
	}

	void
	pass(int64_t now = kT0)
	{
		hrw_lock();
		hrw_midi_write_pass(now);
		hrw_unlock();
	}

	void
	drop_stalled(int64_t now)
	{
		hrw_lock();
		hrw_midi_drop_stalled(now);
		hrw_unlock();
	}

	// What the device received so far.
	std::vector<uint8_t>
	take()
	{
		std::vector<uint8_t> got;
		uint8_t buf[4096];
		for (ssize_t n; fds[0] >= 0 && (n = read(fds[0], buf, sizeof(buf))) > 0;)
			got.insert(got.end(), buf, buf + n);
		return got;
	}

	// Fills the device so that it takes nothing more.
	void
	fill()
	{
		std::vector<uint8_t> junk(kPipeBytes, 0);
		while (write(fds[1], junk.data(), junk.size()) > 0) {
		}
		while (write(fds[1], junk.data(), 1) > 0) {
		}
	}

	// Port 0 of the user client, subscribed to the device.
	void
	subscribe_user_to_device()
	{
		hrw_lock();
		hrw_port *port = hrw_create_port(user, 0);
		ASSERT_NE(port, nullptr);
		port->capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
		snd_seq_port_subscribe req = {};
		req.sender = port->addr;
		req.dest = {static_cast<uint8_t>(dev->number), 0};
		ASSERT_EQ(hrw_subscribe_request(user, &req), hrw_err::none);
		hrw_unlock_quiet();
	}

	// The events as a client writes them: each record, and its data.
	static std::vector<uint8_t>
	wire_of(const std::vector<snd_seq_event> &evs)
	{
		std::vector<uint8_t> wire;
		for (const snd_seq_event &ev : evs) {
			const uint8_t *p = reinterpret_cast<const uint8_t *>(&ev);
			wire.insert(wire.end(), p, p + EV);
			if (ev.type == SNDRV_SEQ_EVENT_SYSEX)
				wire.insert(wire.end(), hrw_ext_data(&ev), hrw_ext_data(&ev) + hrw_ext_len(&ev));
		}
		return wire;
	}

	int32_t
	field(const int32_t &f)
	{
		hrw_lock();
		int32_t v = f;
		hrw_unlock_quiet();
		return v;
	}

	int64_t (*real_clock)(void) = nullptr;
	int fds[2] = {-1, -1};
	hrw_client *dev = nullptr;
	test_file *file = nullptr;
	hrw_client *user = nullptr;
};

// The turn writes what it routed, all of it in one write, once the lock is
// released, and the sender's cells come back with it.
TEST_F(MidiOutTest, TurnWritesItsBytesOnceTheLockIsReleased)
{
	const snd_seq_event evs[] = {
		midi_note(SNDRV_SEQ_EVENT_NOTEON, 2, 60, 100), midi_sysex({0xF0, 0x43, 0x12}),
		midi_bare(SNDRV_SEQ_EVENT_PORT_START),  // no form: nothing, not a loss
	};
	hrw_lock();
	for (const snd_seq_event &ev : evs)
		hrw_midi_out(user, dev, &ev);
	EXPECT_TRUE(take().empty()) << "nothing is written with the lock held";
	EXPECT_EQ(user->pool_used, 1 + 2);  // a SysEx holds a cell for its data
	EXPECT_EQ(user->out_cells, 3);
	hrw_unlock();
	EXPECT_EQ(take(), (std::vector<uint8_t>{0x92, 0x3C, 0x64, 0xF0, 0x43, 0x12}));
	EXPECT_EQ(field(user->pool_used), 0);
	EXPECT_EQ(field(user->out_cells), 0);
	EXPECT_EQ(field(user->event_lost), 0);
}

// Bytes a full device cannot take wait, charged to the sender, until the
// MIDI thread writes them.
TEST_F(MidiOutTest, BytesWaitChargedToTheSenderUntilWritten)
{
	fill();
	send(midi_note(SNDRV_SEQ_EVENT_NOTEON, 2, 60, 100));
	send(midi_sysex({0xF0, 0x43, 0x12}));
	EXPECT_EQ(field(user->pool_used), 1 + 2);
	EXPECT_EQ(field(user->out_cells), 3);
	take();

	pass();
	EXPECT_EQ(take(), (std::vector<uint8_t>{0x92, 0x3C, 0x64, 0xF0, 0x43, 0x12}));
	EXPECT_EQ(field(user->pool_used), 0);
	EXPECT_EQ(field(user->out_cells), 0);
	EXPECT_EQ(field(user->event_lost), 0);
}

// A SysEx longer than its record goes out as it stands, unframed bytes
// included, holding a cell of the sender's pool for each 28 bytes of it.
TEST_F(MidiOutTest, LongSysExGoesOutByteExact)
{
	std::vector<uint8_t> msg(3001);
	for (size_t i = 0; i < msg.size(); i++)
		msg[i] = static_cast<uint8_t>(i * 7);
	fill();
	send(midi_sysex(msg));
	send(midi_sysex({}));  // nothing to write: no cells, no loss
	EXPECT_EQ(field(user->pool_used), 1 + (3001 + 27) / 28);
	take();
	pass();
	EXPECT_EQ(take(), msg);
	EXPECT_EQ(field(user->pool_used), 0);
	EXPECT_EQ(field(user->event_lost), 0);
}

// Each turn writes its note itself while the device takes them; once it
// is full, the notes wait behind what it left and the MIDI thread, woken
// for them, writes them; when it has emptied the buffer, the turns write
// again.  The device gets every byte in order, and only the messages it
// took whole give back their cells.
TEST_F(MidiOutTest, BytesKeepTheirOrderWhicheverThreadWrites)
{
	hrw_lock();
	hrw_midi_wake_init();
	hrw_midi_polling(true);  // as the thread does before its poll
	const int wake_fd = hrw_midi_wake_fd();
	hrw_unlock_quiet();
	auto woken = [wake_fd] {
		pollfd p = {wake_fd, POLLIN, 0};
		return poll(&p, 1, 0) == 1;
	};
	std::vector<uint8_t> want;
	auto note = [&](int i) {
		send(midi_note(SNDRV_SEQ_EVENT_NOTEON, i % 16, i % 128, 1 + i % 127));
		want.insert(want.end(), {uint8_t(0x90 | (i % 16)), uint8_t(i % 128), uint8_t(1 + i % 127)});
	};

	int i = 0;
	for (; i < kPipeBytes / 3; i++)
		note(i);
	EXPECT_EQ(field(user->out_cells), 0) << "the turns wrote every note";
	EXPECT_FALSE(woken()) << "nothing was left for the MIDI thread";
	for (; i < 4000; i++)
		note(i);
	EXPECT_TRUE(woken()) << "what the device did not take is the MIDI thread's";
	std::vector<uint8_t> got = take();
	EXPECT_EQ(field(user->pool_used), 4000 - int(got.size() / 3));

	pass();
	std::vector<uint8_t> more = take();
	got.insert(got.end(), more.begin(), more.end());
	EXPECT_EQ(got.size() % 3, 1u) << "the device took a message in part";
	EXPECT_EQ(field(user->pool_used), 4000 - int(got.size() / 3)) << "a message taken in part keeps its cell";
	note(i++);  // after what waits, not before it
	while (field(user->out_cells) != 0) {
		pass();
		more = take();
		got.insert(got.end(), more.begin(), more.end());
	}
	note(i++);  // the buffer is empty: the turn writes it again
	more = take();
	got.insert(got.end(), more.begin(), more.end());
	EXPECT_EQ(got, want);
	EXPECT_EQ(field(user->pool_used), 0);
	EXPECT_EQ(field(user->event_lost), 0);
	hrw_lock();
	hrw_midi_polling(false);
	hrw_unlock_quiet();
}

TEST_F(MidiOutTest, DeviceThatTakesNothingLosesWhatWaits)
{
	// A device that keeps taking bytes, however slowly, loses nothing.
	// The turns write one pipe's worth; the stall clock starts.
	for (int i = 0; i < 4000; i++)
		send(midi_note(SNDRV_SEQ_EVENT_NOTEON, 0, 60, 100));
	pass(kT0);
	take();
	pass(kT0 + HRW_MIDI_OUT_STALL_MS - 1);  // and one more: the clock starts again
	drop_stalled(kT0 + HRW_MIDI_OUT_STALL_MS + 100);
	EXPECT_EQ(field(user->event_lost), 0);
	while (field(user->out_cells) != 0) {
		take();
		pass(kT0 + HRW_MIDI_OUT_STALL_MS);
	}
	take();

	fill();
	fake_now = kT0 + 2 * HRW_MIDI_OUT_STALL_MS;  // the turn's write finds no room: the clock starts
	send(midi_note(SNDRV_SEQ_EVENT_NOTEON, 0, 60, 100));
	send(midi_note(SNDRV_SEQ_EVENT_NOTEOFF, 0, 60, 0));
	pass(kT0 + 2 * HRW_MIDI_OUT_STALL_MS);
	drop_stalled(kT0 + 3 * HRW_MIDI_OUT_STALL_MS - 1);
	EXPECT_EQ(field(user->event_lost), 0);
	drop_stalled(kT0 + 3 * HRW_MIDI_OUT_STALL_MS);
	EXPECT_EQ(field(user->event_lost), 2);
	EXPECT_EQ(field(user->pool_used), 0);
	EXPECT_EQ(field(user->out_cells), 0);
	// Stalled: what follows is lost at once, and nothing waits.
	send(midi_bare(SNDRV_SEQ_EVENT_CLOCK));
	EXPECT_EQ(field(user->event_lost), 3);
	EXPECT_EQ(field(user->pool_used), 0);
}

TEST_F(MidiOutTest, FailedDeviceLosesWhatWaitsAndWhatFollows)
{
	fill();
	send(midi_bare(SNDRV_SEQ_EVENT_CLOCK));
	send(midi_note(SNDRV_SEQ_EVENT_NOTEON, 0, 1, 1));
	close(fds[0]);
	fds[0] = -1;
	pass();
	EXPECT_EQ(field(user->event_lost), 2);
	EXPECT_EQ(field(user->pool_used), 0);
	send(midi_bare(SNDRV_SEQ_EVENT_CLOCK));
	EXPECT_EQ(field(user->event_lost), 3);
	hrw_lock();
	EXPECT_TRUE(dev->midi_out->hung_up);
	hrw_unlock_quiet();
}

TEST_F(MidiOutTest, FullBufferLosesTheMessage)
{
	fill();
	for (uint32_t i = 0; i < HRW_MIDI_OUT_MSGS + 1; i++)
		send(midi_bare(SNDRV_SEQ_EVENT_CLOCK));
	EXPECT_EQ(field(user->event_lost), 1);
	EXPECT_EQ(field(user->pool_used), int32_t(HRW_MIDI_OUT_MSGS));
	while (field(user->pool_used) != 0) {
		pass();
		take();
	}
}

// A sender that closes while its bytes wait: they still reach the device,
// and charge nobody, not even a later client with its number.
TEST_F(MidiOutTest, GoneSenderChargesNobody)
{
	test_file *f2 = open_client();
	ASSERT_NE(f2, nullptr);
	hrw_client *gone = test_client(f2);
	const int32_t number = gone->number;
	fill();
	send(midi_bare(SNDRV_SEQ_EVENT_START), gone);
	close_client(f2);
	test_file *f3 = open_client();
	ASSERT_NE(f3, nullptr);
	hrw_client *later = test_client(f3);
	ASSERT_EQ(later->number, number);
	hrw_lock();
	later->pool_used = 5;
	later->out_cells = 5;
	hrw_unlock_quiet();

	take();
	pass();
	EXPECT_EQ(take(), std::vector<uint8_t>{0xFA});
	EXPECT_EQ(field(later->pool_used), 5);
	hrw_lock();
	later->pool_used = 0;
	later->out_cells = 0;
	hrw_unlock_quiet();
}

TEST_F(MidiOutTest, DestroyedDeviceGivesThePoolBack)
{
	fill();
	send(midi_bare(SNDRV_SEQ_EVENT_CLOCK));
	send(midi_sysex({0xF0, 0x01, 0xF7}));
	hrw_destroy_device_client(dev);
	dev = nullptr;
	EXPECT_EQ(field(user->pool_used), 0);
	EXPECT_EQ(field(user->out_cells), 0);
	EXPECT_EQ(field(user->event_lost), 2);
}

// Through the write method: a writer whose bytes for the device fill its
// pool waits for the device and loses nothing; without blocking it is told
// how much went.
TEST_F(MidiOutTest, WriterIsSlowedToTheDevicesPace)
{
	subscribe_user_to_device();

	const int n = 3 * HRW_POOL_SIZE;
	std::vector<snd_seq_event> evs(n);
	std::vector<uint8_t> want;
	for (int i = 0; i < n; i++) {
		// Plain notes, routed as runs, and SysEx routed one by one.
		if (i % 5 == 4) {
			evs[i] = midi_sysex({0xF0, uint8_t(i & 0x7F), 0xF7});
			want.insert(want.end(), {0xF0, uint8_t(i & 0x7F), 0xF7});
		} else {
			evs[i] = midi_note(SNDRV_SEQ_EVENT_NOTEON, 0, i & 0x7F, 1);
			want.insert(want.end(), {0x90, uint8_t(i & 0x7F), 1});
		}
		evs[i].queue = SNDRV_SEQ_QUEUE_DIRECT;
		evs[i].source.port = 0;
		evs[i].dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	}
	const std::vector<uint8_t> wire = wire_of(evs);

	// The device takes nothing: a write that may not wait stops short.
	fill();
	test_host_use(file);
	const int part = hrw_write(test_host_dev(), CUSE_FFLAG_WRITE | CUSE_FFLAG_NONBLOCK, wire.data(),
	                           static_cast<int>(wire.size()));
	ASSERT_GT(part, 0);
	ASSERT_LT(part, static_cast<int>(wire.size()));
	EXPECT_EQ(field(user->event_lost), 0);
	EXPECT_GE(field(user->pool_used), HRW_POOL_SIZE);

	// The MIDI thread's part, while the rest is written blocking: the
	// writer's turns write too whenever the thread has emptied the buffer.
	take();
	std::vector<uint8_t> got;
	std::atomic<bool> done{false};
	std::thread device([&] {
		while (!done || field(user->out_cells) != 0) {
			pass();
			std::vector<uint8_t> t = take();
			got.insert(got.end(), t.begin(), t.end());
			usleep(100);
		}
	});
	test_host_use(file);
	int rest =
		hrw_write(test_host_dev(), CUSE_FFLAG_WRITE, wire.data() + part, static_cast<int>(wire.size()) - part);
	done = true;
	device.join();
	std::vector<uint8_t> last = take();  // what the writer's last turn wrote
	got.insert(got.end(), last.begin(), last.end());
	EXPECT_EQ(rest, static_cast<int>(wire.size()) - part);
	EXPECT_EQ(got, want);
	EXPECT_EQ(field(user->event_lost), 0);
	EXPECT_EQ(field(user->pool_used), 0);
}

// A write waits for room only before events it has still to send: one whose
// last event leaves its pool full of bytes for devices returns at once,
// though its writer may not send more until the device takes them.
TEST_F(MidiOutTest, WriteThatFillsThePoolDoesNotWaitForRoom)
{
	subscribe_user_to_device();
	// Two notes, routed as a run, and a SysEx routed on its own, which
	// holds a cell for its data: four cells, the whole pool.
	std::vector<snd_seq_event> evs = {midi_note(SNDRV_SEQ_EVENT_NOTEON, 0, 60, 100),
	                                  midi_note(SNDRV_SEQ_EVENT_NOTEON, 0, 62, 100),
	                                  midi_sysex({0xF0, 0x43, 0xF7})};
	for (snd_seq_event &ev : evs) {
		ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
		ev.source.port = 0;
		ev.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	}
	const std::vector<uint8_t> wire = wire_of(evs);
	const int cells = 4;
	hrw_lock();
	user->output_pool = cells;
	hrw_unlock_quiet();

	fill();
	test_host_use(file);
	std::atomic<int> rc{0};
	std::atomic<bool> returned{false};
	std::thread writer([&] {
		rc = hrw_write(test_host_dev(), CUSE_FFLAG_WRITE, wire.data(), static_cast<int>(wire.size()));
		returned = true;
	});
	// A write that waits would wait for good: the device takes nothing.
	for (int ms = 0; !returned && ms < 10000; ms++)
		usleep(1000);
	const bool waited = !returned;
	if (waited)
		test_host_set_signal(true);  // frees it
	writer.join();
	test_host_set_signal(false);
	EXPECT_FALSE(waited) << "the write waited for room it did not need";
	EXPECT_EQ(rc, static_cast<int>(wire.size()));
	EXPECT_EQ(field(user->pool_used), cells);
	EXPECT_EQ(field(user->event_lost), 0);
}

}  // namespace
