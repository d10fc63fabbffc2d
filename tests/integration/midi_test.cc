// MIDI devices through the real node.  Fake devices are pseudo-terminals
// bind mounted on /dev/umidiX.Y; the test holds the master side, so what it
// writes is what the device "plays" and what it reads is what the daemon
// sent.  aseqdump and aconnect look at the result as users would; a raw
// client (device_fixture.h) sends the exact events the output checks need.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

#include "tests/integration/device_fixture.h"
#include "tests/support/sysex_bytes.h"

namespace {

using hrw_fixture_detail::blank_event;
using hrw_fixture_detail::ctrl_event;
using hrw_fixture_detail::note_event;

constexpr unsigned kCapsIn = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
constexpr unsigned kCapsOut = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;

std::string
addr(int client, int port)
{
	return std::to_string(client) + ":" + std::to_string(port);
}

bool
has_line_ending(const std::vector<std::string> &lines, const std::string &tail)
{
	return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
		return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
	});
}

class MidiTest : public HrwDeviceTest {
protected:
	// Waits until aseqdump has printed a line ending in `tail`.
	bool
	wait_dump_tail(hrw_proc *p, const std::string &tail, int timeout_ms = 5000)
	{
		int64_t deadline = hrw_now_ms() + timeout_ms;
		while (!has_line_ending(dump_lines(p), tail)) {
			if (hrw_now_ms() >= deadline)
				return false;
			hrw_proc_wait_for(p, "\n\x01", 100);
		}
		return true;
	}

	// Forks a child that runs `body` and then exits; stopped by stop_child.
	static pid_t
	fork_child(const std::function<int()> &body)
	{
		pid_t pid = fork();
		if (pid == 0)
			_exit(body());
		EXPECT_GE(pid, 0) << strerror(errno);
		return pid;
	}

	static void
	stop_child(pid_t pid)
	{
		if (pid <= 0)
			return;
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}

	// aconnect -l answers and lists `name`.  The time-out only turns a hung
	// or starved daemon into a failure.
	static void
	expect_listing(const std::string &name)
	{
		hrw_run_result list = hrw_run({"/usr/bin/aconnect", "-l"}, 20000);
		EXPECT_TRUE(WIFEXITED(list.status) && WEXITSTATUS(list.status) == 0) << list.err;
		EXPECT_NE(list.out.find("'" + name + "'"), std::string::npos) << list.out;
	}

	// The device /dev/umidi0.0 given with -d, and a raw client whose output
	// port is subscribed to it; null when a step failed.
	hrw_fake_midi *
	device_and_sender(hrw_raw_client **c, int *port)
	{
		int dev = -1;
		hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
		*c = m != nullptr ? sender_to(dev, port) : nullptr;
		return *c != nullptr ? m : nullptr;
	}

	// The events `c` lost so far (-1 when the daemon does not say).
	static int
	lost_by(const hrw_raw_client *c)
	{
		snd_seq_client_info ci;
		memset(&ci, 0, sizeof ci);
		ci.client = c->number;
		return ioctl(c->fd, SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, &ci) == 0 ? ci.event_lost : -1;
	}

	// Note-on `i` of a numbered run from `port`, each unlike its
	// neighbours, and the bytes the device gets for it.
	static snd_seq_event
	nth_note(int port, int i)
	{
		return note_event(SNDRV_SEQ_EVENT_NOTEON, port, i % 16, i / 16 % 128, 1 + i % 127);
	}
	static void
	add_nth_bytes(std::vector<uint8_t> *bytes, int i)
	{
		bytes->insert(bytes->end(), {uint8_t(0x90 | (i % 16)), uint8_t(i / 16 % 128), uint8_t(1 + i % 127)});
	}

	// A raw client whose output port is subscribed to `dev`:0.
	hrw_raw_client *
	sender_to(int dev, int *port)
	{
		hrw_raw_client *c = open_raw();
		if (c == nullptr)
			return nullptr;
		*port = raw_port(c, "out", kCapsOut);
		EXPECT_GE(*port, 0);
		EXPECT_TRUE(
			raw_subscribe(c, {(unsigned char)c->number, (unsigned char)*port}, {(unsigned char)dev, 0}));
		return c;
	}
};

