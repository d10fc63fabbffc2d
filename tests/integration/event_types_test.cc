// What readers and devices receive of the events the interface carries: a
// note with duration as its note-on and then its note-off, queue control
// told from the timer port 0:0, broadcasts only to the clients that ask
// for them, device bytes both ways as libasound's own coder makes them,
// and the removal of scheduled events by queue and destination.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/integration/device_fixture.h"
#include "tests/support/alsa_coder.h"
#include "tests/support/midifile.h"

namespace {

using hrw_fixture_detail::blank_event;
using hrw_fixture_detail::ctrl_event;
using hrw_fixture_detail::note_event;

constexpr unsigned kCapsIn = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
constexpr unsigned kCapsOut = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;

class EventTypesTest : public HrwDeviceTest {
protected:
	static snd_seq_addr
	at(int client, int port)
	{
		return {(unsigned char)client, (unsigned char)port};
	}

	// Sets `bits` in the client's filter.
	static bool
	add_filter(hrw_raw_client *c, unsigned bits)
	{
		snd_seq_client_info ci;
		memset(&ci, 0, sizeof ci);
		ci.client = c->number;
		if (ioctl(c->fd, SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, &ci) != 0)
			return false;
		ci.filter |= bits;
		return ioctl(c->fd, SNDRV_SEQ_IOCTL_SET_CLIENT_INFO, &ci) == 0;
	}

	static int
	queue_events(hrw_raw_client *c, int queue)
	{
		snd_seq_queue_status st;
		memset(&st, 0, sizeof st);
		st.queue = queue;
		return ioctl(c->fd, SNDRV_SEQ_IOCTL_GET_QUEUE_STATUS, &st) == 0 ? st.events : -1;
	}
};

TEST_F(EventTypesTest, NoteWithDurationReachesAReaderAsNoteOnThenNoteOff)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_proc *dump = start_aseqdump("");
	ASSERT_NE(dump, nullptr);
	int reader = wait_client("aseqdump");
	ASSERT_GT(reader, 0);
	hrw_raw_client *c = open_raw();
	ASSERT_NE(c, nullptr);
	int port = raw_port(c, "out", kCapsOut);
	ASSERT_GE(port, 0);

	snd_seq_event ev = blank_event(SNDRV_SEQ_EVENT_NOTE, port);
	ev.dest = at(reader, 0);
	ev.data.note.channel = 2;
	ev.data.note.note = 60;
	ev.data.note.velocity = 100;
	ev.data.note.off_velocity = 40;
	ev.data.note.duration = 50;  // ms, as it is sent for direct delivery
	ASSERT_TRUE(raw_send(c, ev));

	const std::string from = std::to_string(c->number) + ":" + std::to_string(port);
	std::vector<std::string> want = {from + " Note on 2, note 60, velocity 100",
	                                 from + " Note off 2, note 60, velocity 40"};
	EXPECT_EQ(wait_dump_lines(dump, 2), want);
}

// aplaymidi starts its queue, sets the song's tempo and stops the queue at
// the end through 0:0; a reader subscribed to 0:0 is told of each.
TEST_F(EventTypesTest, TimerPortTellsOfAPlayersQueue)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_proc *dump = start_aseqdump("0:0");
	ASSERT_NE(dump, nullptr);
	hrw_raw_client *sink = open_raw();
	ASSERT_NE(sink, nullptr);
	int port = raw_port(sink, "sink", kCapsIn);
	ASSERT_GE(port, 0);
	std::string song = scratch_dir() + "/song.mid";
	ASSERT_TRUE(hrw_smf_write_file(song, {{0, 0x90, 60, 100}, {48, 0x80, 60, 0}}, 96, 400000));

	hrw_run_result play = hrw_run({"/usr/bin/aplaymidi", "-d", "0", "-p",
	                               std::to_string(sink->number) + ":" + std::to_string(port), song});
	ASSERT_TRUE(WIFEXITED(play.status) && WEXITSTATUS(play.status) == 0) << play.err;
	std::vector<std::string> lines = wait_dump_lines(dump, 3);
	ASSERT_EQ(lines.size(), 3u) << dump->out;
	// aplaymidi's is the first queue made.
	EXPECT_EQ(lines[0], "0:0 Queue start queue 0");
	EXPECT_EQ(lines[1], "0:0 Set queue tempo queue 0");
	EXPECT_EQ(lines[2], "0:0 Queue stop queue 0");
}

