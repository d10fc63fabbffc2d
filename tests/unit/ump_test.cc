// The UMP codec: a column of events in, the reader's MIDI version and
// group, and the events out; the up-scaling rule; SysEx through 7-bit
// packets and back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "midi/parser.h"
#include "midi/ump.h"
#include "tests/unit/midi_events.h"

namespace {

// Small builders (base, note, ctrl, sysex, packet) make input events, the codec converts them, and
// describe turns both the results and the expected events into strings, so a mismatch prints as
// readable words or bytes. The conversion and SysEx tables walk their rows through convert and
// packets_of, which also check parts of the header that the strings leave out. The scaling test
// calls the up-scaler directly and undoes it with a shift. The last test has no table of answers:
// it takes the byte parser's result as the expected one.
constexpr uint32_t V0 = SNDRV_SEQ_CLIENT_LEGACY_MIDI;
constexpr uint32_t V1 = SNDRV_SEQ_CLIENT_UMP_MIDI_1_0;
constexpr uint32_t V2 = SNDRV_SEQ_CLIENT_UMP_MIDI_2_0;

// The value-initialised event matters: describe prints the whole data area, so a stray byte in an
// expected event would fail a row. The four address numbers all differ, so a converter that
// swapped source and dest or client and port would not pass unnoticed where the header is checked.
hrw_event
base(uint8_t type)
{
	hrw_event e{};
	e.ev.type = type;
	e.ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
	e.ev.source = {3, 1};
	e.ev.dest = {4, 2};
	return e;
}

hrw_event
note(uint8_t type, uint8_t ch, uint8_t key, uint8_t velocity)
{
	hrw_event e = base(type);
	e.ev.data.note.channel = ch;
	e.ev.data.note.note = key;
	e.ev.data.note.velocity = velocity;
	return e;
}

// The value is signed because pitch bend runs from -8192 to 8191 around a centre of 0. Program
// change, channel pressure, pitch bend and song position use only the value, and their rows pass 0
// as param.
hrw_event
ctrl(uint8_t type, uint8_t ch, uint32_t param, int32_t value)
{
	hrw_event e = base(type);
	e.ev.data.control.channel = ch;
	e.ev.data.control.param = param;
	e.ev.data.control.value = value;
	return e;
}

hrw_event
sysex(std::vector<uint8_t> bytes)
{
	hrw_event e = base(SNDRV_SEQ_EVENT_SYSEX);
	// Only the flags and data are taken from this event, so the queue and addresses stay those of
	// base, which packets_of compares with.
	const snd_seq_event with = midi_sysex(std::move(bytes));
	e.ev.flags = with.flags;
	e.ev.data = with.data;
	return e;
}

hrw_event
packet(uint32_t w0, uint32_t w1 = 0)
{
	hrw_event e = base(0);
	// The last two words are zero and describe prints all four, so an expected packet also demands
	// that the codec leaves the unused words zero.
	const uint32_t w[4] = {w0, w1, 0, 0};
	hrw_ump_set_words(&e, w);
	return e;
}

// What a reader sees of an event: the packet words of a UMP event; the
// type, length kind and data bytes of a classic one.  The header (time,
// addresses, queue) must come through unchanged either way.
std::string
describe(const hrw_event &e)
{
	char buf[128];
	if (hrw_is_ump(&e.ev)) {
		uint32_t w[4];
		hrw_ump_words(&e, w);
		snprintf(buf, sizeof(buf), "ump %08x %08x %08x %08x", w[0], w[1], w[2], w[3]);
		return buf;
	}
	std::string s = "type " + std::to_string(e.ev.type);
	// The length kind is part of the string, so an event with the right type and bytes but the
	// wrong length flag still differs.
	if ((e.ev.flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE)
		s += " variable";
	s += " data";
	// Every data byte is printed, also those the event type does not use, so a conversion has to
	// clear what it does not fill.
	for (uint8_t b : e.ev.data.raw8) {
		snprintf(buf, sizeof(buf), " %02x", b);
		s += buf;
	}
	return s;
}

std::vector<std::string>
convert(const hrw_event &in, uint32_t version, int group)
{
	hrw_event out[HRW_UMP_MAX_OUT];
	// The fill makes any field the converter forgets to write come out as 0xee instead of a zero
	// that might match by chance.
	std::memset(out, 0xee, sizeof(out));
	const int n = hrw_ump_convert(&in, version, group, out);
	std::vector<std::string> got;
	for (int i = 0; i < n; i++) {
		// These are EXPECT and not ASSERT because gtest's ASSERT macros return without a value and
		// so do not compile in a function that returns one.
		EXPECT_EQ(out[i].ev.queue, in.ev.queue);
		EXPECT_EQ(out[i].ev.source.client, in.ev.source.client);
		EXPECT_EQ(out[i].ev.dest.port, in.ev.dest.port);
		got.push_back(describe(out[i]));
	}
	return got;
}

// A group of -1 means the reader's port names none: 0x27903c40 then keeps its group 7, while group
// 2 turns it into 0x22903c40, and a classic event goes to group 0. An empty out means the event is
// dropped for that reader.
struct convert_case {
	const char *name;
	hrw_event in;
	uint32_t version;
	int group;
	std::vector<hrw_event> out;
};

// To read a row, take 0x22913c64: message type 2, group 2, note-on for channel 1, key 0x3c (60),
// velocity 0x64 (100). Pitch bend is moved up by 8192 and sent low seven bits first, so 0 becomes
// 0x2000 and the bytes 00 40. A 14-bit value splits into sevens: 0x2001 gives 0x40 for controller
// 7 and 0x01 for controller 39. A 2.0 note-on of velocity 0 reaches a classic reader with velocity
// 1, since 0 there would mean note-off.
TEST(UmpTest, ConversionTable)
{
	using namespace std;
	// clang-format off
	const convert_case cases[] = {
		// classic to MIDI 1.0 UMP, in the receiving port's group
		{"note-on", note(SNDRV_SEQ_EVENT_NOTEON, 1, 60, 100), V1, 2, {packet(0x22913c64)}},
		{"note-on velocity 0 stays", note(SNDRV_SEQ_EVENT_NOTEON, 0, 60, 0), V1, -1, {packet(0x20903c00)}},
		{"note-off", note(SNDRV_SEQ_EVENT_NOTEOFF, 15, 60, 64), V1, 0, {packet(0x208f3c40)}},
		{"key pressure", note(SNDRV_SEQ_EVENT_KEYPRESS, 0, 61, 5), V1, 0, {packet(0x20a03d05)}},
		{"controller", ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 0, 7, 100), V1, 15, {packet(0x2fb00764)}},
		{"program", ctrl(SNDRV_SEQ_EVENT_PGMCHANGE, 3, 0, 5), V1, 0, {packet(0x20c30500)}},
		{"channel pressure", ctrl(SNDRV_SEQ_EVENT_CHANPRESS, 0, 0, 90), V1, 0, {packet(0x20d05a00)}},
		{"pitch bend min", ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, -8192), V1, 0, {packet(0x20e00000)}},
		{"pitch bend centre", ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, 0), V1, 0, {packet(0x20e00040)}},
		{"pitch bend max", ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, 8191), V1, 0, {packet(0x20e07f7f)}},
		{"song position", ctrl(SNDRV_SEQ_EVENT_SONGPOS, 0, 0, 300), V1, 0, {packet(0x10f22c02)}},
		{"clock", base(SNDRV_SEQ_EVENT_CLOCK), V1, 1, {packet(0x11f80000)}},
		{"announcement has no packet form", base(SNDRV_SEQ_EVENT_PORT_START), V1, 0,
		 {base(SNDRV_SEQ_EVENT_PORT_START)}},

		// classic to MIDI 2.0, up-scaled
		{"note-on 2.0", note(SNDRV_SEQ_EVENT_NOTEON, 1, 60, 100), V2, 0, {packet(0x40913c00, 0xc9240000)}},
		{"note-on velocity 0 is a note-off in 2.0", note(SNDRV_SEQ_EVENT_NOTEON, 0, 60, 0), V2, 0,
		 {packet(0x40803c00, 0x80000000)}},
		{"note-off 2.0", note(SNDRV_SEQ_EVENT_NOTEOFF, 0, 60, 127), V2, 3, {packet(0x43803c00, 0xffff0000)}},
		{"controller 2.0", ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 2, 74, 127), V2, 0, {packet(0x40b24a00, 0xffffffff)}},
		{"controller 2.0 centre", ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 0, 1, 64), V2, 0, {packet(0x40b00100, 0x80000000)}},
		{"program 2.0", ctrl(SNDRV_SEQ_EVENT_PGMCHANGE, 0, 0, 5), V2, 0, {packet(0x40c00000, 0x05000000)}},
		{"pressure 2.0", ctrl(SNDRV_SEQ_EVENT_CHANPRESS, 0, 0, 127), V2, 0, {packet(0x40d00000, 0xffffffff)}},
		{"pitch bend 2.0 min", ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, -8192), V2, 0, {packet(0x40e00000, 0)}},
		{"pitch bend 2.0 centre", ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, 0), V2, 0, {packet(0x40e00000, 0x80000000)}},
		{"pitch bend 2.0 max", ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, 8191), V2, 0, {packet(0x40e00000, 0xffffffff)}},
		{"system messages stay type 1", base(SNDRV_SEQ_EVENT_START), V2, 0, {packet(0x10fa0000)}},

		// 14-bit controllers: two or four MIDI 1.0 controllers, one MIDI 2.0 message
		{"14-bit controller", ctrl(SNDRV_SEQ_EVENT_CONTROL14, 1, 7, 0x2001), V1, 0,
		 {packet(0x20b10740), packet(0x20b12701)}},
		{"14-bit controller above 31", ctrl(SNDRV_SEQ_EVENT_CONTROL14, 0, 74, 0x41), V1, 0, {packet(0x20b04a41)}},
		{"RPN", ctrl(SNDRV_SEQ_EVENT_REGPARAM, 0, 0x0081, 0x2000), V1, 0,
		 {packet(0x20b06501), packet(0x20b06401), packet(0x20b00640), packet(0x20b02600)}},
		{"NRPN", ctrl(SNDRV_SEQ_EVENT_NONREGPARAM, 3, 0x0102, 0x3fff), V1, 0,
		 {packet(0x20b36302), packet(0x20b36202), packet(0x20b3067f), packet(0x20b3267f)}},
		{"14-bit controller 2.0", ctrl(SNDRV_SEQ_EVENT_CONTROL14, 1, 7, 0x2000), V2, 0, {packet(0x40b10700, 0x80000000)}},
		{"14-bit controller above 31 2.0", ctrl(SNDRV_SEQ_EVENT_CONTROL14, 0, 74, 127), V2, 0,
		 {packet(0x40b04a00, 0xffffffff)}},
		{"RPN 2.0", ctrl(SNDRV_SEQ_EVENT_REGPARAM, 2, 0x0081, 0x3fff), V2, 1, {packet(0x41220101, 0xffffffff)}},
		{"NRPN 2.0", ctrl(SNDRV_SEQ_EVENT_NONREGPARAM, 0, 5, 0), V2, 0, {packet(0x40300005, 0)}},

		// MIDI 2.0 to classic, down-scaled
		{"2.0 note-on velocity 0 stays a note-on", packet(0x40903c00, 0x00000000), V0, -1,
		 {note(SNDRV_SEQ_EVENT_NOTEON, 0, 60, 1)}},
		{"2.0 note-on", packet(0x42953c00, 0xffff0000), V0, -1, {note(SNDRV_SEQ_EVENT_NOTEON, 5, 60, 127)}},
		{"2.0 note-off", packet(0x40803c00, 0x80000000), V0, -1, {note(SNDRV_SEQ_EVENT_NOTEOFF, 0, 60, 64)}},
		{"2.0 controller", packet(0x40b00700, 0x80000000), V0, -1, {ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 0, 7, 64)}},
		{"2.0 pitch bend", packet(0x40e10000, 0xffffffff), V0, -1, {ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 1, 0, 8191)}},
		{"2.0 pitch bend centre", packet(0x40e00000, 0x80000000), V0, -1, {ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, 0)}},
		{"2.0 program with bank", packet(0x40c00001, 0x05000203), V0, -1,
		 {ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 0, 0, 2), ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 0, 32, 3),
		  ctrl(SNDRV_SEQ_EVENT_PGMCHANGE, 0, 0, 5)}},
		{"2.0 registered controller", packet(0x40220102, 0x80000000), V0, -1,
		 {ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 2, 101, 1), ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 2, 100, 2),
		  ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 2, 6, 64), ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 2, 38, 0)}},
		{"2.0 per-note controller has no classic form", packet(0x40003c01, 0x12345678), V0, -1, {}},
		{"utility packet has no classic form", packet(0x00100000), V0, -1, {}},
		{"1.0 note-on", packet(0x20903c64), V0, -1, {note(SNDRV_SEQ_EVENT_NOTEON, 0, 60, 100)}},
		{"1.0 pitch bend", packet(0x20e00040), V0, -1, {ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, 0)}},
		{"system clock", packet(0x10f80000), V0, -1, {base(SNDRV_SEQ_EVENT_CLOCK)}},

		// between the UMP versions, and the group
		{"1.0 to 2.0", packet(0x20903c40), V2, 5, {packet(0x45903c00, 0x80000000)}},
		{"2.0 to 1.0", packet(0x40903c00, 0xffff0000), V1, -1, {packet(0x20903c7f)}},
		{"same version keeps its group", packet(0x27903c40), V1, -1, {packet(0x27903c40)}},
		{"port group replaces the packet's", packet(0x27903c40), V1, 2, {packet(0x22903c40)}},
		{"stream packet has no group", packet(0xf0200000), V2, 2, {packet(0xf0200000)}},
		{"1.0 packet without a status makes nothing in 2.0", packet(0x20000000), V2, -1, {}},
		{"nor a classic event", packet(0x20000000), V0, -1, {}},

		// SysEx takes its own way both ways (below, and routing's gathering)
		{"classic SysEx", sysex({0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7}), V2, 0, {}},
		{"complete packet", packet(0x30047e7f, 0x06010000), V0, -1, {}},
		{"empty continue packet", packet(0x30200000), V0, -1, {}},
	};
	// clang-format on
	for (const convert_case &c : cases) {
		SCOPED_TRACE(c.name);
		vector<string> want;
		for (const hrw_event &e : c.out)
			want.push_back(describe(e));
		// The lists are compared in order, which matters where one message becomes several: bank
		// select has to come before the program change, and the parameter number before its data
		// entry.
		EXPECT_EQ(convert(c.in, c.version, c.group), want);
	}
}

