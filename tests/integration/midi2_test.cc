// MIDI 2.0 through the real node: the UMP programs of Debian 13
// (aseqdump -u, aseqsend -u, aplaymidi2, arecordmidi2) against a fake
// device and against classic clients of this machine (a raw client with the
// Debian 12 header, Debian 12's aseqdump).
#include <arpa/inet.h>

#include <fstream>

#include "tests/integration/trixie_fixture.h"
#include "tests/support/midifile.h"

namespace {

using hrw_fixture_detail::blank_event;

constexpr unsigned kCapsOut = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;

std::string
addr(int client, int port)
{
	return std::to_string(client) + ":" + std::to_string(port);
}

// The words as hex bytes in wire order, as aseqsend -u takes them.
std::string
hex_words(const std::vector<uint32_t> &words)
{
	std::string s;
	char b[4];
	for (uint32_t w : words)
		for (int shift = 24; shift >= 0; shift -= 8) {
			snprintf(b, sizeof b, "%02x", (w >> shift) & 0xff);
			s += (s.empty() ? "" : " ") + std::string(b);
		}
	return s;
}

// A MIDI 2.0 clip file: the header, then the packets' words big-endian.
void
write_clip(const std::string &path, const std::vector<uint32_t> &words)
{
	std::ofstream out(path, std::ios::binary);
	out.write("SMF2CLIP", 8);
	for (uint32_t w : words) {
		uint32_t be = htonl(w);
		out.write(reinterpret_cast<const char *>(&be), 4);
	}
}

class Midi2Test : public HrwTrixieTest {
protected:
	// The aseqdump lines from `first` on whose text does not start with
	// one of the announcements.
	static std::vector<std::string>
	event_lines(const std::vector<std::string> &lines)
	{
		std::vector<std::string> out;
		for (const std::string &l : lines)
			if (l.find(" Port ") == std::string::npos && l.find(" Client ") == std::string::npos)
				out.push_back(l);
		return out;
	}

	std::vector<std::string>
	wait_events(hrw_proc *p, size_t n)
	{
		std::vector<std::string> lines;
		hrw_wait_until([&] {
			hrw_proc_wait_for(p, "\n\x01", 50);
			lines = event_lines(dump_lines(p));
			return lines.size() >= n;
		});
		return lines;
	}

	hrw_fake_midi *
	device_in_root(int *dev)
	{
		hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, dev);
		if (m == nullptr || !enter_root())
			return nullptr;
		return m;
	}
};

// A device's MIDI 1.0 bytes reach a MIDI 2.0 reader as up-scaled UMP, and
// a MIDI 2.0 sender's packets reach the device as MIDI 1.0 bytes.
TEST_F(Midi2Test, UmpProgramsAndADevice)
{
	int dev = -1;
	hrw_fake_midi *m = device_in_root(&dev);
	ASSERT_NE(m, nullptr);

	hrw_proc *dump = trixie_aseqdump({"-u", "2", "-p", addr(dev, 0)});
	ASSERT_NE(dump, nullptr);
	ASSERT_TRUE(hrw_fake_midi_write(
		m, {0x90, 60, 100, 0xb1, 7, 127, 0xe0, 0, 0x40, 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7}));
	const std::string src = addr(dev, 0) + " Group 0, ";
	// The device's SysEx comes as one event, so as one packet.
	EXPECT_EQ(wait_events(dump, 4), (std::vector<std::string>{
						src + "Note on 0, note 60, velocity 0xc924, attr type = 0, data = 0x0",
						src + "Control change 1, controller 7, value 0xffffffff",
						src + "Pitchbend 0, value 0x80000000",
						src + "SysEx Single length 4 7e:7f:06:01",
					}))
		<< dump->out << dump->err;

	hrw_run_result r =
		trixie_run({"/usr/bin/aseqsend", "-u", "2", "-p", addr(dev, 0),
	                    hex_words({0x40903c00, 0xffff0000, 0x40e20000, 0x00000000, 0x30047e7f, 0x06010000})});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(hrw_fake_midi_read(m, 12, 5000),
	          (std::vector<uint8_t>{0x90, 60, 127, 0xe2, 0, 0, 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7}));
}