TEST_F(MidiTest, DeviceBytesArriveAsEventsAtAseqdump)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-F", "/dev/umidi"}, &dev);
	ASSERT_NE(m, nullptr);
	hrw_proc *dump = start_aseqdump(addr(dev, 0));
	ASSERT_NE(dump, nullptr);

	std::string src = addr(dev, 0) + " ";
	struct {
		std::vector<uint8_t> bytes;
		std::vector<std::string> events;
	} cases[] = {
		// Running status: the second pair is a note-on of velocity 0, which
		// aseqdump prints as a note-off without a velocity.
		{{0x90, 0x3C, 0x64, 0x3C, 0x00}, {"Note on 0, note 60, velocity 100", "Note off 0, note 60"}},
		{{0x80, 0x3C, 0x40}, {"Note off 0, note 60, velocity 64"}},
		{{0xC5, 0x10, 0x11}, {"Program change 5, program 16", "Program change 5, program 17"}},
		{{0xE0, 0x00, 0x00, 0xE3, 0x7F, 0x7F}, {"Pitch bend 0, value -8192", "Pitch bend 3, value 8191"}},
		{{0xB1, 0x07, 0x7F}, {"Control change 1, controller 7, value 127"}},
		// A data byte after a system common message starts nothing.
		{{0xF3, 0x05, 0x06}, {"Song select value 5"}},
		// An Identity Request, whole.
		{{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, {"System exclusive F0 7E 7F 06 01 F7"}},
		// An unfinished SysEx goes out as it stands when a status byte ends it.
		{{0xF0, 0x01, 0x92, 0x40, 0x10}, {"System exclusive F0 01", "Note on 2, note 64, velocity 16"}},
	};
	std::vector<std::string> want;
	for (const auto &c : cases) {
		ASSERT_TRUE(hrw_fake_midi_write(m, c.bytes));
		for (const std::string &e : c.events)
			want.push_back(src + e);
	}
	// Announcements (aseqdump's own port start) come from 0:1; keep the device's.
	std::vector<std::string> got;
	int64_t deadline = hrw_now_ms() + 5000;
	do {
		got.clear();
		for (const std::string &l : wait_dump_lines(dump, want.size(), 100))
			if (l.rfind(src, 0) == 0)
				got.push_back(l);
	} while (got.size() < want.size() && hrw_now_ms() < deadline);
	EXPECT_EQ(got, want) << dump->out;
}

TEST_F(MidiTest, EventsToDevicePortBecomeBytes)
{
	int port = -1;
	hrw_raw_client *c = nullptr;
	hrw_fake_midi *m = device_and_sender(&c, &port);
	ASSERT_NE(m, nullptr);

	auto note = [&](int type, int ch, int key, int vel) { return note_event(type, port, ch, key, vel); };
	auto ctrl = [&](int type, int ch, unsigned param, int value) {
		return ctrl_event(type, port, ch, param, value);
	};
	snd_seq_event with_off = note(SNDRV_SEQ_EVENT_NOTE, 0, 60, 100);
	with_off.data.note.off_velocity = 40;
	with_off.data.note.duration = 50;  // ms, as it is sent for direct delivery
	snd_seq_event sysex = blank_event(SNDRV_SEQ_EVENT_SYSEX, port);
	sysex.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	sysex.data.ext.len = 4;
	struct {
		const char *what;
		snd_seq_event ev;
		std::vector<uint8_t> data;
		std::vector<uint8_t> bytes;
	} cases[] = {
		{"note-on", note(SNDRV_SEQ_EVENT_NOTEON, 2, 60, 100), {}, {0x92, 0x3C, 0x64}},
		{"written note-on of velocity 0", note(SNDRV_SEQ_EVENT_NOTEON, 0, 64, 0), {}, {0x80, 0x40, 0x00}},
		{"note-off, channel 17", note(SNDRV_SEQ_EVENT_NOTEOFF, 17, 60, 64), {}, {0x81, 0x3C, 0x40}},
		{"pitch bend -8192", ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, -8192), {}, {0xE0, 0x00, 0x00}},
		{"pitch bend 8191", ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, 8191), {}, {0xE0, 0x7F, 0x7F}},
		{"controller", ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 0, 7, 127), {}, {0xB0, 0x07, 0x7F}},
		{"program change", ctrl(SNDRV_SEQ_EVENT_PGMCHANGE, 1, 0, 5), {}, {0xC1, 0x05}},
		{"song position", ctrl(SNDRV_SEQ_EVENT_SONGPOS, 0, 0, 300), {}, {0xF2, 0x2C, 0x02}},
		{"sysex", sysex, {0xF0, 0x43, 0x12, 0xF7}, {0xF0, 0x43, 0x12, 0xF7}},
		// A note with duration: its note-on, and its note-off 50 ms on.
		{"note with duration", with_off, {}, {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x28}},
		{"clock", blank_event(SNDRV_SEQ_EVENT_CLOCK, port), {}, {0xF8}},
	};
	for (const auto &k : cases) {
		ASSERT_TRUE(raw_send(c, k.ev, k.data)) << k.what;
		if (k.bytes.empty())
			continue;
		EXPECT_EQ(hrw_fake_midi_read(m, k.bytes.size(), 3000), k.bytes) << k.what;
	}
	EXPECT_TRUE(hrw_fake_midi_read(m, 1, 300).empty()) << "bytes nobody sent";
}