// Values up to the centre are just shifted, so 1 becomes 1 << 25, or 0x02000000. Above it the bits
// below the top one are repeated into the space the shift opens, so that the maximum fills every
// bit: 100 << 9 is 0xc800, its low six bits 100100 repeated over nine bits make 0x124, and
// together they are 0xc924.
TEST(UmpTest, UpScalingKeepsMinCentreMaxAndScalesBackDown)
{
	struct scale_case {
		uint32_t value;
		// Widths in bits of the value given and of the result wanted.
		int from, to;
		uint32_t want;
		// clang-format off
	} cases[] = {
		{0, 7, 16, 0},           {64, 7, 16, 0x8000},      {127, 7, 16, 0xffff},
		{100, 7, 16, 0xc924},    {1, 7, 32, 0x02000000},   {127, 7, 32, 0xffffffff},
		{64, 7, 32, 0x80000000}, {8192, 14, 32, 0x80000000}, {16383, 14, 32, 0xffffffff},
		{0, 14, 32, 0},
	};
	// clang-format on
	for (const scale_case &c : cases)
		EXPECT_EQ(hrw_ump_scale_up(c.value, c.from, c.to), c.want) << c.value << " from " << c.from;
	// The shifts are the differences in width, 16 - 7 and 32 - 7. They show for every 7-bit value
	// that the repeated bits stay below the original ones.
	for (uint32_t v = 0; v < 128; v++) {
		EXPECT_EQ(hrw_ump_scale_up(v, 7, 16) >> 9, v);
		EXPECT_EQ(hrw_ump_scale_up(v, 7, 32) >> 25, v);
	}
	// ASSERT stops at the first bad value, where EXPECT could print thousands of failures.
	for (uint32_t v = 0; v < 16384; v++)
		ASSERT_EQ(hrw_ump_scale_up(v, 14, 32) >> 18, v);
}

