// The MIDI input parser as columns of bytes and the events they give.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/port.h"
#include "core/subscription.h"
#include "device/device.h"
#include "device/input.h"
#include "device/part.h"
#include "midi/parser.h"
#include "route/subscription.h"
#include "tests/support/seq_fixture.h"
#include "tests/support/sysex_bytes.h"
#include "tests/unit/midi_events.h"

namespace {

// The record's bytes; for a variable-length event those before the
// pointer, then the data it points at.
std::string
show(const snd_seq_event &ev)
{
	const uint8_t *b = reinterpret_cast<const uint8_t *>(&ev);
	const bool variable = hrw_is_variable(&ev);
	const size_t head = variable ? offsetof(snd_seq_event, data) + offsetof(snd_seq_ev_ext, ptr) : sizeof(ev);
	std::string s = "type " + std::to_string(ev.type) + " [";
	for (size_t i = 0; i < head; i++)
		s += (i ? " " : "") + std::to_string(b[i]);
	if (variable)
		for (uint8_t d : midi_data(ev))
			s += " d" + std::to_string(d);
	return s + "]";
}

std::vector<std::string>
parse(const std::vector<uint8_t> &bytes)
{
	hrw_midi_in st = {};
	std::vector<std::string> out;
	for (uint8_t b : bytes) {
		snd_seq_event ev[2];
		memset(ev, 0xAA, sizeof(ev));  // every byte must be written
		const int n = hrw_midi_parse_byte(&st, b, ev);
		for (int i = 0; i < n; i++)
			out.push_back(show(ev[i]));
	}
	return out;
}

std::vector<uint8_t>
part(const std::vector<uint8_t> &v, size_t from, size_t to)
{
	return std::vector<uint8_t>(v.begin() + long(from), v.begin() + long(to));
}

const std::vector<uint8_t> sx256 = hrw_test_sysex(256), sx257 = hrw_test_sysex(257), sx300 = hrw_test_sysex(300),
			   sx512 = hrw_test_sysex(512);

struct parse_case {
	const char *what;
	std::vector<uint8_t> bytes;
	std::vector<snd_seq_event> events;
};

// clang-format off
const parse_case cases[] = {
	// One of every kind of message.
	{"note-off", {0x83, 0x40, 0x7F}, {midi_note(SNDRV_SEQ_EVENT_NOTEOFF, 3, 64, 127)}},
	{"note-on", {0x92, 0x3C, 0x64}, {midi_note(SNDRV_SEQ_EVENT_NOTEON, 2, 60, 100)}},
	{"key pressure", {0xAF, 0x01, 0x02}, {midi_note(SNDRV_SEQ_EVENT_KEYPRESS, 15, 1, 2)}},
	{"controller", {0xB1, 0x07, 0x7F}, {midi_ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 1, 7, 127)}},
	{"program change", {0xC5, 0x10}, {midi_ctrl(SNDRV_SEQ_EVENT_PGMCHANGE, 5, 0, 16)}},
	{"channel pressure", {0xD9, 0x33}, {midi_ctrl(SNDRV_SEQ_EVENT_CHANPRESS, 9, 0, 0x33)}},
	{"pitch bend 0", {0xE0, 0x00, 0x40}, {midi_ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, 0)}},
	{"pitch bend max", {0xE4, 0x7F, 0x7F}, {midi_ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 4, 0, 8191)}},
	{"pitch bend min", {0xE0, 0x00, 0x00}, {midi_ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, -8192)}},
	{"quarter frame", {0xF1, 0x35}, {midi_ctrl(SNDRV_SEQ_EVENT_QFRAME, 0, 0, 0x35)}},
	{"song position", {0xF2, 0x2C, 0x02}, {midi_ctrl(SNDRV_SEQ_EVENT_SONGPOS, 0, 0, 300)}},
	{"song select", {0xF3, 0x05}, {midi_ctrl(SNDRV_SEQ_EVENT_SONGSEL, 0, 0, 5)}},
	{"tune request", {0xF6}, {midi_bare(SNDRV_SEQ_EVENT_TUNE_REQUEST)}},
	{"real time",
	 {0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF},
	 {midi_bare(SNDRV_SEQ_EVENT_CLOCK), midi_bare(SNDRV_SEQ_EVENT_TICK), midi_bare(SNDRV_SEQ_EVENT_START),
	  midi_bare(SNDRV_SEQ_EVENT_CONTINUE),
	  midi_bare(SNDRV_SEQ_EVENT_STOP), midi_bare(SNDRV_SEQ_EVENT_SENSING), midi_bare(SNDRV_SEQ_EVENT_RESET)}},

	// Running status holds for channel messages only.
	{"running note-on",
	 {0x90, 0x3C, 0x64, 0x3C, 0x00},
	 {midi_note(SNDRV_SEQ_EVENT_NOTEON, 0, 60, 100), midi_note(SNDRV_SEQ_EVENT_NOTEON, 0, 60, 0)}},
	{"running program change",
	 {0xC5, 0x10, 0x11},
	 {midi_ctrl(SNDRV_SEQ_EVENT_PGMCHANGE, 5, 0, 16), midi_ctrl(SNDRV_SEQ_EVENT_PGMCHANGE, 5, 0, 17)}},
	{"no running song position", {0xF2, 0x2C, 0x02, 0x01, 0x01}, {midi_ctrl(SNDRV_SEQ_EVENT_SONGPOS, 0, 0, 300)}},
	{"no running song select", {0xF3, 0x05, 0x06}, {midi_ctrl(SNDRV_SEQ_EVENT_SONGSEL, 0, 0, 5)}},
	{"no running quarter frame", {0xF1, 0x35, 0x36}, {midi_ctrl(SNDRV_SEQ_EVENT_QFRAME, 0, 0, 0x35)}},

	// Real-time bytes stand anywhere and leave the message alone.
	{"clock inside a note",
	 {0x90, 0x3C, 0xF8, 0x64},
	 {midi_bare(SNDRV_SEQ_EVENT_CLOCK), midi_note(SNDRV_SEQ_EVENT_NOTEON, 0, 60, 100)}},
	{"real time inside a note", {0x90, 0xF9, 0x3C, 0xFD, 0x64},
	 {midi_bare(SNDRV_SEQ_EVENT_TICK), midi_note(SNDRV_SEQ_EVENT_NOTEON, 0, 60, 100)}},
	{"clock inside SysEx",
	 {0xF0, 0x01, 0xF8, 0x02, 0xF7},
	 {midi_bare(SNDRV_SEQ_EVENT_CLOCK), midi_sysex({0xF0, 0x01, 0x02, 0xF7})}},

	// SysEx leaves whole, in events of up to 256 bytes.
	{"Identity Request", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, {midi_sysex({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7})}},
	{"SysEx of 2", {0xF0, 0xF7}, {midi_sysex({0xF0, 0xF7})}},
	{"SysEx of 256", sx256, {midi_sysex(sx256)}},
	{"SysEx of 257", sx257, {midi_sysex(part(sx257, 0, 256)), midi_sysex({0xF7})}},
	{"SysEx of 300", sx300, {midi_sysex(part(sx300, 0, 256)), midi_sysex(part(sx300, 256, 300))}},
	{"SysEx of 512",
	 sx512,
	 {midi_sysex(part(sx512, 0, 256)), midi_sysex(part(sx512, 256, 512))}},
	{"SysEx then a note",
	 {0xF0, 0x01, 0xF7, 0x91, 0x01, 0x02},
	 {midi_sysex({0xF0, 0x01, 0xF7}), midi_note(SNDRV_SEQ_EVENT_NOTEON, 1, 1, 2)}},
	{"data after SysEx is stray", {0xF0, 0x01, 0xF7, 0x05, 0x06, 0x07}, {midi_sysex({0xF0, 0x01, 0xF7})}},

	// A status byte ends an unfinished SysEx, which leaves as it stands.
	{"SysEx ended by a note",
	 {0xF0, 0x01, 0x90, 0x3C, 0x64},
	 {midi_sysex({0xF0, 0x01}), midi_note(SNDRV_SEQ_EVENT_NOTEON, 0, 60, 100)}},
	{"SysEx ended by a tune request",
	 {0xF0, 0x01, 0xF6},
	 {midi_sysex({0xF0, 0x01}), midi_bare(SNDRV_SEQ_EVENT_TUNE_REQUEST)}},
	{"SysEx ended by another",
	 {0xF0, 0x01, 0xF0, 0x02, 0xF7},
	 {midi_sysex({0xF0, 0x01}), midi_sysex({0xF0, 0x02, 0xF7})}},
	{"SysEx ended by another at once", {0xF0, 0xF0, 0xF7}, {midi_sysex({0xF0}), midi_sysex({0xF0, 0xF7})}},
	{"full SysEx ended by a note",
	 [] { std::vector<uint8_t> b = part(sx300, 0, 256); b.insert(b.end(), {0x90, 0x3C, 0x64}); return b; }(),
	 {midi_sysex(part(sx300, 0, 256)), midi_note(SNDRV_SEQ_EVENT_NOTEON, 0, 60, 100)}},
	{"undefined common ends SysEx", {0xF0, 0x01, 0xF4, 0x02}, {midi_sysex({0xF0, 0x01})}},

	// Cut short, stray and undefined bytes make nothing.
	{"note cut by a note", {0x90, 0x3C, 0x80, 0x3C, 0x00}, {midi_note(SNDRV_SEQ_EVENT_NOTEOFF, 0, 60, 0)}},
	{"tune request ends a note", {0x90, 0x3C, 0xF6, 0x64}, {midi_bare(SNDRV_SEQ_EVENT_TUNE_REQUEST)}},
	{"end of SysEx while idle", {0xF7}, {}},
	{"end of SysEx inside a note", {0x90, 0x3C, 0xF7, 0x64}, {}},
	{"stray data", {0x01, 0x02, 0x7F}, {}},
	{"undefined common", {0x90, 0x3C, 0xF4, 0x64, 0xF5, 0x01}, {}},
};
// clang-format on