// Notes, controllers, pitch bend and SysEx both ways between clients of
// this machine's classic interface and MIDI 2.0 clients of Debian 13.
TEST_F(Midi2Test, ClassicAndUmpClientsExchangeEvents)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *c = open_raw();
	ASSERT_NE(c, nullptr);
	int out = raw_port(c, "out", kCapsOut);
	ASSERT_GE(out, 0);
	hrw_proc *classic_dump = start_aseqdump("");
	ASSERT_NE(classic_dump, nullptr);
	ASSERT_TRUE(enter_root());
	hrw_proc *ump_dump = trixie_aseqdump({"-u", "2", "-p", addr(c->number, out)});
	ASSERT_NE(ump_dump, nullptr);
	hrw_proc *legacy_dump = trixie_aseqdump({"-u", "0"});
	ASSERT_NE(legacy_dump, nullptr);

	// Classic to MIDI 2.0.
	snd_seq_event on = blank_event(SNDRV_SEQ_EVENT_NOTEON, out);
	on.data.note.channel = 2;
	on.data.note.note = 64;
	on.data.note.velocity = 127;
	snd_seq_event cc = blank_event(SNDRV_SEQ_EVENT_CONTROLLER, out);
	cc.data.control.param = 74;
	cc.data.control.value = 64;
	snd_seq_event bend = blank_event(SNDRV_SEQ_EVENT_PITCHBEND, out);
	bend.data.control.value = -8192;
	snd_seq_event sx = blank_event(SNDRV_SEQ_EVENT_SYSEX, out);
	sx.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	sx.data.ext.len = 6;
	ASSERT_TRUE(raw_send(c, on) && raw_send(c, cc) && raw_send(c, bend));
	ASSERT_TRUE(raw_send(c, sx, {0xf0, 0x7d, 0x01, 0x02, 0x03, 0xf7}));
	const std::string src = addr(c->number, out) + " Group 0, ";
	EXPECT_EQ(wait_events(ump_dump, 4),
	          (std::vector<std::string>{
			  src + "Note on 2, note 64, velocity 0xffff, attr type = 0, data = 0x0",
			  src + "Control change 0, controller 74, value 0x80000000",
			  src + "Pitchbend 0, value 0x0",
			  src + "SysEx Single length 4 7d:01:02:03",
		  }))
		<< ump_dump->out << ump_dump->err;

	// MIDI 2.0 to classic: Debian 12's aseqdump and Debian 13's in legacy
	// mode see the same down-scaled events.
	const std::vector<uint32_t> words = {0x40953c00, 0x80000000, 0x40b50700, 0xffffffff,
	                                     0x40e50000, 0xffffffff, 0x30037d0a, 0x0b000000};
	for (hrw_proc *dump : {classic_dump, legacy_dump}) {
		int client = -1, port = -1;
		ASSERT_EQ(sscanf(dump->out.c_str(), "Waiting for data at port %d:%d", &client, &port), 2) << dump->out;
		hrw_run_result r =
			trixie_run({"/usr/bin/aseqsend", "-u", "2", "-p", addr(client, port), hex_words(words)});
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		std::vector<std::string> got = wait_events(dump, 4);
		ASSERT_EQ(got.size(), 4u) << dump->out;
		EXPECT_NE(got[0].find("Note on 5, note 60, velocity 64"), std::string::npos) << got[0];
		EXPECT_NE(got[1].find("Control change 5, controller 7, value 127"), std::string::npos) << got[1];
		EXPECT_NE(got[2].find("Pitch bend 5, value 8191"), std::string::npos) << got[2];
		EXPECT_NE(got[3].find("System exclusive F0 7D 0A 0B F7"), std::string::npos) << got[3];
	}
}