// The 7-bit packets of a classic SysEx event, in the group asked for, with
// the event's header.
std::vector<std::string>
packets_of(const hrw_event &in, uint32_t group)
{
	std::vector<std::string> got;
	const uint32_t n = hrw_ump_sysex_count(&in.ev);
	for (uint32_t k = 0; k < n; k++) {
		const hrw_event p = hrw_ump_sysex_packet(&in, group, k);
		EXPECT_EQ(p.ev.queue, in.ev.queue);
		EXPECT_EQ(p.ev.source.client, in.ev.source.client);
		// describe leaves out the type of a UMP event, so it is checked here: a SysEx packet keeps
		// the SysEx type, unlike the events packet() builds.
		EXPECT_EQ(p.ev.type, SNDRV_SEQ_EVENT_SYSEX);
		got.push_back(describe(p));
	}
	return got;
}

// The second byte of a packet holds the status and the number of data bytes: 0 is a complete
// message, 1 a start, 2 a continuation, 3 an end. The bytes 0xf0 and 0xf7 are not carried but
// choose the status. Seven data bytes after 0xf0 thus give 0x16 with six bytes and 0x21 with one,
// and a closing 0xf7 turns the second into 0x31. Six bytes and the end fit one complete packet,
// with no empty end packet after it.
TEST(UmpTest, SysexEventAsPackets)
{
	struct sysex_case {
		const char *name;
		std::vector<uint8_t> bytes;
		uint32_t group;
		std::vector<hrw_event> out;
	};
	// clang-format off
	const sysex_case cases[] = {
		{"whole message in one packet", {0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7}, 0, {packet(0x30047e7f, 0x06010000)}},
		{"start of a message", {0xf0, 1, 2, 3, 4, 5, 6, 7}, 1, {packet(0x31160102, 0x03040506), packet(0x31210700)}},
		{"end of a message", {1, 2, 0xf7}, 0, {packet(0x30320102)}},
		{"middle of a message", {1, 2, 3, 4, 5, 6, 7}, 0, {packet(0x30260102, 0x03040506), packet(0x30210700)}},
		{"start byte alone", {0xf0}, 0, {packet(0x30100000)}},
		{"empty message", {0xf0, 0xf7}, 0, {packet(0x30000000)}},
		{"six bytes then the end", {0xf0, 1, 2, 3, 4, 5, 6, 0xf7}, 0, {packet(0x30060102, 0x03040506)}},
		{"seven bytes then the end", {0xf0, 1, 2, 3, 4, 5, 6, 7, 0xf7}, 0,
		 {packet(0x30160102, 0x03040506), packet(0x30310700)}},
	};
	// clang-format on
	for (const sysex_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> want;
		for (const hrw_event &e : c.out)
			want.push_back(describe(e));
		EXPECT_EQ(packets_of(sysex(c.bytes), c.group), want);
	}
}