TEST(MidiParser, BytesToEvents)
{
	for (const parse_case &c : cases) {
		std::vector<std::string> want;
		for (const snd_seq_event &ev : c.events)
			want.push_back(show(ev));
		EXPECT_EQ(parse(c.bytes), want) << c.what;
	}
}

TEST(MidiParser, StatesBetweenBytes)
{
	// Where the parser stands after each byte of a mixed stream.
	struct step {
		uint8_t byte;
		uint8_t state;
		uint16_t gathered;
	};
	// clang-format off
	const step steps[] = {
		{0x05, HRW_MIDI_IDLE, 0},   {0x90, HRW_MIDI_FIRST, 0},  {0x3C, HRW_MIDI_SECOND, 0},
		{0xF8, HRW_MIDI_SECOND, 0}, {0x64, HRW_MIDI_FIRST, 0},  {0xC0, HRW_MIDI_ONE, 0},
		{0x01, HRW_MIDI_ONE, 0},    {0xF0, HRW_MIDI_SYSEX, 1},  {0x01, HRW_MIDI_SYSEX, 2},
		{0xFE, HRW_MIDI_SYSEX, 2},  {0xF0, HRW_MIDI_SYSEX_START, 2}, {0x03, HRW_MIDI_SYSEX, 2},
		{0xF7, HRW_MIDI_IDLE, 3},   {0xF1, HRW_MIDI_ONE, 3},    {0x01, HRW_MIDI_IDLE, 3},
		{0xF2, HRW_MIDI_FIRST, 3},  {0xF5, HRW_MIDI_IDLE, 3},
	};
	// clang-format on
	hrw_midi_in st = {};
	for (const step &s : steps) {
		snd_seq_event ev[2];
		hrw_midi_parse_byte(&st, s.byte, ev);
		EXPECT_EQ(st.parse_state, s.state) << "after byte " << int(s.byte);
		if (st.parse_state == HRW_MIDI_SYSEX) {
			EXPECT_EQ(st.sysex_len, s.gathered) << "after byte " << int(s.byte);
		}
	}
}

