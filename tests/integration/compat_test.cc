// The programs our users run on Debian 12, through the real node, each
// driven as its users drive it: synthesizers that turn notes into sound
// (fluidsynth, timidity), the network bridge aseqnet, and the libraries
// mido (on rtmidi) and PortMidi with small clients of ours.  A fake device
// (a pty) is the far end wherever bytes on the wire can be checked; the
// synthesizers are checked by the sound they write to a file.
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "tests/integration/device_fixture.h"
#include "tests/support/midifile.h"

namespace {

// The smallest General MIDI soundfont Debian has (timgm6mb-soundfont), for
// both synthesizers.  timidity takes it from a config of the test's own
// whatever /etc/timidity/timidity.cfg sources (the package's own config
// names each instrument apart, which its server mode loads far too slowly).
constexpr const char *kSoundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

std::string
addr(int client, int port)
{
	return std::to_string(client) + ":" + std::to_string(port);
}

std::string
file_bytes(const std::string &path, size_t from = 0)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return "";
	in.seekg(std::streamoff(from));
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

off_t
file_size(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Peak magnitude of the raw 32-bit float samples in bytes [from, to).
float
float_peak(const std::string &path, size_t from, size_t to = std::string::npos)
{
	from &= ~size_t(3);
	std::string b = file_bytes(path, from).substr(0, to == std::string::npos ? to : to - from);
	float peak = 0;
	for (size_t at = 0; at + 4 <= b.size(); at += 4) {
		float v;
		memcpy(&v, b.data() + at, 4);
		peak = std::max(peak, std::fabs(v));
	}
	return peak;
}

// Peak magnitude of the 16-bit samples of a WAV file's data chunk from
// byte `from` of the file on (what is there so far; a file still being
// written has no final sizes yet).
int
wav_peak(const std::string &path, size_t from = 0)
{
	std::string b = file_bytes(path);
	size_t at = b.find("data");
	if (at == std::string::npos)
		return -1;
	at += 8;
	if (from > at)
		at += (from - at + 1) & ~size_t(1);
	int peak = 0;
	for (; at + 2 <= b.size(); at += 2) {
		int16_t v;
		memcpy(&v, b.data() + at, 2);
		peak = std::max(peak, std::abs(int(v)));
	}
	return peak;
}

// The "msg ..." lines a client of ours printed, without the prefix.
std::vector<std::string>
msg_lines(const std::string &out)
{
	std::vector<std::string> got;
	std::istringstream in(out);
	for (std::string l; std::getline(in, l);)
		if (l.rfind("msg ", 0) == 0)
			got.push_back(l.substr(4));
	return got;
}

// "90 3C 64", or "90,3C,64" as our clients take a message.
std::string
hex_bytes(const std::vector<uint8_t> &bytes, char sep = ' ')
{
	std::string s;
	char b[4];
	for (uint8_t v : bytes) {
		snprintf(b, sizeof b, "%02X", v);
		if (!s.empty())
			s += sep;
		s += b;
	}
	return s;
}

using midi_msg = std::vector<uint8_t>;  // one MIDI message

std::vector<uint8_t>
joined(const std::vector<midi_msg> &cases)
{
	std::vector<uint8_t> all;
	for (const midi_msg &c : cases)
		all.insert(all.end(), c.begin(), c.end());
	return all;
}

// F0 7D, `n` data bytes counting up from 0 (mod 128), F7.
midi_msg
long_sysex(size_t n)
{
	midi_msg m = {0xF0, 0x7D};
	for (size_t i = 0; i < n; i++)
		m.push_back(uint8_t(i & 0x7F));
	m.push_back(0xF7);
	return m;
}

const std::vector<midi_msg> kNotes = {
	{0x90, 0x3C, 0x64},
	{0x80, 0x3C, 0x40},
	{0xB3, 0x07, 0x7F},
};
// Two-byte and system messages, each as a library hands it over whole.
// clang-format off
const std::vector<midi_msg> kOthers = {
	{0xC5, 0x10}, {0xD0, 0x05}, {0xA0, 0x03, 0x04}, {0xE0, 0x00, 0x00},
	{0xF8}, {0xF2, 0x2C, 0x02}, {0xF1, 0x35}, {0xF3, 0x05}, {0xF6},
};
// clang-format on
const std::vector<midi_msg> kSysex = {
	{0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7},
	// Longer than the eight bytes an event holds inline.
	{0xF0, 0x7D, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0xF7},
	long_sysex(600),
};

// Notes, the others and SysEx, in that order.
std::vector<midi_msg>
every_kind()
{
	std::vector<midi_msg> all = kNotes;
	all.insert(all.end(), kOthers.begin(), kOthers.end());
	all.insert(all.end(), kSysex.begin(), kSysex.end());
	return all;
}

class CompatTest : public HrwDeviceTest {
protected:
	// Whether client `owner` has a queue that runs.
	static bool
	queue_of_running(hrw_raw_client *via, int owner)
	{
		for (int q = 0; q < 32; q++) {
			snd_seq_queue_info qi;
			memset(&qi, 0, sizeof qi);
			qi.queue = q;
			if (ioctl(via->fd, SNDRV_SEQ_IOCTL_GET_QUEUE_INFO, &qi) != 0 || qi.owner != owner)
				continue;
			snd_seq_queue_status st;
			memset(&st, 0, sizeof st);
			st.queue = q;
			if (ioctl(via->fd, SNDRV_SEQ_IOCTL_GET_QUEUE_STATUS, &st) == 0 && st.running != 0)
				return true;
		}
		return false;
	}

	void
	TearDown() override
	{
		HrwDeviceTest::TearDown();
		if (shell_fd >= 0)
			close(shell_fd);
	}

	// A format-0 file of one note: on at tick 0, off a quarter later.
	std::string
	note_file(uint8_t key)
	{
		std::string path = scratch_dir() + "/note.mid";
		EXPECT_TRUE(hrw_smf_write_file(path, {{0, 0x90, key, 100}, {96, 0x80, key, 64}}, 96, 500000));
		return path;
	}

	// The number of the first client whose name starts with `prefix`,
	// waiting for it; -1 when none came.
	int
	wait_client_prefix(const std::string &prefix, int timeout_ms = 10000)
	{
		int n = -1;
		hrw_wait_until(
			[&] {
				for (const snd_seq_client_info &ci : clients())
					if (std::string(ci.name).rfind(prefix, 0) == 0)
						return (n = ci.client) >= 0;
				return false;
			},
			timeout_ms, 50);
		return n;
	}

	// Runs to the end and expects exit status 0.
	static hrw_run_result
	run_ok(const std::vector<std::string> &argv, int timeout_ms = 20000)
	{
		hrw_run_result r = hrw_run(argv, timeout_ms);
		EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
			<< argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << " (status " << r.status
			<< ")\nout: " << r.out << "\nerr: " << r.err;
		return r;
	}

	// fluidsynth with its MIDI input on the sequencer, writing raw float
	// samples in real time to `audio`.  Without a server or a shell it
	// would exit at once, so its shell reads a pipe the test holds open.
	hrw_proc *
	start_fluidsynth(const std::string &audio, const std::string &options = "")
	{
		std::string fifo = scratch_dir() + "/shell";
		if (mkfifo(fifo.c_str(), 0600) != 0) {
			ADD_FAILURE() << "mkfifo: " << strerror(errno);
			return nullptr;
		}
		// exec keeps the process (and its death signal): no shell is left.
		hrw_proc *p = spawn({"/bin/sh", "-c",
		                     "exec /usr/bin/fluidsynth -a file -m alsa_seq " + options +
		                             " -o audio.file.type=raw"
		                             " -o audio.file.format=float -o audio.file.name=" +
		                             audio + " " + kSoundfont + " <" + fifo});
		if (p == nullptr)
			return nullptr;
		hrw_wait_until(
			[&] {
				shell_fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
				return shell_fd >= 0 || errno != ENXIO || hrw_proc_ended(p);
			},
			5000);
		EXPECT_GE(shell_fd, 0) << "fluidsynth did not open its shell: " << strerror(errno);
		return p;
	}

	// The clients reading from `client`:`port`, in the order of QUERY_SUBS.
	static std::vector<int>
	subscribers(hrw_raw_client *c, int client, int port)
	{
		std::vector<int> got;
		snd_seq_query_subs q;
		memset(&q, 0, sizeof q);
		q.root = {(unsigned char)client, (unsigned char)port};
		q.type = SNDRV_SEQ_QUERY_SUBS_READ;
		for (q.index = 0; ioctl(c->fd, SNDRV_SEQ_IOCTL_QUERY_SUBS, &q) == 0; q.index++)
			got.push_back(q.addr.client);
		return got;
	}

	// A private network namespace with its loopback up, so that servers
	// of parallel tests never meet on a port.
	static bool
	private_loopback()
	{
		if (unshare(CLONE_NEWNET) != 0) {
			ADD_FAILURE() << "unshare(CLONE_NEWNET): " << strerror(errno);
			return false;
		}
		int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct ifreq ifr;
		memset(&ifr, 0, sizeof ifr);
		strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
		bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP) &&
		          ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
		EXPECT_TRUE(up) << "loopback up: " << strerror(errno);
		if (s >= 0)
			close(s);
		return up;
	}

	// The device reads the bytes of `cases` (that a client sent), in order.
	static void
	expect_on_wire(hrw_fake_midi *m, const std::vector<midi_msg> &cases)
	{
		std::vector<uint8_t> want = joined(cases);
		EXPECT_EQ(hex_bytes(hrw_fake_midi_read(m, want.size(), 5000)), hex_bytes(want));
	}

	// Once the receiving client `in` says it is ready, the device plays the
	// bytes of `cases`; the client must show each message whole, in order.
	static void
	expect_received(hrw_proc *in, hrw_fake_midi *m, const std::vector<midi_msg> &cases)
	{
		ASSERT_TRUE(hrw_proc_wait_for(in, "ready\n", 10000)) << in->out << in->err;
		ASSERT_TRUE(hrw_fake_midi_write(m, joined(cases)));
		std::vector<std::string> want;
		for (const midi_msg &c : cases)
			want.push_back(hex_bytes(c));
		hrw_wait_until(
			[&] {
				hrw_proc_wait_for(in, "\n\x01", 50);  // takes in what came meanwhile
				return msg_lines(in->out).size() >= want.size() || hrw_proc_ended(in);
			},
			10000);
		EXPECT_EQ(msg_lines(in->out), want) << in->err;
	}

	// The arguments of a client's send command for `cases`.
	static std::vector<std::string>
	send_args(const std::string &port, const std::vector<midi_msg> &cases)
	{
		std::vector<std::string> argv = {"send", port};
		for (const midi_msg &c : cases)
			argv.push_back(hex_bytes(c, ','));
		return argv;
	}

	int shell_fd = -1;  // write side of fluidsynth's shell
};

// ---- fluidsynth ---------------------------------------------------------

// aplaymidi plays a note through a queue to fluidsynth's port: the samples
// written after it are sound, those before it silence.
TEST_F(CompatTest, FluidsynthSoundsANoteFromAplaymidi)
{
	ASSERT_TRUE(start_daemon({}));
	std::string audio = scratch_dir() + "/fluid.raw";
	hrw_proc *fl = start_fluidsynth(audio);
	ASSERT_NE(fl, nullptr);
	int synth = wait_client_prefix("FLUID Synth");
	ASSERT_GT(synth, 0) << fl->out << fl->err;
	// The audio runs in real time; wait until it does before the note.
	ASSERT_TRUE(hrw_wait_until([&] { return file_size(audio) > 8192; }, 10000)) << fl->err;

	off_t before = file_size(audio);
	run_ok({"/usr/bin/aplaymidi", "-p", addr(synth, 0), note_file(60)});
	EXPECT_TRUE(hrw_wait_until([&] { return float_peak(audio, size_t(before)) > 1e-3f; }, 10000, 50))
		<< "no sound after the note: peak " << float_peak(audio, size_t(before));
	EXPECT_LT(float_peak(audio, 0, size_t(before)), 1e-4f) << "sound before any note";
}

// A device connected to fluidsynth with aconnect: the bytes a keyboard
// sends become sound.
TEST_F(CompatTest, FluidsynthSoundsADeviceConnectedByAconnect)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);
	std::string audio = scratch_dir() + "/fluid.raw";
	hrw_proc *fl = start_fluidsynth(audio);
	ASSERT_NE(fl, nullptr);
	int synth = wait_client_prefix("FLUID Synth");
	ASSERT_GT(synth, 0) << fl->out << fl->err;
	run_ok({"/usr/bin/aconnect", addr(dev, 0), addr(synth, 0)});
	hrw_run_result list = run_ok({"/usr/bin/aconnect", "-l"});
	EXPECT_NE(list.out.find("Connecting To: " + addr(synth, 0)), std::string::npos) << list.out;
	ASSERT_TRUE(hrw_wait_until([&] { return file_size(audio) > 8192; }, 10000)) << fl->err;

	off_t before = file_size(audio);
	ASSERT_TRUE(hrw_fake_midi_write(m, {0x90, 0x3C, 0x7F}));
	EXPECT_TRUE(hrw_wait_until([&] { return float_peak(audio, size_t(before)) > 1e-3f; }, 10000, 50))
		<< "no sound after the note: peak " << float_peak(audio, size_t(before));
	ASSERT_TRUE(hrw_fake_midi_write(m, {0x80, 0x3C, 0x40}));
}