// A long message goes out as packets and their bytes make the message
// again, between the start and the end packet.
TEST(UmpTest, LongSysexThroughPacketsAndBack)
{
	std::vector<uint8_t> msg = {0xf0};
	// The values stay within 0 to 126, as SysEx data must stay below 0x80. A cycle of 127 is no
	// multiple of the six bytes in a packet, so neighbouring packets differ and a repeated or
	// misplaced one shows.
	for (int i = 0; i < 20000; i++)
		msg.push_back(static_cast<uint8_t>(i % 127));
	msg.push_back(0xf7);

	const hrw_event in = sysex(msg);
	const uint32_t n = hrw_ump_sysex_count(&in.ev);
	// Rounded up: 3333 full packets carry 19998 bytes and the 3334th the last two. The two framing
	// bytes do not count.
	EXPECT_EQ(n, (20000u + 5) / 6);
	std::vector<uint8_t> back;
	for (uint32_t k = 0; k < n; k++) {
		const hrw_event p = hrw_ump_sysex_packet(&in, 0, k);
		uint32_t w[4];
		hrw_ump_words(&p, w);
		uint8_t bytes[HRW_SYSEX_PACKET];
		uint32_t status;
		const int got = hrw_ump_sysex7(w, bytes, &status);
		// This has to stop the test, because got is used below as the length of the bytes to
		// append.
		ASSERT_GE(got, 0);
		const uint32_t want = k == 0 ? HRW_SYSEX_START : k + 1 == n ? HRW_SYSEX_END : HRW_SYSEX_CONTINUE;
		ASSERT_EQ(status, want) << "packet " << k;
		if (k == 0)
			back.push_back(0xf0);
		back.insert(back.end(), bytes, bytes + got);
	}
	back.push_back(0xf7);
	EXPECT_EQ(back, msg);

	uint8_t bytes[HRW_SYSEX_PACKET];
	uint32_t status;
	// The first packet is a 1.0 note-on, message type 2 and not 3. The second has the right type
	// but status 4, beyond the four that exist.
	const uint32_t not_sysex[4] = {0x20903c40, 0, 0, 0};
	const uint32_t bad_status[4] = {0x30400000, 0, 0, 0};
	EXPECT_EQ(hrw_ump_sysex7(not_sysex, bytes, &status), -1);
	EXPECT_EQ(hrw_ump_sysex7(bad_status, bytes, &status), -1);
}

}  // namespace

