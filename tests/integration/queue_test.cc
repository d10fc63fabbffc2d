// Queues through the real node, with the programs that use them: aplaymidi
// plays a generated file to a fake device, arecordmidi and a python-rtmidi
// input record what the device plays, and raw clients schedule and remove
// events.  Timing is checked for order and plausibility only; how late
// events are is measured by bench/lateness_bench.cc.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "tests/integration/device_fixture.h"
#include "tests/support/midifile.h"

namespace {

using hrw_fixture_detail::blank_event;

using hrw_fixture_detail::arrival;
using hrw_fixture_detail::collect;

bool
is_note_on(const std::vector<uint8_t> &b)
{
	return b.size() == 3 && (b[0] & 0xF0) == 0x90 && b[2] != 0;
}

class QueueTest : public HrwDeviceTest {
protected:
	// The daemon with the fake /dev/umidi0.0, given by -d or found by -F.
	hrw_fake_midi *
	umidi(int *dev, bool by_filter = false)
	{
		if (by_filter)
			return device_and_daemon("/dev/umidi0.0", {"-F", "/dev/umidi"}, dev);
		return device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, dev);
	}

	// `n` notes on channel 0 from key 60 up, one every `step` ticks, each
	// held for half a step.
	std::string
	write_notes(const std::string &name, int n, uint32_t step)
	{
		std::vector<hrw_smf_event> ev;
		for (int i = 0; i < n; i++) {
			ev.push_back({uint32_t(i) * step, 0x90, uint8_t(60 + i), 100});
			ev.push_back({uint32_t(i) * step + step / 2, 0x80, uint8_t(60 + i), 64});
		}
		std::string path = scratch_dir() + "/" + name;
		EXPECT_TRUE(hrw_smf_write_file(path, ev, 96, 500000));
		return path;
	}

	// A started queue owned by `c`; its number, or -1.
	static int
	raw_queue(hrw_raw_client *c)
	{
		snd_seq_queue_info qi;
		memset(&qi, 0, sizeof qi);
		qi.owner = c->number;
		if (ioctl(c->fd, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &qi) < 0)
			return -1;
		snd_seq_queue_client qc;
		memset(&qc, 0, sizeof qc);
		qc.queue = qi.queue;
		qc.client = c->number;
		qc.used = 1;
		if (ioctl(c->fd, SNDRV_SEQ_IOCTL_SET_QUEUE_CLIENT, &qc) < 0)
			return -1;
		return qi.queue;
	}

	// Schedules a note-on from `port` to its subscribers, `ms` after the
	// queue's present position.
	static bool
	schedule_note(hrw_raw_client *c, int port, int queue, int key, int ms)
	{
		snd_seq_event ev = blank_event(SNDRV_SEQ_EVENT_NOTEON, port);
		ev.queue = (unsigned char)queue;
		ev.flags = SNDRV_SEQ_TIME_STAMP_REAL | SNDRV_SEQ_TIME_MODE_REL;
		ev.time.time.tv_sec = unsigned(ms / 1000);
		ev.time.time.tv_nsec = unsigned(ms % 1000) * 1000000u;
		ev.data.note.note = (unsigned char)key;
		ev.data.note.velocity = 100;
		return raw_send(c, ev);
	}

	static int
	queue_events(hrw_raw_client *c, int queue)
	{
		snd_seq_queue_status st;
		memset(&st, 0, sizeof st);
		st.queue = queue;
		if (ioctl(c->fd, SNDRV_SEQ_IOCTL_GET_QUEUE_STATUS, &st) < 0)
			return -1;
		return st.events;
	}

	// A raw client with port 0 subscribed to the device.
	hrw_raw_client *
	sender_to(int dev)
	{
		hrw_raw_client *c = open_raw();
		if (c == nullptr)
			return nullptr;
		EXPECT_EQ(raw_port(c, "out", SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ), 0);
		EXPECT_TRUE(raw_subscribe(c, {(unsigned char)c->number, 0}, {(unsigned char)dev, 0}));
		return c;
	}
};

TEST_F(QueueTest, AplaymidiPlaysFileToDeviceInOrder)
{
	int dev;
	hrw_fake_midi *m = umidi(&dev, true);
	ASSERT_NE(m, nullptr);
	std::string file = write_notes("four.mid", 4, 96);  // a note every 500 ms

	hrw_proc *play = spawn({"/usr/bin/aplaymidi", "-p", std::to_string(dev) + ":0", file});
	ASSERT_NE(play, nullptr);
	std::vector<arrival> got = collect(m, 8, 5000);
	EXPECT_EQ(WEXITSTATUS(hrw_proc_stop(play, 0, 10000)), 0) << play->err;
	ASSERT_EQ(got.size(), 8u);

	std::vector<std::vector<uint8_t>> want;
	for (int i = 0; i < 4; i++) {
		want.push_back({0x90, uint8_t(60 + i), 100});
		want.push_back({0x80, uint8_t(60 + i), 64});
	}
	for (size_t i = 0; i < got.size(); i++)
		EXPECT_EQ(got[i].bytes, want[i]) << "message " << i;
	// The notes came over time, not in one burst: 1.5 s from first to last
	// note-on, checked only against a wide window.
	int64_t spread = got[6].ms - got[0].ms;
	EXPECT_GT(spread, 1000) << "notes were not held for their time";
	EXPECT_LT(spread, 5000);
}