// fluidsynth's autoconnect connects the readable ports there are, and
// those of a device plugged in later, which it hears of through 0:1.
TEST_F(CompatTest, FluidsynthAutoconnectsADevicePluggedLater)
{
	ASSERT_TRUE(start_daemon({"-F", "/dev/umidi"}));
	std::string audio = scratch_dir() + "/fluid.raw";
	hrw_proc *fl = start_fluidsynth(audio, "-o midi.autoconnect=1");
	ASSERT_NE(fl, nullptr);
	int synth = wait_client_prefix("FLUID Synth");
	ASSERT_GT(synth, 0) << fl->out << fl->err;
	hrw_raw_client *watch = open_raw();
	ASSERT_NE(watch, nullptr);
	ASSERT_TRUE(hrw_wait_until([&] { return subscribers(watch, 0, 1) == std::vector<int>{synth}; }, 10000))
		<< "fluidsynth did not subscribe to 0:1";

	hrw_fake_midi *m = plug("/dev/umidi0.0");
	ASSERT_NE(m, nullptr);
	int dev = wait_client("umidi0.0", 5000, watch);
	ASSERT_GT(dev, 0);
	EXPECT_TRUE(hrw_wait_until([&] { return subscribers(watch, dev, 0) == std::vector<int>{synth}; }, 10000))
		<< "fluidsynth did not connect the new device\n"
		<< fl->out << fl->err;
	ASSERT_TRUE(hrw_wait_until([&] { return file_size(audio) > 8192; }, 10000)) << fl->err;

	off_t before = file_size(audio);
	ASSERT_TRUE(hrw_fake_midi_write(m, {0x90, 0x3C, 0x7F}));
	EXPECT_TRUE(hrw_wait_until([&] { return float_peak(audio, size_t(before)) > 1e-3f; }, 10000, 50))
		<< "no sound after the note: peak " << float_peak(audio, size_t(before));
}