// arecordmidi2 keeps what the device plays with its time; aplaymidi2 plays
// a clip file to the device in order and on time.
TEST_F(Midi2Test, ClipFilesRecordedAndPlayed)
{
	int dev = -1;
	hrw_fake_midi *m = device_in_root(&dev);
	ASSERT_NE(m, nullptr);

	hrw_raw_client *watch = open_raw();
	ASSERT_NE(watch, nullptr);
	hrw_proc *rec = trixie({"/usr/bin/arecordmidi2", "-p", addr(dev, 0), "/tmp/rec.midi2"});
	ASSERT_NE(rec, nullptr);
	// The watcher reads the device too: arecordmidi2's stamp of a message
	// lies between its write and its arrival at the watcher, which bounds
	// the recorded gap however busy the machine is.
	int port = raw_port(watch, "watch", SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE);
	ASSERT_GE(port, 0);
	ASSERT_TRUE(raw_subscribe(watch, {uint8_t(dev), 0}, {uint8_t(watch->number), uint8_t(port)}));
	// The client shows before it has subscribed: a note played in between
	// would reach nobody.
	ASSERT_TRUE(wait_readers(watch, dev, 2)) << "arecordmidi2 did not subscribe: " << rec->err;
	auto send_seen = [&](std::vector<uint8_t> msg, int type, int64_t *written, int64_t *seen) {
		*written = hrw_now_ms();
		ASSERT_TRUE(hrw_fake_midi_write(m, msg));
		ASSERT_TRUE(hrw_wait_until(
			[&] {
				for (const snd_seq_event &ev : raw_read(watch, 1, 100))
					if (ev.type == type)
						return true;
				return false;
			},
			10000, 0))
			<< "the watcher never saw event type " << type;
		*seen = hrw_now_ms();
	};
	int64_t on_written = 0, on_seen = 0, off_written = 0, off_seen = 0;
	send_seen({0x90, 60, 100}, SNDRV_SEQ_EVENT_NOTEON, &on_written, &on_seen);
	hrw_wait_until([&] { return hrw_now_ms() - on_written >= 500; });
	send_seen({0x80, 60, 64}, SNDRV_SEQ_EVENT_NOTEOFF, &off_written, &off_seen);
	hrw_proc_stop(rec, SIGINT);
	std::vector<uint8_t> clip = read_file(in_root("/tmp/rec.midi2"));
	ASSERT_GE(clip.size(), 8u);
	EXPECT_EQ(std::string(clip.begin(), clip.begin() + 8), "SMF2CLIP");
	std::vector<uint32_t> words;
	for (size_t i = 8; i + 4 <= clip.size(); i += 4)
		words.push_back(uint32_t(clip[i]) << 24 | uint32_t(clip[i + 1]) << 16 | uint32_t(clip[i + 2]) << 8 |
		                clip[i + 3]);
	uint32_t tpq = 0, ticks_between = 0;
	int on = -1, off = -1;
	for (size_t i = 0; i < words.size(); i++) {
		if ((words[i] >> 16) == 0x0030)
			tpq = words[i] & 0xffff;
		if ((words[i] & 0xfffff000) == 0x20903000 || (words[i] & 0xffff0000) == 0x40900000)
			on = static_cast<int>(i);
		if (((words[i] & 0xfffff000) == 0x20803000 || (words[i] & 0xffff0000) == 0x40800000) && on >= 0) {
			off = static_cast<int>(i);
			if (i > 0 && (words[i - 1] >> 20) == 0x004)
				ticks_between = words[i - 1] & 0xfffff;
		}
	}
	ASSERT_GE(on, 0) << "no note-on recorded";
	ASSERT_GT(off, on) << "no note-off after it";
	ASSERT_GT(tpq, 0u);
	// 120 beats a minute: 500 ms are tpq ticks.  A tick either way for the
	// rounding of the stamps and of the milliseconds.
	int64_t ms_between = int64_t(ticks_between) * 500 / tpq;
	EXPECT_GE(ms_between, off_written - on_seen - 1 - 500 / int64_t(tpq)) << "tpq " << tpq;
	EXPECT_LE(ms_between, off_seen - on_written + 1 + 500 / int64_t(tpq)) << "tpq " << tpq;

	// Two notes of half a beat each at 120 beats a minute (480 per quarter).
	write_clip(in_root("/tmp/play.midi2"), {
						       0x003001e0,  // 480 ticks per quarter
						       0x00400000, 0xf0200000, 0,          0, 0,  // start of clip
						       0x00400000, 0x40903c00, 0xc9240000,        // note-on 60
						       0x004000f0, 0x40803c00, 0x80000000,  // 240 ticks, note-off 60
						       0x00400000, 0x40903e00, 0xffff0000,  // note-on 62
						       0x004000f0, 0x40803e00, 0x80000000,  // 240 ticks, note-off 62
						       0x00400000, 0xf0210000, 0,          0, 0,  // end of clip
					       });
	int64_t started = hrw_now_ms();
	hrw_proc *play = trixie({"/usr/bin/aplaymidi2", "-p", addr(dev, 0), "/tmp/play.midi2"});
	ASSERT_NE(play, nullptr);
	std::vector<uint8_t> got;
	std::vector<int64_t> at;
	while (got.size() < 12) {
		std::vector<uint8_t> b = hrw_fake_midi_read(m, 3, 5000);
		if (b.empty())
			break;
		got.insert(got.end(), b.begin(), b.end());
		at.push_back(hrw_now_ms());
	}
	EXPECT_EQ(got, (std::vector<uint8_t>{0x90, 60, 100, 0x80, 60, 64, 0x90, 62, 127, 0x80, 62, 64}));
	ASSERT_EQ(at.size(), 4u);
	// Due 0, 250, 250 and 500 ms after the queue starts, which is after
	// aplaymidi2 started: none comes early, however late a busy machine
	// makes any of them.
	const int64_t due[] = {0, 250, 250, 500};
	for (size_t i = 0; i < at.size(); i++)
		EXPECT_GE(at[i] - started, due[i]) << "message " << i << " came early";
	EXPECT_LT(at[3] - at[0], 3000);
	EXPECT_TRUE(hrw_wait_until([&] {
		hrw_proc_wait_for(play, "\n\x01", 50);
		return hrw_proc_ended(play);
	})) << "aplaymidi2 ends with the clip: "
	    << play->err;
}