// A SysEx dump larger than what the device and the sender's pool hold at
// once reaches the device byte for byte: the writer waits for the device
// instead of losing what does not fit.
TEST_F(MidiTest, LongSysExReachesTheDeviceWhole)
{
	int port = -1;
	hrw_raw_client *c = nullptr;
	hrw_fake_midi *m = device_and_sender(&c, &port);
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(fcntl(c->fd, F_SETFL, 0), 0);  // a blocking writer

	const size_t kDump = 20000;
	const std::vector<uint8_t> dump = hrw_test_sysex(kDump);
	snd_seq_event sysex = blank_event(SNDRV_SEQ_EVENT_SYSEX, port);
	sysex.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	sysex.data.ext.len = kDump;
	snd_seq_event note = blank_event(SNDRV_SEQ_EVENT_NOTEON, port);
	note.data.note.note = 60;
	note.data.note.velocity = 100;

	bool sent = false;
	std::thread writer([&] { sent = raw_send(c, sysex, dump) && raw_send(c, note); });
	std::vector<uint8_t> want = dump;
	want.insert(want.end(), {0x90, 0x3C, 0x64});
	EXPECT_EQ(hrw_fake_midi_read(m, want.size(), 20000), want);
	writer.join();
	EXPECT_TRUE(sent);
	EXPECT_EQ(lost_by(c), 0);
}

// Notes written one a write, faster than the device is read: while its
// buffer is empty the writer's own turns write them, while bytes wait the
// MIDI thread does.  The device gets them in the order written, and the
// writer, slowed to the device's pace, loses none.
TEST_F(MidiTest, NotesReachTheDeviceInOrderWhicheverThreadWrites)
{
	int port = -1;
	hrw_raw_client *c = nullptr;
	hrw_fake_midi *m = device_and_sender(&c, &port);
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(fcntl(c->fd, F_SETFL, 0), 0);  // a blocking writer

	const int kNotes = 6000;  // 18 000 bytes, four times what the device holds
	std::vector<uint8_t> want;
	for (int i = 0; i < kNotes; i++)
		add_nth_bytes(&want, i);
	bool sent = true;
	std::thread writer([&] {
		for (int i = 0; i < kNotes && sent; i++)
			sent = raw_send(c, nth_note(port, i));
	});
	std::vector<uint8_t> got;
	while (got.size() < want.size()) {
		std::vector<uint8_t> b = hrw_fake_midi_read(m, std::min<size_t>(1000, want.size() - got.size()), 10000);
		if (b.empty())
			break;
		got.insert(got.end(), b.begin(), b.end());
	}
	writer.join();
	EXPECT_TRUE(sent);
	EXPECT_EQ(got, want);
	EXPECT_EQ(lost_by(c), 0);
}