// ---- timidity -----------------------------------------------------------

// timidity's sequencer server shows its four ports and renders what
// aplaymidi plays to them into its WAV file.  It opens a session when a
// sender subscribes and ends it (stopping its queue) when the last one
// leaves, as the subscription notices to its port tell it, and then takes
// the next: here a device connected with aconnect.
TEST_F(CompatTest, TimidityRendersEachSessionToWav)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);
	std::string wav = scratch_dir() + "/timidity.wav";
	std::string config = scratch_dir() + "/timidity.cfg";
	std::ofstream(config) << "soundfont " << kSoundfont << "\n";
	hrw_proc *tim = spawn({"/usr/bin/timidity", "-c", config, "-iA", "-Ow", "-o", wav});
	ASSERT_NE(tim, nullptr);
	int synth = wait_client_prefix("TiMidity");
	ASSERT_GT(synth, 0) << tim->out << tim->err;
	hrw_raw_client *via = open_raw();
	ASSERT_NE(via, nullptr);
	// Its name comes first, then its four ports one by one, each set to
	// stamp what it receives with timidity's queue: the last one so set
	// ends its start-up.
	ASSERT_TRUE(hrw_wait_until([&] {
		snd_seq_port_info pi;
		return port_info(via, synth, 3, &pi) && (pi.flags & SNDRV_SEQ_PORT_FLG_TIMESTAMP) != 0;
	})) << "timidity did not set up its ports\nout: "
	    << tim->out << "\nerr: " << tim->err;
	// A session ends when timidity stops the queue it runs for it.  (Its
	// statistics are no sign: they go to a buffered standard output, and
	// with some soundfonts they never come.)
	auto session_ended = [&] { return hrw_wait_until([&] { return !queue_of_running(via, synth); }, 15000); };
	// What timidity said and who is connected to whom, for a failure.
	auto said = [&] {
		hrw_proc_wait_for(tim, "\n\x01", 0);
		hrw_proc_wait_for(tim, "\n\x01", 0, true);
		return "\nout: " + tim->out + "\nerr: " + tim->err + "\n" + hrw_run({"/usr/bin/aconnect", "-l"}).out;
	};

	hrw_run_result list = run_ok({"/usr/bin/aplaymidi", "-l"});
	for (int p = 0; p < 4; p++)
		EXPECT_NE(list.out.find(addr(synth, p) + " "), std::string::npos) << list.out;
	EXPECT_NE(list.out.find("TiMidity port 0"), std::string::npos) << list.out;

	run_ok({"/usr/bin/aplaymidi", "-p", addr(synth, 0), note_file(60)});
	ASSERT_TRUE(session_ended()) << "no end of session" << said();
	EXPECT_GT(wav_peak(wav), 500) << "a silent WAV";

	// timidity goes on writing the same file.  A session starts its queue
	// when the SUBSCRIBED announcement comes; a note delivered before that
	// is stamped with the stopped queue's old time and would sound that
	// much later, so the device plays once the queue runs again.
	off_t before = file_size(wav);
	run_ok({"/usr/bin/aconnect", addr(dev, 0), addr(synth, 1)});
	ASSERT_TRUE(hrw_wait_until([&] { return queue_of_running(via, synth); }))
		<< "timidity started no new session" << said();
	ASSERT_TRUE(hrw_fake_midi_write(m, {0x90, 0x40, 0x70}));
	ASSERT_TRUE(hrw_wait_until([&] { return wav_peak(wav, size_t(before)) > 500; }, 15000, 50))
		<< "the device's note made no sound" << said();
	ASSERT_TRUE(hrw_fake_midi_write(m, {0x80, 0x40, 0x40}));
	run_ok({"/usr/bin/aconnect", "-d", addr(dev, 0), addr(synth, 1)});
	EXPECT_TRUE(session_ended()) << "no end of the second session" << said();
}