// A broadcast to port 0 of every client reaches the client that set
// SNDRV_SEQ_FILTER_BROADCAST and not the one that did not; an event sent
// to each afterwards marks the end of what they got.
TEST_F(EventTypesTest, BroadcastsReachOnlyClientsThatAskForThem)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *sender = open_raw();
	hrw_raw_client *asks = open_raw();
	hrw_raw_client *plain = open_raw();
	ASSERT_TRUE(sender != nullptr && asks != nullptr && plain != nullptr);
	int out = raw_port(sender, "out", kCapsOut);
	ASSERT_GE(out, 0);
	ASSERT_EQ(raw_port(asks, "in", kCapsIn), 0);
	ASSERT_EQ(raw_port(plain, "in", kCapsIn), 0);
	ASSERT_TRUE(add_filter(asks, SNDRV_SEQ_FILTER_BROADCAST));

	snd_seq_event note = blank_event(SNDRV_SEQ_EVENT_NOTEON, out);
	note.dest = at(SNDRV_SEQ_ADDRESS_BROADCAST, 0);
	note.data.note.note = 60;
	note.data.note.velocity = 100;
	ASSERT_TRUE(raw_send(sender, note));
	for (hrw_raw_client *to : {asks, plain}) {
		snd_seq_event mark = blank_event(SNDRV_SEQ_EVENT_CONTROLLER, out);
		mark.dest = at(to->number, 0);
		ASSERT_TRUE(raw_send(sender, mark));
	}

	std::vector<snd_seq_event> got = raw_read(asks, 2, 5000);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].type, SNDRV_SEQ_EVENT_NOTEON);
	EXPECT_EQ(got[0].dest.client, asks->number);
	EXPECT_EQ(got[1].type, SNDRV_SEQ_EVENT_CONTROLLER);
	got = raw_read(plain, 1, 5000);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].type, SNDRV_SEQ_EVENT_CONTROLLER) << "a broadcast came first";
}

// Removal by destination looks at the queue too: the event for the same
// port on the other queue stays.
TEST_F(EventTypesTest, RemovalByDestinationHonoursTheQueue)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *c = open_raw();
	ASSERT_NE(c, nullptr);
	int port = raw_port(c, "out", kCapsOut);
	ASSERT_GE(port, 0);
	int queues[2];
	for (int &q : queues) {
		snd_seq_queue_info qi;
		memset(&qi, 0, sizeof qi);
		ASSERT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &qi), 0);
		q = qi.queue;
		snd_seq_event ev = blank_event(SNDRV_SEQ_EVENT_NOTEON, port);
		ev.queue = (unsigned char)q;
		ev.time.tick = 1000000;  // long after the test
		ev.dest = at(c->number, port);
		ASSERT_TRUE(raw_send(c, ev));
	}
	ASSERT_EQ(queue_events(c, queues[0]), 1);
	ASSERT_EQ(queue_events(c, queues[1]), 1);

	snd_seq_remove_events re;
	memset(&re, 0, sizeof re);
	re.remove_mode = SNDRV_SEQ_REMOVE_OUTPUT | SNDRV_SEQ_REMOVE_DEST;
	re.queue = (unsigned char)queues[0];
	re.dest = at(c->number, port);
	ASSERT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_REMOVE_EVENTS, &re), 0);
	EXPECT_EQ(queue_events(c, queues[0]), 0);
	EXPECT_EQ(queue_events(c, queues[1]), 1);
}