// A device that goes in the middle of a SysEx: what it sent goes out as it
// stands; nothing else is left to go.
TEST(MidiParser, EndLetsAnUnfinishedSysExGo)
{
	struct {
		std::vector<uint8_t> bytes;
		std::vector<uint8_t> left;  // empty: no event
	} cases[] = {
		{{0xF0, 0x01, 0x02}, {0xF0, 0x01, 0x02}},
		{{0xF0, 0x01, 0xF0}, {0xF0}},
		{{0xF0, 0x01, 0xF7}, {}},
		{{0x90, 0x3C}, {}},
		{part(sx300, 0, 256), {}},
		{part(sx300, 0, 258), {sx300[256], sx300[257]}},
	};
	for (const auto &c : cases) {
		hrw_midi_in st = {};
		snd_seq_event ev[2];
		for (uint8_t b : c.bytes)
			hrw_midi_parse_byte(&st, b, ev);
		snd_seq_event end;
		const bool sent = hrw_midi_parse_end(&st, &end);
		EXPECT_EQ(sent, !c.left.empty()) << c.bytes.size() << " bytes";
		if (sent) {
			EXPECT_EQ(midi_data(end), c.left);
		}
		EXPECT_EQ(st.parse_state, HRW_MIDI_IDLE);
		EXPECT_FALSE(hrw_midi_parse_end(&st, &end)) << "sent twice";
	}
}