// ---- aplaymidi ----------------------------------------------------------

// A song of 3000 notes a millisecond apart, and the bytes a device gets
// for it.  Each note has a new channel, so running status could not
// shorten it.
std::string
long_song(const std::string &dir, std::vector<uint8_t> *bytes)
{
	std::vector<hrw_smf_event> song;
	for (uint32_t i = 0; i < 3000; i++) {
		hrw_smf_event e = {i, uint8_t(0x90 | (i % 16)), uint8_t(i % 128), uint8_t(1 + i % 127)};
		song.push_back(e);
		bytes->insert(bytes->end(), {e.status, e.data1, e.data2});
	}
	std::string path = dir + "/long.mid";
	EXPECT_TRUE(hrw_smf_write_file(path, song, 96, 100000));  // 1.04 ms a tick
	return path;
}

// aplaymidi writes ahead until its pool of 1024 events is full and waits
// for room, again and again: every note reaches the device, in order.
TEST_F(CompatTest, AplaymidiPlaysMoreNotesThanItsPoolHolds)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);
	std::vector<uint8_t> want;
	std::string path = long_song(scratch_dir(), &want);

	hrw_proc *play = spawn({"/usr/bin/aplaymidi", "-d", "0", "-p", addr(dev, 0), path});
	ASSERT_NE(play, nullptr);
	std::vector<uint8_t> got = hrw_fake_midi_read(m, want.size(), 30000);
	EXPECT_EQ(got.size(), want.size());
	EXPECT_TRUE(got == want) << "first difference at byte "
				 << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
	EXPECT_EQ(hrw_proc_stop(play, 0, 10000), 0) << play->err;
}