namespace {

// What the byte parser makes of one whole message: its type and data, or
// "none".
std::string
parsed(uint8_t status, uint8_t d1, uint8_t d2)
{
	// A fresh parser for each message, so no running status or half message from an earlier call
	// affects the result.
	hrw_midi_in st = {};
	const uint8_t bytes[3] = {status, d1, d2};
	for (uint8_t b : bytes) {
		snd_seq_event out[2];
		// The first event ends the feeding, so a message with fewer data bytes ignores the rest: a
		// program change is complete after d1.
		if (hrw_midi_parse_byte(&st, b, out) > 0) {
			hrw_event e = base(out[0].type);
			e.ev.data = out[0].data;
			return describe(e);
		}
	}
	return "none";
}

}  // namespace

// A MIDI 1.0 or system packet reaches a classic reader as the event its
// bytes make from a device, for every status byte: both take the one
// conversion of a message.  SysEx goes apart, and UMP has no tick.
TEST(UmpTest, PacketsToClassicAsTheirBytesParse)
{
	// The lowest and highest data, an ordinary note, and a pair whose bytes differ so that a swap
	// shows. The zeros also cover a note-on with velocity 0.
	const uint8_t data[][2] = {{0, 0}, {60, 100}, {0x7f, 0x7f}, {0x01, 0x40}};
	for (int status = 0x80; status <= 0xff; status++) {
		if (status == 0xf0 || status == 0xf7)
			continue;
		for (const auto &d : data) {
			const uint32_t mt = status >= 0xf0 ? 0x10000000u : 0x20000000u;
			// The three bytes sit below the type and group: 0x90, 60 and 100 make 0x20903c64.
			const hrw_event in = packet(mt | uint32_t(status) << 16 | uint32_t(d[0]) << 8 | d[1]);
			hrw_event out[HRW_UMP_MAX_OUT];
			const int n = hrw_ump_convert(&in, V0, -1, out);
			const std::string want = status == 0xf9 ? "none" : parsed(uint8_t(status), d[0], d[1]);
			EXPECT_EQ(n == 0 ? "none" : describe(out[0]), want) << std::hex << status << " " << int(d[0]);
			// Only out[0] is compared above, so a second event would otherwise go unseen.
			EXPECT_LE(n, 1);
		}
	}
}