// A device that takes nothing: once it is full, the notes waiting for it
// hold the writer's pool, then go after a second, each counted in the
// writer's event_lost, and so does every note after them while it still
// takes nothing.  What it did take is the first notes, in order.
TEST_F(MidiTest, StalledDeviceLosesWhatWaitsCounted)
{
	int port = -1;
	hrw_raw_client *c = nullptr;
	hrw_fake_midi *m = device_and_sender(&c, &port);
	ASSERT_NE(m, nullptr);

	// Without blocking, the writes stop once what waits fills the pool.
	int sent = 0;
	while (raw_send(c, nth_note(port, sent)))
		sent++;
	ASSERT_EQ(errno, EAGAIN);
	EXPECT_EQ(lost_by(c), 0);
	ASSERT_TRUE(hrw_wait_until([&] { return lost_by(c) > 0; }, 10000)) << "what waits was never dropped";
	for (int i = 0; i < 10; i++, sent++)
		ASSERT_TRUE(raw_send(c, nth_note(port, sent))) << "the pool is free again";

	// Every note sent reached the device or was counted lost: the device
	// holds the first of them, in order (and at most a part of the next,
	// which a stall loses all the same).
	const int reached = sent - lost_by(c);
	ASSERT_GT(reached, 0);
	std::vector<uint8_t> want;
	for (int i = 0; i <= reached; i++)
		add_nth_bytes(&want, i);
	std::vector<uint8_t> took = hrw_fake_midi_read(m, size_t(reached) * 3, 10000);
	std::vector<uint8_t> part = hrw_fake_midi_read(m, 3, 300);
	took.insert(took.end(), part.begin(), part.end());
	ASSERT_GE(took.size(), size_t(reached) * 3);
	EXPECT_LT(took.size(), want.size());
	want.resize(took.size());
	EXPECT_EQ(took, want);
}

TEST_F(MidiTest, HotPlugAnnouncesAndReplugGivesFreshClient)
{
	ASSERT_TRUE(start_daemon({"-F", "/dev/umidi"}));
	hrw_proc *dump = start_aseqdump("0:1");
	ASSERT_NE(dump, nullptr);
	hrw_raw_client *c = open_raw();
	ASSERT_NE(c, nullptr);
	int in = raw_port(c, "in", kCapsIn);
	ASSERT_GE(in, 0);

	hrw_fake_midi *m = plug("/dev/umidi0.0");
	ASSERT_NE(m, nullptr);
	int dev = wait_client("umidi0.0");
	ASSERT_GT(dev, 0) << "device not found by the scan";
	EXPECT_TRUE(wait_dump_tail(dump, "Port start " + addr(dev, 0))) << dump->out;
	EXPECT_TRUE(has_line_ending(dump_lines(dump), "Client start client " + std::to_string(dev))) << dump->out;
	snd_seq_port_info pi;
	ASSERT_TRUE(port_info(c, dev, 0, &pi));
	EXPECT_STREQ(pi.name, "port-0");
	EXPECT_EQ(pi.capability, 127u);
	EXPECT_EQ(pi.type,
	          unsigned(SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC | SNDRV_SEQ_PORT_TYPE_HARDWARE | SNDRV_SEQ_PORT_TYPE_PORT));
	EXPECT_EQ(pi.midi_channels, 16);

	ASSERT_TRUE(raw_subscribe(c, {(unsigned char)dev, 0}, {(unsigned char)c->number, (unsigned char)in}));
	ASSERT_TRUE(hrw_fake_midi_write(m, {0x90, 0x30, 0x40}));
	// Announcements of the ports made so far may come first.
	std::vector<snd_seq_event> evs;
	int64_t deadline = hrw_now_ms() + 3000;
	while (hrw_now_ms() < deadline && (evs.empty() || evs.back().type != SNDRV_SEQ_EVENT_NOTEON))
		for (const snd_seq_event &ev : raw_read(c, 1, 100))
			evs.push_back(ev);
	ASSERT_FALSE(evs.empty());
	EXPECT_EQ(evs.back().type, SNDRV_SEQ_EVENT_NOTEON);
	EXPECT_EQ(evs.back().source.client, dev);
	EXPECT_EQ(evs.back().queue, SNDRV_SEQ_QUEUE_DIRECT);

	hrw_fake_midi_unplug(m);
	EXPECT_TRUE(wait_client_gone("umidi0.0")) << "client outlived its device";
	EXPECT_TRUE(wait_dump_tail(dump, "Port exit " + addr(dev, 0))) << dump->out;
	// The client's own exit follows its port's (other clients, such as the
	// ones wait_client opens, come and go around them).
	EXPECT_TRUE(hrw_wait_until(
		[&] {
			std::vector<std::string> l = dump_lines(dump);
			auto gone = std::find(l.begin(), l.end(), "0:1 Port exit " + addr(dev, 0));
			return gone != l.end() && gone + 1 != l.end() &&
		               gone[1] == "0:1 Client exit client " + std::to_string(dev);
		},
		3000))
		<< dump->out;
	// The subscriber hears that its subscription ended; the port's exit
	// goes only to the subscribers of 0:1.
	std::vector<snd_seq_event> after = raw_read(c, 2, 1000);
	ASSERT_EQ(after.size(), 1u);
	EXPECT_EQ(after[0].type, SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED);
	EXPECT_EQ(after[0].data.connect.sender.client, dev);
	EXPECT_EQ(after[0].data.connect.dest.port, in);

	m = plug("/dev/umidi0.0");
	ASSERT_NE(m, nullptr);
	int again = wait_client("umidi0.0");
	ASSERT_GT(again, 0) << "replugged device got no client";
	EXPECT_TRUE(wait_dump_tail(dump, "Port start " + addr(again, 0)));
	ASSERT_TRUE(port_info(c, again, 0, &pi));
	EXPECT_EQ(pi.read_use, 0) << "the old subscription came back";
}