// What a device sends leaves its port 0 for the subscribers, addressed
// for direct delivery.
class MidiParseRoute : public SeqTest {};

TEST_F(MidiParseRoute, EventsReachSubscriber)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	hrw_client *dev = hrw_create_device_client(p[0], -1, "in", 0);
	ASSERT_NE(dev, nullptr);
	test_file *f = open_client();
	ASSERT_NE(f, nullptr);
	hrw_client *user = test_client(f);

	hrw_port *up = midi_listen_port(user);
	ASSERT_NE(up, nullptr);
	hrw_lock();
	snd_seq_port_subscribe req = {};
	req.sender = {static_cast<uint8_t>(dev->number), 0};
	req.dest = {static_cast<uint8_t>(user->number), 0};
	EXPECT_EQ(hrw_subscribe(user, dev, dev->ports.first, user, up, &req), hrw_err::none);
	user->program->in_read = user->program->in_write;  // past the announcements

	for (uint8_t b : {0x90, 0x3C, 0x64, 0xF0, 0x01, 0xF7})
		hrw_midi_parse(dev, b);
	std::vector<snd_seq_event> got;
	while (hrw_ring_count(user) != 0)
		got.push_back(midi_take(user));
	hrw_unlock_quiet();

	snd_seq_event want[] = {midi_note(SNDRV_SEQ_EVENT_NOTEON, 0, 60, 100), midi_sysex({0xF0, 0x01, 0xF7})};
	ASSERT_EQ(got.size(), 2u);
	for (size_t i = 0; i < 2; i++) {
		want[i].source = {static_cast<uint8_t>(dev->number), 0};
		want[i].dest = {static_cast<uint8_t>(user->number), 0};
		want[i].queue = SNDRV_SEQ_QUEUE_DIRECT;
		EXPECT_EQ(show(got[i]), show(want[i]));
	}
	close_client(f);
	hrw_destroy_device_client(dev);
	close(p[0]);
	close(p[1]);
}

// A device with more bytes waiting than one pass takes: the read stops at
// the limit and leaves the rest for the next pass, losing nothing.
TEST_F(MidiParseRoute, ReadStopsAtThePassLimit)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
	hrw_client *dev = hrw_create_device_client(p[0], -1, "in", 0);
	ASSERT_NE(dev, nullptr);
	const int sent = 3 * HRW_MIDI_READ_MAX + 10;
	const std::vector<uint8_t> bytes(sent, 0x05);  // stray data: no events
	ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), sent);

	hrw_lock();
	for (int pass = 0; pass < 3; pass++) {
		EXPECT_TRUE(hrw_midi_read(dev)) << pass;
		int waiting = -1;
		ASSERT_EQ(ioctl(p[0], FIONREAD, &waiting), 0);
		EXPECT_EQ(waiting, sent - (pass + 1) * HRW_MIDI_READ_MAX) << pass;
	}
	EXPECT_FALSE(hrw_midi_read(dev));  // the last 10, then nothing waits
	EXPECT_FALSE(dev->device->hung_up);
	hrw_unlock_quiet();

	hrw_destroy_device_client(dev);
	close(p[0]);
	close(p[1]);
}

// Descriptors that poll calls readable for ever although only end of file
// is left: read to the end, then left out of the poll set, which would
// otherwise spin.
TEST_F(MidiParseRoute, EndOfFileLeavesThePollSet)
{
	char path[] = "/tmp/hrw-midi-in-XXXXXX";
	int file = mkstemp(path);
	ASSERT_GE(file, 0);
	unlink(path);
	const uint8_t note[] = {0x90, 0x3C, 0x64};
	ASSERT_EQ(pwrite(file, note, sizeof note, 0), 3);
	int p[2];
	ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
	ASSERT_EQ(write(p[1], note, sizeof note), 3);
	close(p[1]);  // the writer leaves after its bytes

	for (int fd : {file, p[0]}) {
		hrw_client *dev = hrw_create_device_client(fd, -1, "in", 0);
		ASSERT_NE(dev, nullptr);
		hrw_lock();
		EXPECT_FALSE(hrw_midi_read(dev));  // the note
		EXPECT_EQ(dev->device->midi_in.parse_state, HRW_MIDI_FIRST) << "note not parsed";
		EXPECT_FALSE(dev->device->hung_up) << "bytes came before the end";
		EXPECT_FALSE(hrw_midi_read(dev));  // only end of file now
		EXPECT_TRUE(dev->device->hung_up);
		hrw_unlock_quiet();
		hrw_destroy_device_client(dev);
		close(fd);
	}
}

}  // namespace