// SET_CLIENT_POOL keeps the sizes it is given within their bounds, GET
// gives them back, and the limits follow: the output pool bounds what the
// writer may keep on queues (a non-blocking write past it fails with
// EAGAIN), the input pool what waits for the reader (the rest is lost, and
// the reader is told once with ENOSPC).
TEST_F(EventTypesTest, ClientPoolSizesAreKeptAndBound)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *c = open_raw();
	hrw_raw_client *sender = open_raw();
	ASSERT_TRUE(c != nullptr && sender != nullptr);
	int port = raw_port(c, "in", kCapsIn | kCapsOut);
	ASSERT_GE(port, 0);
	int out = raw_port(sender, "out", kCapsOut);
	ASSERT_GE(out, 0);

	snd_seq_client_pool pool;
	memset(&pool, 0, sizeof pool);
	pool.client = c->number;
	pool.output_pool = 2;
	pool.input_pool = 3;
	pool.output_room = 1;
	ASSERT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_SET_CLIENT_POOL, &pool), 0);
	memset(&pool, 0, sizeof pool);
	pool.client = c->number;
	ASSERT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_GET_CLIENT_POOL, &pool), 0);
	EXPECT_EQ(pool.output_pool, 2);
	EXPECT_EQ(pool.input_pool, 3);
	EXPECT_EQ(pool.output_free, 2);
	EXPECT_EQ(pool.input_free, 3);

	snd_seq_queue_info qi;
	memset(&qi, 0, sizeof qi);
	ASSERT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &qi), 0);
	snd_seq_event later = blank_event(SNDRV_SEQ_EVENT_NOTEON, port);
	later.queue = (unsigned char)qi.queue;
	later.time.tick = 1000000;  // long after the test
	later.dest = at(c->number, port);
	EXPECT_TRUE(raw_send(c, later));
	EXPECT_TRUE(raw_send(c, later));
	EXPECT_EQ(write(c->fd, &later, sizeof later), -1);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(queue_events(c, qi.queue), 2);

	for (int i = 0; i < 5; i++) {
		snd_seq_event ev = note_event(SNDRV_SEQ_EVENT_NOTEON, out, 0, 60 + i, 100);
		ev.dest = at(c->number, port);
		ASSERT_TRUE(raw_send(sender, ev));
	}
	snd_seq_event buf[8];
	EXPECT_EQ(read(c->fd, buf, sizeof buf), -1);
	EXPECT_EQ(errno, ENOSPC);
	std::vector<snd_seq_event> got = raw_read(c, 3, 5000);
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[2].data.note.note, 62);
	EXPECT_EQ(read(c->fd, buf, sizeof buf), -1);
	EXPECT_EQ(errno, EAGAIN);

	// Beyond the bound (the defaults), nothing changes.
	memset(&pool, 0, sizeof pool);
	pool.client = c->number;
	pool.output_pool = 1025;
	pool.input_pool = 1025;
	ASSERT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_SET_CLIENT_POOL, &pool), 0);
	ASSERT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_GET_CLIENT_POOL, &pool), 0);
	EXPECT_EQ(pool.output_pool, 2);
	EXPECT_EQ(pool.input_pool, 3);
}

// ---- device bytes ----------------------------------------------------------

// The record of `ev` as libasound's coder takes it.
hrw_alsa_event
as_alsa(const snd_seq_event &ev, const std::vector<uint8_t> &data)
{
	hrw_alsa_event a;
	memcpy(a.rec.data(), &ev, sizeof ev);
	a.ext = data;
	return a;
}

