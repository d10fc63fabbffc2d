// Programs written against the sequencer interface, run unchanged through
// the node against fake devices: pmidi (notes with duration, its
// end-of-song echo), aplaymidi with one port per track, aseqdump on the
// announce port and on an ordinary one, and the JACK bridge a2jmidid -e
// beside a dummy jackd; and the errors a reader or writer of the node gets
// for short buffers and for lost input.  What each device receives is
// compared byte for byte; timing only for order and plausibility.
#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "tests/integration/device_fixture.h"
#include "tests/support/midifile.h"

namespace {

// One MIDI message a fake device received and when (ms, monotonic).
struct heard {
	std::vector<uint8_t> bytes;
	int64_t ms;
};

std::string
hex(const std::vector<uint8_t> &b)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (uint8_t v : b) {
		s += digits[v >> 4];
		s += digits[v & 15];
	}
	return s;
}

class ProgramsTest : public HrwDeviceTest {
protected:
	// Every message the device receives until `count` came or it was quiet
	// for `quiet_ms`.  Real-time bytes count as messages of their own, so a
	// stray Start or Stop shows.
	static std::vector<heard>
	listen(hrw_fake_midi *m, size_t count, int quiet_ms)
	{
		std::vector<heard> got;
		std::vector<uint8_t> msg;
		size_t want = 0;
		while (got.size() < count) {
			std::vector<uint8_t> b = hrw_fake_midi_read(m, 1, msg.empty() ? quiet_ms : 1000);
			if (b.empty())
				break;
			if (b[0] >= 0xF8) {
				got.push_back({b, hrw_now_ms()});
				continue;
			}
			if (b[0] & 0x80) {
				msg.clear();
				want = (b[0] & 0xE0) == 0xC0 ? 2 : 3;
			}
			msg.push_back(b[0]);
			if (msg.size() == want) {
				got.push_back({msg, hrw_now_ms()});
				msg.clear();
			}
		}
		return got;
	}

	static std::vector<std::string>
	hexes(const std::vector<heard> &h)
	{
		std::vector<std::string> out;
		for (const heard &x : h)
			out.push_back(hex(x.bytes));
		return out;
	}

	// Two devices found by the filter, in `a` and `b` with their clients.
	bool
	two_devices(hrw_fake_midi **a, int *a_client, hrw_fake_midi **b, int *b_client)
	{
		*a = plug("/dev/umidi0.0");
		*b = plug("/dev/umidi1.0");
		if (*a == nullptr || *b == nullptr || !start_daemon({"-F", "/dev/umidi"}))
			return false;
		*a_client = wait_client("umidi0.0");
		*b_client = wait_client("umidi1.0");
		return *a_client > 0 && *b_client > 0;
	}

	std::string
	save(const std::string &name, const std::vector<hrw_smf_track> &tracks)
	{
		std::string path = scratch_dir() + "/" + name;
		EXPECT_TRUE(hrw_smf_save(path, hrw_smf_write_tracks(tracks, 96, 500000)));
		return path;
	}
};

// 96 ticks a quarter at 120 a minute: 24 ticks are 125 ms.  Track one
// plays keys 60 and 62, track two 72 and 74 between them.
const std::vector<hrw_smf_track> kTwoTracks = {
	{0, {{0, 0x90, 60, 100}, {48, 0x80, 60, 64}, {96, 0x90, 62, 100}, {144, 0x80, 62, 64}}},
	{1, {{24, 0x91, 72, 90}, {72, 0x81, 72, 64}, {120, 0x91, 74, 90}, {168, 0x81, 74, 64}}},
};

// pmidi sends notes with duration and waits for an echo to itself at the
// end of the song: every note-on and its note-off reach the device in the
// file's order and spacing, and pmidi ends with the song (-d 0: no extra
// delay), not before.
TEST_F(ProgramsTest, PmidiPlaysTwoTracksAndEndsWithTheSong)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);
	std::string file = save("two.mid", kTwoTracks);

	int64_t start = hrw_now_ms();
	hrw_proc *play = spawn({"/usr/bin/pmidi", "-p", std::to_string(dev) + ":0", "-d", "0", file});
	ASSERT_NE(play, nullptr);
	std::vector<heard> got = listen(m, 9, 3000);
	int status = hrw_proc_stop(play, 0, 10000);
	int64_t ended = hrw_now_ms();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << play->out << play->err;

	// pmidi gives its notes no off velocity.
	const std::vector<std::string> want = {"903c64", "91485a", "803c00", "814800",
	                                       "903e64", "914a5a", "803e00", "814a00"};
	ASSERT_EQ(hexes(got), want);
	// Message i is due 125 ms * i after the queue starts, which is after
	// pmidi started: none comes early, however late a busy machine makes
	// any of them.
	for (size_t i = 0; i < got.size(); i++)
		EXPECT_GE(got[i].ms - start, int64_t(125 * i)) << "message " << i << " came early";
	EXPECT_LT(got.back().ms - got.front().ms, 3000);
	EXPECT_GE(ended, got.back().ms) << "pmidi ended before its song";
	EXPECT_LT(got.front().ms - start, 3000);
}