// The device pulled out in the middle of a song: aplaymidi plays on to
// the end (to nobody) and ends well, and the device plugged in again
// takes a song as before.
TEST_F(CompatTest, AplaymidiPlaysOnWhenItsDeviceIsPulledOut)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-F", "/dev/umidi"}, &dev);
	ASSERT_NE(m, nullptr);
	std::vector<uint8_t> want;
	hrw_proc *play = spawn({"/usr/bin/aplaymidi", "-d", "0", "-p", addr(dev, 0), long_song(scratch_dir(), &want)});
	ASSERT_NE(play, nullptr);
	EXPECT_EQ(hrw_fake_midi_read(m, 300, 10000).size(), 300u);
	hrw_fake_midi_unplug(m);
	EXPECT_TRUE(wait_client_gone("umidi0.0"));
	EXPECT_EQ(hrw_proc_stop(play, 0, 20000), 0) << play->err;

	m = plug("/dev/umidi0.0");
	ASSERT_NE(m, nullptr);
	dev = wait_client("umidi0.0");
	ASSERT_GT(dev, 0);
	run_ok({"/usr/bin/aplaymidi", "-d", "0", "-p", addr(dev, 0), note_file(64)});
	EXPECT_EQ(hex_bytes(hrw_fake_midi_read(m, 6, 5000)), "90 40 64 80 40 40");
}