// Debian 13's aplaymidi declares protocol 1.0.4 in its classic mode too: its
// queue tempo (no tempo base given) keeps counting in microseconds.  With
// -u 1 it plays the same file as MIDI 1.0 packets.
TEST_F(Midi2Test, Debian13AplaymidiClassicAndUmp)
{
	int dev = -1;
	hrw_fake_midi *m = device_in_root(&dev);
	ASSERT_NE(m, nullptr);
	std::vector<hrw_smf_event> notes;
	for (uint8_t i = 0; i < 4; i++) {
		notes.push_back({i * 96u, 0x90, uint8_t(60 + i), 100});
		notes.push_back({i * 96u + 48, 0x80, uint8_t(60 + i), 64});
	}
	ASSERT_TRUE(hrw_smf_write_file(in_root("/tmp/four.mid"), notes, 96, 500000));  // a note every 500 ms

	for (const char *mode : {"0", "1"}) {
		SCOPED_TRACE(std::string("aplaymidi -u ") + mode);
		hrw_proc *play = trixie({"/usr/bin/aplaymidi", "-u", mode, "-p", addr(dev, 0), "/tmp/four.mid"});
		ASSERT_NE(play, nullptr);
		std::vector<uint8_t> got;
		std::vector<int64_t> at;
		while (got.size() < 24) {
			std::vector<uint8_t> b = hrw_fake_midi_read(m, 3, 5000);
			if (b.size() < 3)
				break;
			got.insert(got.end(), b.begin(), b.end());
			at.push_back(hrw_now_ms());
		}
		ASSERT_EQ(at.size(), 8u) << play->err;
		for (uint8_t i = 0; i < 4; i++) {
			EXPECT_EQ(got[6 * i], 0x90);
			EXPECT_EQ(got[6 * i + 1], 60 + i);
			EXPECT_EQ(got[6 * i + 3], 0x80);
		}
		const int64_t spread = at[6] - at[0];  // 1.5 s, in a wide window
		EXPECT_GT(spread, 1000);
		EXPECT_LT(spread, 5000);
		EXPECT_EQ(WEXITSTATUS(hrw_proc_stop(play, 0, 10000)), 0) << play->err;
	}
}

}  // namespace