// Every type libasound's coder knows, both ways through a device: what a
// client writes reaches the device as the bytes libasound makes of it with
// running status off, and those bytes from the device reach a reader as
// the events libasound makes of them.  A TICK, which libasound leaves out,
// is 0xF9 both ways, as the kernel's coder has it.
TEST_F(EventTypesTest, DeviceBytesAsLibasoundCodesThem)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);
	hrw_raw_client *c = open_raw();
	ASSERT_NE(c, nullptr);
	int port = raw_port(c, "both", kCapsIn | kCapsOut);
	ASSERT_GE(port, 0);
	ASSERT_TRUE(raw_subscribe(c, at(c->number, port), at(dev, 0)));
	ASSERT_TRUE(raw_subscribe(c, at(dev, 0), at(c->number, port)));

	auto note = [&](int type, int ch, int key, int vel) { return note_event(type, port, ch, key, vel); };
	auto ctrl = [&](int type, int ch, unsigned param, int value) {
		return ctrl_event(type, port, ch, param, value);
	};
	snd_seq_event sysex = blank_event(SNDRV_SEQ_EVENT_SYSEX, port);
	sysex.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	sysex.data.ext.len = 6;
	struct row {
		const char *what;
		snd_seq_event ev;
		std::vector<uint8_t> data;  // of a variable-length event
	};
	const row rows[] = {
		{"note-off", note(SNDRV_SEQ_EVENT_NOTEOFF, 3, 64, 127), {}},
		{"note-on", note(SNDRV_SEQ_EVENT_NOTEON, 2, 60, 100), {}},
		{"key pressure", note(SNDRV_SEQ_EVENT_KEYPRESS, 15, 1, 2), {}},
		{"controller", ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 1, 7, 127), {}},
		{"program change", ctrl(SNDRV_SEQ_EVENT_PGMCHANGE, 5, 0, 16), {}},
		{"channel pressure", ctrl(SNDRV_SEQ_EVENT_CHANPRESS, 9, 0, 0x33), {}},
		{"pitch bend min", ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, -8192), {}},
		{"pitch bend 0", ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 4, 0, 0), {}},
		{"pitch bend max", ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, 8191), {}},
		{"14-bit controller", ctrl(SNDRV_SEQ_EVENT_CONTROL14, 2, 7, 0x1234), {}},
		{"14-bit controller from 32", ctrl(SNDRV_SEQ_EVENT_CONTROL14, 2, 70, 0x55), {}},
		{"NRPN", ctrl(SNDRV_SEQ_EVENT_NONREGPARAM, 1, 0x0102, 0x0304), {}},
		{"RPN", ctrl(SNDRV_SEQ_EVENT_REGPARAM, 0, 0, 0x3FFF), {}},
		{"song position", ctrl(SNDRV_SEQ_EVENT_SONGPOS, 0, 0, 300), {}},
		{"song select", ctrl(SNDRV_SEQ_EVENT_SONGSEL, 0, 0, 5), {}},
		{"quarter frame", ctrl(SNDRV_SEQ_EVENT_QFRAME, 0, 0, 0x35), {}},
		{"tune request", blank_event(SNDRV_SEQ_EVENT_TUNE_REQUEST, port), {}},
		{"clock", blank_event(SNDRV_SEQ_EVENT_CLOCK, port), {}},
		{"tick", blank_event(SNDRV_SEQ_EVENT_TICK, port), {}},
		{"start", blank_event(SNDRV_SEQ_EVENT_START, port), {}},
		{"continue", blank_event(SNDRV_SEQ_EVENT_CONTINUE, port), {}},
		{"stop", blank_event(SNDRV_SEQ_EVENT_STOP, port), {}},
		{"sensing", blank_event(SNDRV_SEQ_EVENT_SENSING, port), {}},
		{"reset", blank_event(SNDRV_SEQ_EVENT_RESET, port), {}},
		{"SysEx", sysex, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const bool tick = r.ev.type == SNDRV_SEQ_EVENT_TICK;
		std::vector<uint8_t> bytes = tick ? std::vector<uint8_t>{0xF9} : hrw_alsa_decode(as_alsa(r.ev, r.data));
		ASSERT_FALSE(bytes.empty()) << "libasound codes no bytes of it";
		ASSERT_TRUE(raw_send(c, r.ev, r.data));
		EXPECT_EQ(hrw_fake_midi_read(m, bytes.size(), 5000), bytes);

		std::vector<hrw_alsa_event> events = hrw_alsa_encode(bytes);
		if (tick)
			events = {as_alsa(blank_event(SNDRV_SEQ_EVENT_TICK, 0), {})};
		ASSERT_TRUE(hrw_fake_midi_write(m, bytes));
		std::vector<std::vector<uint8_t>> data;
		std::vector<snd_seq_event> got = raw_read(c, events.size(), 5000, &data);
		ASSERT_EQ(got.size(), events.size());
		for (size_t i = 0; i < got.size(); i++) {
			snd_seq_event want;
			memcpy(&want, events[i].rec.data(), sizeof want);
			EXPECT_EQ(got[i].type, want.type) << "event " << i;
			const unsigned length = want.flags & SNDRV_SEQ_EVENT_LENGTH_MASK;
			EXPECT_EQ(got[i].flags & SNDRV_SEQ_EVENT_LENGTH_MASK, length);
			// A variable-length event's data travels after its record.
			if (length == SNDRV_SEQ_EVENT_LENGTH_VARIABLE)
				EXPECT_EQ(data.at(i), events[i].ext) << "event " << i;
			else
				EXPECT_EQ(memcmp(&got[i].data, &want.data, sizeof want.data), 0) << "event " << i;
		}
	}
}

}  // namespace