TEST_F(QueueTest, ArecordmidiRecordsWhatDevicePlays)
{
	int dev;
	hrw_fake_midi *m = umidi(&dev);
	ASSERT_NE(m, nullptr);
	std::string file = scratch_dir() + "/rec.mid";
	hrw_raw_client *watch = open_raw();
	ASSERT_NE(watch, nullptr);
	hrw_proc *rec = start_arecordmidi(dev, file, watch);
	ASSERT_NE(rec, nullptr);
	// The watcher reads the device beside arecordmidi: once it has a
	// message, arecordmidi's copy was stamped too, so the pause after it
	// puts the next one on a later tick however slow the machine is.
	int in = raw_port(watch, "watch", SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE);
	ASSERT_GE(in, 0);
	ASSERT_TRUE(raw_subscribe(watch, {(unsigned char)dev, 0}, {(unsigned char)watch->number, (unsigned char)in}));

	// clang-format off
	const std::vector<std::vector<uint8_t>> played = {
		{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0x40}, {0x91, 0x3E, 0x50}, {0x81, 0x3E, 0x40}};
	for (const auto &b : played) {
		ASSERT_TRUE(hrw_fake_midi_write(m, b));
		ASSERT_TRUE(hrw_wait_until([&] {
			// The watcher's own subscription is announced to it first.
			for (const snd_seq_event &ev : raw_read(watch, 1, 100))
				if (ev.type == SNDRV_SEQ_EVENT_NOTEON || ev.type == SNDRV_SEQ_EVENT_NOTEOFF)
					return true;
			return false;
		}, 10000, 0)) << "the device's message never came";
		usleep(200 * 1000);
	}
	// clang-format on
	int status = hrw_proc_stop(rec, SIGINT, 10000);
	EXPECT_TRUE(WIFEXITED(status)) << "arecordmidi: " << rec->err;

	hrw_smf smf;
	std::string err;
	ASSERT_TRUE(hrw_smf_read_file(file, &smf, &err)) << err;
	ASSERT_EQ(smf.events.size(), played.size());
	for (size_t i = 0; i < played.size(); i++) {
		const hrw_smf_event &e = smf.events[i];
		EXPECT_EQ(std::vector<uint8_t>({e.status, e.data1, e.data2}), played[i]) << "event " << i;
		if (i > 0) {
			EXPECT_GT(e.tick, smf.events[i - 1].tick) << "event " << i << " not later than the one before";
		}
	}
}

TEST_F(QueueTest, RtmidiInputGetsDeviceNotesWithDeltaTimes)
{
	int dev;
	hrw_fake_midi *m = umidi(&dev);
	ASSERT_NE(m, nullptr);
	hrw_proc *in = spawn({"/usr/bin/python3", std::string(HRW_SOURCE_DIR) + "/tests/support/rtmidi_in.py",
	                      "umidi0.0", "3", "20"});
	ASSERT_NE(in, nullptr);
	ASSERT_TRUE(hrw_proc_wait_for(in, "ready\n", 10000)) << in->out << in->err;

	// Each message is written 300 ms after the one before has come out of
	// the script, so the stamps are at least that far apart however slow
	// the machine is; and two stamps are never further apart than the
	// writing of the first and the sight of the second.
	const std::vector<std::vector<uint8_t>> played = {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}, {0x80, 0x3C, 0x40}};
	const char *shown[] = {"msg 90 3C 64", "msg 90 3E 64", "msg 80 3C 40"};
	std::vector<int64_t> written, seen;
	for (size_t i = 0; i < played.size(); i++) {
		if (i > 0)
			usleep(300 * 1000);
		written.push_back(hrw_now_ms());
		ASSERT_TRUE(hrw_fake_midi_write(m, played[i]));
		ASSERT_TRUE(hrw_proc_wait_for(in, shown[i], 10000)) << in->out << in->err;
		seen.push_back(hrw_now_ms());
	}
	int status = hrw_proc_stop(in, 0, 20000);
	EXPECT_EQ(WEXITSTATUS(status), 0) << in->out << in->err;

	std::vector<std::string> msgs;
	std::vector<double> deltas;
	std::istringstream lines(in->out);
	std::string line;
	while (std::getline(lines, line)) {
		char hex[32];
		double delta;
		if (sscanf(line.c_str(), "msg %31[0-9A-F ] delta %lf", hex, &delta) == 2) {
			msgs.push_back(hrw_fixture_detail::squeeze(hex));
			deltas.push_back(delta);
		}
	}
	EXPECT_EQ(msgs, (std::vector<std::string>{"90 3C 64", "90 3E 64", "80 3C 40"})) << in->out;
	ASSERT_EQ(deltas.size(), 3u);
	// At least 0.3 s apart; the window only rules out nonsense stamps.
	for (size_t i = 1; i < deltas.size(); i++) {
		EXPECT_GT(deltas[i], 0.1) << "message " << i;
		EXPECT_LT(deltas[i], (seen[i] - written[i - 1] + 2) / 1000.0) << "message " << i;
	}
}