// aplaymidi -p A,B plays each track on the port its port event names, and
// the devices receive exactly the file's messages: the queue's start and
// stop, addressed to the system timer, reach no device.
TEST_F(ProgramsTest, AplaymidiSendsEachTrackToItsOwnPort)
{
	hrw_fake_midi *a, *b;
	int ca, cb;
	ASSERT_TRUE(two_devices(&a, &ca, &b, &cb));
	std::string file = save("ports.mid", kTwoTracks);

	hrw_proc *play =
		spawn({"/usr/bin/aplaymidi", "-p", std::to_string(ca) + ":0," + std::to_string(cb) + ":0", file});
	ASSERT_NE(play, nullptr);
	EXPECT_EQ(WEXITSTATUS(hrw_proc_stop(play, 0, 10000)), 0) << play->err;
	EXPECT_EQ(hexes(listen(a, 10, 500)), (std::vector<std::string>{"903c64", "803c40", "903e64", "803e40"}));
	EXPECT_EQ(hexes(listen(b, 10, 500)), (std::vector<std::string>{"91485a", "814840", "914a5a", "814a40"}));
}

// aseqdump on 0:1 prints clients and ports as they come and go; aseqdump
// on another client's port prints none of that.
TEST_F(ProgramsTest, AseqdumpSeesAnnouncementsOnlyOnTheAnnouncePort)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *src = open_raw();
	ASSERT_NE(src, nullptr);
	int out = raw_port(src, "out", SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ);
	ASSERT_GE(out, 0);
	hrw_proc *all = start_aseqdump("0:1");
	hrw_proc *one = start_aseqdump(std::to_string(src->number) + ":" + std::to_string(out));
	ASSERT_TRUE(all && one);

	hrw_raw_client *c = open_raw();
	ASSERT_NE(c, nullptr);
	const int n = c->number;
	ASSERT_GE(raw_port(c, "p", SNDRV_SEQ_PORT_CAP_WRITE), 0);
	ASSERT_TRUE(close_raw_and_wait(c, src));
	const std::string id = std::to_string(n);
	const std::vector<std::string> want = {"0:1 Client start client " + id, "0:1 Port start " + id + ":0",
	                                       "0:1 Port exit " + id + ":0", "0:1 Client exit client " + id};
	// The lines about that client (the others are about the second
	// aseqdump and its connection).
	std::vector<std::string> about;
	hrw_wait_until([&] {
		hrw_proc_wait_for(all, "\n\x01", 50);  // takes in what it printed meanwhile
		about.clear();
		for (const std::string &l : dump_lines(all))
			if (l.size() >= id.size() + 2 &&
			    (l.compare(l.size() - id.size() - 1, std::string::npos, " " + id) == 0 ||
			     l.find(" " + id + ":") != std::string::npos))
				about.push_back(l);
		return about.size() >= want.size();
	});
	EXPECT_EQ(about, want) << all->out;
	hrw_proc_wait_for(one, "\n\x01", 300);
	EXPECT_TRUE(dump_lines(one).empty()) << one->out;
}

// Buffers too short for an event fail with EINVAL rather than read or
// write nothing; a reader whose input overflowed gets ENOSPC once, then
// the events that did fit.
TEST_F(ProgramsTest, ShortBuffersFailAndAnOverflowIsReportedOnce)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *tx = open_raw();
	hrw_raw_client *rx = open_raw();
	ASSERT_TRUE(tx && rx);
	ASSERT_EQ(raw_port(tx, "out", SNDRV_SEQ_PORT_CAP_READ), 0);
	ASSERT_EQ(raw_port(rx, "in", SNDRV_SEQ_PORT_CAP_WRITE), 0);

	snd_seq_event ev = hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_NOTEON, 0);
	ev.dest = {(unsigned char)rx->number, 0};
	ev.data.note.velocity = 100;
	errno = 0;
	EXPECT_EQ(write(tx->fd, &ev, 27), -1);
	EXPECT_EQ(errno, EINVAL);
	ASSERT_TRUE(raw_send(tx, ev));
	uint8_t buf[56 * 4];
	ASSERT_TRUE(hrw_wait_until([&] {
		pollfd pfd = {rx->fd, POLLIN, 0};
		return poll(&pfd, 1, 0) == 1;
	}));
	errno = 0;
	EXPECT_EQ(read(rx->fd, buf, 27), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(read(rx->fd, buf, 28), 28) << "the event stayed for a buffer that holds it";

	// 1024 events fill the input; the 1030 written lose 6.
	std::vector<snd_seq_event> burst(1030, ev);
	ASSERT_EQ(write(tx->fd, burst.data(), burst.size() * sizeof ev), ssize_t(burst.size() * sizeof ev));
	errno = 0;
	EXPECT_EQ(read(rx->fd, buf, sizeof buf), -1);
	EXPECT_EQ(errno, ENOSPC);
	size_t got = 0;
	for (ssize_t n; (n = read(rx->fd, buf, sizeof buf)) > 0;)
		got += size_t(n) / sizeof ev;
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(got, 1024u);
}