TEST_F(MidiTest, CaptureAndPlaybackOnlyDevicesAreAddedOnce)
{
	ASSERT_NE(plug("/dev/umidi0.0"), nullptr);
	ASSERT_NE(plug("/dev/umidi0.1"), nullptr);
	// The filter finds both nodes again; they must not be added twice.
	ASSERT_TRUE(start_daemon({"-C", "/dev/umidi0.0", "-P", "/dev/umidi0.1", "-F", "/dev/umidi"}));
	int cap = wait_client("umidi0.0");
	int play = wait_client("umidi0.1");
	ASSERT_GT(cap, 0);
	ASSERT_GT(play, 0);
	usleep(2500 * 1000);  // two more scan passes
	hrw_raw_client *c = open_raw();
	ASSERT_NE(c, nullptr);
	int devices = 0;
	for (const snd_seq_client_info &ci : clients(c)) {
		if (std::string(ci.name).rfind("umidi", 0) == 0) {
			devices++;
			EXPECT_EQ(ci.type, int(KERNEL_CLIENT)) << ci.name;
			EXPECT_EQ(ci.num_ports, 1) << ci.name;
		}
	}
	EXPECT_EQ(devices, 2);

	struct {
		int client;
		const char *name;
		unsigned caps;
	} ports[] = {{cap, "port-0", 37}, {play, "port-1", 74}};
	for (const auto &p : ports) {
		snd_seq_port_info pi;
		ASSERT_TRUE(port_info(c, p.client, 0, &pi)) << p.name;
		EXPECT_STREQ(pi.name, p.name);
		EXPECT_EQ(pi.capability, p.caps) << p.name;
	}

	// aconnect lists readable ports with -i and writable ones with -o.
	hrw_run_result in = hrw_run({"/usr/bin/aconnect", "-i"});
	hrw_run_result out = hrw_run({"/usr/bin/aconnect", "-o"});
	EXPECT_NE(in.out.find("'umidi0.0'"), std::string::npos) << in.out << in.err;
	EXPECT_EQ(in.out.find("'umidi0.1'"), std::string::npos) << in.out;
	EXPECT_NE(out.out.find("'umidi0.1'"), std::string::npos) << out.out << out.err;
	EXPECT_EQ(out.out.find("'umidi0.0'"), std::string::npos) << out.out;

	// Nothing can be sent to the capture device or taken from the playback one.
	int mine = raw_port(c, "both", kCapsIn | kCapsOut);
	ASSERT_GE(mine, 0);
	snd_seq_addr me = {(unsigned char)c->number, (unsigned char)mine};
	EXPECT_FALSE(raw_subscribe(c, me, {(unsigned char)cap, 0}));
	EXPECT_FALSE(raw_subscribe(c, {(unsigned char)play, 0}, me));
	EXPECT_TRUE(raw_subscribe(c, {(unsigned char)cap, 0}, me));
	EXPECT_TRUE(raw_subscribe(c, me, {(unsigned char)play, 0}));
}