TEST_F(QueueTest, KilledAplaymidiLeavesNoPendingNotes)
{
	int dev;
	hrw_fake_midi *m = umidi(&dev);
	ASSERT_NE(m, nullptr);
	std::string file = write_notes("long.mid", 40, 48);  // a note every 250 ms, 10 s in all

	for (int sig : {SIGTERM, SIGINT}) {
		hrw_proc *play = spawn({"/usr/bin/aplaymidi", "-p", std::to_string(dev) + ":0", file});
		ASSERT_NE(play, nullptr);
		std::vector<arrival> first = collect(m, 3, 5000);  // on, off, on
		ASSERT_EQ(first.size(), 3u) << "signal " << sig;
		hrw_proc_stop(play, sig);
		std::vector<arrival> after = collect(m, 100, 2000);
		for (const arrival &a : after)
			EXPECT_FALSE(is_note_on(a.bytes))
				<< "a note-on came after aplaymidi ended (signal " << sig << ")";
	}
}

TEST_F(QueueTest, RemoveEventsDropsPendingNotes)
{
	int dev;
	hrw_fake_midi *m = umidi(&dev);
	ASSERT_NE(m, nullptr);
	hrw_raw_client *c = sender_to(dev);
	ASSERT_NE(c, nullptr);
	int q = raw_queue(c);
	ASSERT_GE(q, 0);
	ASSERT_TRUE(schedule_note(c, 0, q, 60, 100));
	for (int i = 1; i <= 4; i++)
		ASSERT_TRUE(schedule_note(c, 0, q, 60 + i, 1000 + 250 * i));
	ASSERT_EQ(collect(m, 1, 3000).size(), 1u) << "the first note never came";

	snd_seq_remove_events re;
	memset(&re, 0, sizeof re);
	re.remove_mode = SNDRV_SEQ_REMOVE_OUTPUT;
	ASSERT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_REMOVE_EVENTS, &re), 0) << strerror(errno);
	EXPECT_EQ(queue_events(c, q), 0);
	EXPECT_TRUE(collect(m, 1, 2500).empty()) << "a removed note was played";

	// The queue still works after the removal.
	ASSERT_TRUE(schedule_note(c, 0, q, 70, 100));
	std::vector<arrival> got = collect(m, 1, 3000);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].bytes, (std::vector<uint8_t>{0x90, 70, 100}));
}

// Events a client scheduled on somebody else's queue go with the client: a
// newcomer that is given the same number must not have them sent in its name.
TEST_F(QueueTest, ClosedClientLeavesNoEventsForItsSuccessor)
{
	int dev;
	hrw_fake_midi *m = umidi(&dev);
	ASSERT_NE(m, nullptr);
	hrw_raw_client *owner = open_raw();
	ASSERT_NE(owner, nullptr);
	int q = raw_queue(owner);
	ASSERT_GE(q, 0);
	// A client that looked the device up has closed, but its number comes
	// free only once its release reached the daemon: then the leaver's is
	// the smallest free number, which the successor takes.
	ASSERT_TRUE(hrw_wait_until([&] {
		for (const snd_seq_client_info &ci : clients(owner))
			if (ci.client != 0 && ci.client != dev && ci.client != owner->number)
				return false;
		return true;
	}));

	hrw_raw_client *leaver = sender_to(dev);
	ASSERT_NE(leaver, nullptr);
	int number = leaver->number;
	ASSERT_TRUE(schedule_note(leaver, 0, q, 61, 1000));
	ASSERT_TRUE(schedule_note(leaver, 0, q, 62, 1500));
	EXPECT_EQ(queue_events(owner, q), 2);
	ASSERT_TRUE(close_raw_and_wait(leaver, owner));
	EXPECT_EQ(queue_events(owner, q), 0) << "the closed client's events stayed on the queue";

	hrw_raw_client *heir = sender_to(dev);
	ASSERT_NE(heir, nullptr);
	EXPECT_EQ(heir->number, number) << "the successor should reuse the number";
	EXPECT_TRUE(collect(m, 1, 2500).empty()) << "an event was sent in the successor's name";

	// The successor's own route to the device works.
	snd_seq_event ev = blank_event(SNDRV_SEQ_EVENT_NOTEON, 0);
	ev.data.note.note = 63;
	ev.data.note.velocity = 1;
	ASSERT_TRUE(raw_send(heir, ev));
	EXPECT_EQ(hrw_fake_midi_read(m, 3, 3000), (std::vector<uint8_t>{0x90, 63, 1}));
}

}  // namespace