// ---- aseqnet ------------------------------------------------------------

// Two aseqnet processes over loopback, each tied to a device: what one
// device plays comes out of the other, both ways.
TEST_F(CompatTest, AseqnetCarriesNotesBetweenDevices)
{
	ASSERT_TRUE(private_loopback());
	hrw_fake_midi *a = plug("/dev/umidi0.0");
	hrw_fake_midi *b = plug("/dev/umidi1.0");
	ASSERT_TRUE(a != nullptr && b != nullptr);
	ASSERT_TRUE(start_daemon({"-d", "/dev/umidi0.0", "-d", "/dev/umidi1.0"}));
	int da = wait_client("umidi0.0"), db = wait_client("umidi1.0");
	ASSERT_TRUE(da > 0 && db > 0);

	// Each side reads and writes its own device; what one side reads goes
	// over the network and out of the other side's port.
	hrw_proc *server = spawn({"/usr/bin/aseqnet", "-v", "-p", "40002", "-s", addr(da, 0), "-d", addr(da, 0)});
	ASSERT_NE(server, nullptr);
	ASSERT_TRUE(hrw_proc_wait_for(server, "sequencer opened", 5000, true)) << server->out << server->err;
	hrw_proc *client = nullptr;
	// -v tells when each side is up; the server listens once its sequencer
	// client is, and a connect that came too early is tried again.
	ASSERT_TRUE(hrw_wait_until(
		[&] {
			if (client != nullptr && !hrw_proc_ended(client))
				return hrw_proc_wait_for(client, "ok.. connected", 200, true);
			client = spawn({"/usr/bin/aseqnet", "-v", "-p", "40002", "-s", addr(db, 0), "-d", addr(db, 0),
		                        "127.0.0.1"});
			return client != nullptr && hrw_proc_wait_for(client, "ok.. connected", 1000, true);
		},
		10000, 100))
		<< (client ? client->out + client->err : "");
	ASSERT_TRUE(hrw_proc_wait_for(server, "accepted", 5000, true)) << server->out << server->err;

	const std::vector<uint8_t> there =
		joined({{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0x40}, {0xB0, 0x07, 0x50}, long_sysex(300)});
	ASSERT_TRUE(hrw_fake_midi_write(a, there));
	EXPECT_EQ(hrw_fake_midi_read(b, there.size(), 5000), there);
	const std::vector<uint8_t> back = {0x91, 0x40, 0x20, 0x81, 0x40, 0x00, 0xE1, 0x00, 0x40};
	ASSERT_TRUE(hrw_fake_midi_write(b, back));
	EXPECT_EQ(hrw_fake_midi_read(a, back.size(), 5000), back);
	// Nothing else on either wire.
	EXPECT_TRUE(hrw_fake_midi_read(a, 1, 300).empty());
	EXPECT_TRUE(hrw_fake_midi_read(b, 1, 300).empty());
}

// ---- mido on rtmidi -----------------------------------------------------

class MidoTest : public CompatTest {
protected:
	hrw_run_result
	mido(const std::vector<std::string> &args)
	{
		std::vector<std::string> argv = {"/usr/bin/python3",
		                                 std::string(HRW_SOURCE_DIR) + "/tests/support/mido_client.py"};
		argv.insert(argv.end(), args.begin(), args.end());
		return run_ok(argv);
	}
};

TEST_F(MidoTest, ListsTheDevicePortBothWays)
{
	int dev = -1;
	ASSERT_NE(device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev), nullptr);
	hrw_run_result r = mido({"list"});
	EXPECT_NE(r.out.find("in umidi0.0"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("out umidi0.0"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(addr(dev, 0)), std::string::npos) << r.out;
}

// Messages of every kind sent by mido arrive at the device as the
// same bytes, in order.
TEST_F(MidoTest, SentMessagesReachTheDevice)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);
	std::vector<midi_msg> cases = every_kind();
	hrw_run_result r = mido(send_args("umidi0.0", cases));
	EXPECT_NE(r.out.find("sent " + std::to_string(cases.size())), std::string::npos) << r.out << r.err;
	expect_on_wire(m, cases);
}