TEST_F(MidiTest, NoClientNumberLeftForNewDevice)
{
	ASSERT_TRUE(start_daemon({"-F", "/dev/umidi"}));
	std::vector<hrw_raw_client *> users;
	for (int i = 0; i < 191; i++) {
		hrw_raw_client *c = open_raw();
		ASSERT_NE(c, nullptr) << "open " << i + 1;
		users.push_back(c);
	}
	ASSERT_NE(plug("/dev/umidi0.0"), nullptr);
	usleep(2500 * 1000);  // two scan passes
	EXPECT_LT(find_client("umidi0.0", users[0]), 0) << "a 192nd client was made";
	EXPECT_EQ(clients(users[0]).size(), 192u) << "the system client and 191 users";

	// With a number free again the waiting device takes it at the next
	// scan, without being plugged anew.
	ASSERT_TRUE(close_raw_and_wait(users.back(), users[0]));
	users.pop_back();
	EXPECT_GT(wait_client("umidi0.0", 5000, users[0]), 0);
}

// The far end of a device stops reading: the pty fills, the daemon's writes
// to it stop making progress, and other clients must still be answered.
TEST_F(MidiTest, StalledDeviceDoesNotHangTheDaemon)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);

	// The flood comes from a child: its writes may block in the node.
	pid_t flood = fork_child([dev] {
		int fd = open(kNode, O_RDWR);
		int me = -1;
		snd_seq_port_info pi;
		memset(&pi, 0, sizeof pi);
		pi.capability = kCapsOut;
		if (fd < 0 || ioctl(fd, SNDRV_SEQ_IOCTL_CLIENT_ID, &me) < 0)
			return 1;
		pi.addr.client = (unsigned char)me;
		if (ioctl(fd, SNDRV_SEQ_IOCTL_CREATE_PORT, &pi) < 0)
			return 1;
		snd_seq_port_subscribe s;
		memset(&s, 0, sizeof s);
		s.sender = {(unsigned char)me, pi.addr.port};
		s.dest = {(unsigned char)dev, 0};
		if (ioctl(fd, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &s) < 0)
			return 2;
		snd_seq_event ev = blank_event(SNDRV_SEQ_EVENT_NOTEON, pi.addr.port);
		ev.data.note.note = 60;
		ev.data.note.velocity = 100;
		for (int i = 0; i < 100000; i++)
			if (write(fd, &ev, sizeof ev) != ssize_t(sizeof ev))
				return 3;
		return 0;
	});
	// Stalled once the pty's buffer, which takes 4095 bytes, is about full.
	EXPECT_TRUE(hrw_wait_until(
		[master = m->master] {
			int queued = 0;
			return ioctl(master, FIONREAD, &queued) == 0 && queued >= 4000;
		},
		10000))
		<< "the flood never filled the device";

	// Requests of other clients still get answers.
	expect_listing("umidi0.0");
	hrw_proc *dump = start_aseqdump("");
	EXPECT_NE(dump, nullptr);

	std::vector<uint8_t> taken = hrw_fake_midi_read(m, 4096, 3000);
	EXPECT_EQ(taken.size(), 4096u) << "the flood never reached the device";
	hrw_fake_midi_unplug(m);
	stop_child(flood);
}

// A device that sends without pause (a stuck controller, a feedback loop)
// must not keep the other clients from being served.
TEST_F(MidiTest, FloodingDeviceDoesNotStarveOtherClients)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);

	// The child keeps the device's buffer full of clock bytes.
	int master = m->master;
	pid_t flood = fork_child([master] {
		std::vector<uint8_t> clocks(4096, 0xF8);
		for (;;)
			if (write(master, clocks.data(), clocks.size()) < 0 && errno != EINTR)
				return 1;
	});
	usleep(500 * 1000);

	// Each listing takes the lock some hundred times.
	for (int i = 0; i < 3; i++)
		expect_listing("umidi0.0");
	stop_child(flood);
}

}  // namespace