// JACK's name of the a2jmidid port for client `dev` in direction `kind`
// ("capture" or "playback"), once jack_lsp lists it; "" when it does not.
std::string
a2j_port(int dev, const std::string &kind, int timeout_ms)
{
	std::string found;
	const std::string client = "[" + std::to_string(dev) + "] (" + kind + ")";
	hrw_wait_until(
		[&] {
			hrw_run_result r = hrw_run({"/usr/bin/jack_lsp"});
			std::istringstream in(r.out);
			for (std::string l; std::getline(in, l);)
				if (l.rfind("a2j:", 0) == 0 && l.find(client) != std::string::npos)
					found = l;
			return !found.empty();
		},
		timeout_ms, 100);
	return found;
}

// a2jmidid -e started beside a dummy jackd while a device is present makes
// JACK ports for it (it looks for ports once it hears of its own
// subscription to 0:1), and notes cross both ways: the device's note-on
// reaches a JACK MIDI monitor, and a JACK sequencer's notes reach the
// device.
TEST_F(ProgramsTest, A2jmididBridgesADevicePresentAtStart)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);
	// The JACK programs run in this namespace under a server name of the
	// test's own, and keep their files in the scratch directory.
	const std::string server = "hrw-" + std::to_string(getpid());
	setenv("HOME", scratch_dir().c_str(), 1);
	setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
	setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
	// Synchronous, with a long client time-out: each cycle waits for
	// every client.  In the default mode a cycle goes on without a client
	// that a busy machine runs late, and that client never sees the MIDI
	// of the cycles it missed.
	hrw_proc *jackd = spawn({"/usr/bin/jackd", "-n", server, "-r", "-S", "-t", "30000", "-d", "dummy"});
	ASSERT_NE(jackd, nullptr);
	hrw_run_result up = hrw_run({"/usr/bin/jack_wait", "-w", "-t", "10"});
	ASSERT_EQ(WEXITSTATUS(up.status), 0) << up.out << up.err << jackd->err;
	hrw_proc *bridge = spawn({"/usr/bin/a2jmidid", "-j", server, "-e"});
	ASSERT_NE(bridge, nullptr);
	// What the JACK programs said and JACK's connections, for a failure.
	auto said = [&] {
		std::string s;
		for (const auto &p : procs) {
			hrw_proc_wait_for(p.get(), "\n\x01", 0);
			hrw_proc_wait_for(p.get(), "\n\x01", 0, true);
			s += "\n" + p->out + p->err;
		}
		return s + "\n" + hrw_run({"/usr/bin/jack_lsp", "-c"}).out;
	};

	std::string capture = a2j_port(dev, "capture", 10000);
	std::string playback = a2j_port(dev, "playback", 10000);
	ASSERT_FALSE(capture.empty()) << "no JACK port for the device" << said();
	ASSERT_FALSE(playback.empty()) << said();
	// The JACK port shows before a2jmidid has subscribed to the device: a
	// note played in between would reach nobody.
	hrw_raw_client *watch = open_raw();
	ASSERT_NE(watch, nullptr);
	ASSERT_TRUE(wait_readers(watch, dev, 1)) << "a2jmidid did not subscribe" << said();

	// Device to JACK.
	hrw_proc *monitor = spawn({"/usr/bin/stdbuf", "-oL", "/usr/bin/jack_midi_dump", "hrw-monitor"});
	ASSERT_NE(monitor, nullptr);
	ASSERT_TRUE(hrw_wait_until(
		[&] {
			return WEXITSTATUS(hrw_run({"/usr/bin/jack_connect", capture, "hrw-monitor:input"}).status) ==
		               0;
		},
		10000, 100))
		<< said();
	ASSERT_TRUE(hrw_fake_midi_write(m, {0x90, 0x40, 0x70}));
	EXPECT_TRUE(hrw_proc_wait_for(monitor, "90 40 70", 30000)) << said();

	// JACK to device: a one-note loop of half a second.
	hrw_proc *seq = spawn({"/usr/bin/jack_midiseq", "hrw-seq", "24000", "0", "62", "8000"});
	ASSERT_NE(seq, nullptr);
	ASSERT_TRUE(hrw_wait_until(
		[&] { return WEXITSTATUS(hrw_run({"/usr/bin/jack_connect", "hrw-seq:out", playback}).status) == 0; },
		10000, 100))
		<< said();
	// The loop may be joined halfway, at its note-off.
	std::vector<std::string> got = hexes(listen(m, 3, 10000));
	ASSERT_EQ(got.size(), 3u) << said();
	size_t on = got[0].rfind("903e", 0) == 0 ? 0 : 1;
	EXPECT_EQ(got[on].substr(0, 4), "903e") << got[0] << " " << got[1] << " " << got[2] << said();
	EXPECT_EQ(got[on + 1].substr(0, 4), "803e") << got[0] << " " << got[1] << " " << got[2] << said();
	// The server ends first, while every client still answers: in
	// synchronous mode it would wait out its time-out for a client that
	// ended before it.
	hrw_proc_stop(jackd, SIGTERM);
}

}  // namespace