// What the device plays, system messages and SysEx included, arrives at a
// mido input whole.
TEST_F(MidoTest, ReceivesWhatTheDevicePlays)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);
	std::vector<midi_msg> cases = every_kind();
	hrw_proc *in = spawn({"/usr/bin/python3", std::string(HRW_SOURCE_DIR) + "/tests/support/mido_client.py", "recv",
	                      "umidi0.0", std::to_string(cases.size()), "20"});
	ASSERT_NE(in, nullptr);
	expect_received(in, m, cases);
}

// Virtual ports, as most mido programs offer theirs: the device is
// connected to mido's input and mido's output to the device, and what the
// device plays comes back to it through mido unchanged.
TEST_F(MidoTest, VirtualPortsEchoTheDevice)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);
	std::vector<midi_msg> cases = every_kind();
	hrw_proc *echo = spawn({"/usr/bin/python3", std::string(HRW_SOURCE_DIR) + "/tests/support/mido_client.py",
	                        "echo", "thru", std::to_string(cases.size()), "20"});
	ASSERT_NE(echo, nullptr);
	ASSERT_TRUE(hrw_proc_wait_for(echo, "ready\n", 10000)) << echo->out << echo->err;
	run_ok({"/usr/bin/aconnect", addr(dev, 0), "RtMidiIn Client:0"});
	run_ok({"/usr/bin/aconnect", "RtMidiOut Client:0", addr(dev, 0)});
	expect_received(echo, m, cases);
	expect_on_wire(m, cases);
}

// ---- PortMidi -----------------------------------------------------------

class PortMidiTest : public CompatTest {
protected:
	void
	SetUp() override
	{
		CompatTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		ASSERT_STRNE(HRW_PMCLIENT, "") << "built without PortMidi (libportmidi-dev)";
	}

	// PortMidi names a device by its port; the name of `dev`:0.
	std::string
	port_name(int dev)
	{
		hrw_raw_client *c = open_raw();
		snd_seq_port_info pi;
		bool found = c != nullptr && port_info(c, dev, 0, &pi);
		EXPECT_TRUE(found) << "no port " << addr(dev, 0);
		return found ? pi.name : "(none)";
	}

	static std::vector<std::string>
	pm(const std::vector<std::string> &args)
	{
		std::vector<std::string> argv = {HRW_PMCLIENT};
		argv.insert(argv.end(), args.begin(), args.end());
		return argv;
	}
};

TEST_F(PortMidiTest, ListsTheDeviceAsInputAndOutput)
{
	int dev = -1;
	ASSERT_NE(device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev), nullptr);
	std::string name = port_name(dev);
	hrw_run_result r = run_ok(pm({"list"}));
	EXPECT_NE(r.out.find("in ALSA " + name + "\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("out ALSA " + name + "\n"), std::string::npos) << r.out;
}

// Scheduled output: with a latency PortMidi stamps each message and
// plays it through a queue of its own.
TEST_F(PortMidiTest, LatencySchedulesNotesOnItsQueue)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);
	std::vector<std::string> argv = send_args(port_name(dev), kNotes);
	argv.insert(argv.begin() + 1, {"-l", "50"});
	hrw_run_result r = run_ok(pm(argv));
	EXPECT_NE(r.out.find("sent " + std::to_string(kNotes.size())), std::string::npos) << r.out;
	expect_on_wire(m, kNotes);
}

// Messages of every kind go out to the device; notes played on it come in.
TEST_F(PortMidiTest, SendsAndReceivesNotes)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);
	std::string name = port_name(dev);
	std::vector<midi_msg> sent = every_kind();
	hrw_run_result r = run_ok(pm(send_args(name, sent)));
	EXPECT_NE(r.out.find("sent " + std::to_string(sent.size())), std::string::npos) << r.out;
	expect_on_wire(m, sent);

	hrw_proc *in = spawn(pm({"recv", name, std::to_string(kNotes.size()), "20000"}));
	ASSERT_NE(in, nullptr);
	expect_received(in, m, kNotes);
}

}  // namespace
