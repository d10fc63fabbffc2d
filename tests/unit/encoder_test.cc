// The MIDI output encoder as a column of events and the bytes they give.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "midi/encoder.h"
#include "tests/unit/midi_events.h"

namespace {

// Copies out just the n bytes the encoder reports, so an event it gives nothing for comes back as
// an empty vector. The {} rows of the table rely on that.
std::vector<uint8_t>
encode(const snd_seq_event &ev)
{
	// Not initialised: only the first n bytes are read back. The longest message in the table, an
	// NRPN or RPN, takes 12.
	uint8_t out[HRW_MIDI_MSG_MAX];
	size_t n = hrw_midi_encode(&ev, out);
	return std::vector<uint8_t>(out, out + n);
}

struct encode_case {
	const char *what;
	snd_seq_event ev;
	// The whole output, in order. The status byte is expected again before each controller pair,
	// as in B2 07 24 B2 27 34.
	std::vector<uint8_t> bytes;
};

// Values of 14 bits are split into sevens. Pitch bend is offset by 8192 and sent low part first:
// -1 becomes 8191, giving 7F 3F, while 8192 becomes 16384 and wraps to 00 00. Song position 300 is
// 2 * 128 + 44, giving 2C 02. Controllers send the high part first: 0x1234 gives 24 on controller
// 7 and 34 on 7 + 32; from controller 32 up, only the low part is sent. Channels wrap at 16, so 17
// gives 1.
const encode_case cases[] = {
	{"note-on", midi_note(SNDRV_SEQ_EVENT_NOTEON, 2, 60, 100), {0x92, 0x3C, 0x64}},
	{"note-on velocity 0 stays", midi_note(SNDRV_SEQ_EVENT_NOTEON, 0, 64, 0), {0x90, 0x40, 0x00}},
	{"note-off, channel 17", midi_note(SNDRV_SEQ_EVENT_NOTEOFF, 17, 1, 2), {0x81, 0x01, 0x02}},
	{"data masked", midi_note(SNDRV_SEQ_EVENT_NOTEOFF, 0, 0xC0, 0xFF), {0x80, 0x40, 0x7F}},
	{"key pressure", midi_note(SNDRV_SEQ_EVENT_KEYPRESS, 15, 3, 4), {0xAF, 0x03, 0x04}},
	{"controller", midi_ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 0, 7, 127), {0xB0, 0x07, 0x7F}},
	{"controller param masked", midi_ctrl(SNDRV_SEQ_EVENT_CONTROLLER, 0, 135, 127), {0xB0, 0x07, 0x7F}},
	{"program change", midi_ctrl(SNDRV_SEQ_EVENT_PGMCHANGE, 5, 99, 16), {0xC5, 0x10}},
	{"channel pressure", midi_ctrl(SNDRV_SEQ_EVENT_CHANPRESS, 9, 0, 0x133), {0xD9, 0x33}},
	{"pitch bend 0", midi_ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, 0), {0xE0, 0x00, 0x40}},
	{"pitch bend min", midi_ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, -8192), {0xE0, 0x00, 0x00}},
	{"pitch bend max", midi_ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 3, 0, 8191), {0xE3, 0x7F, 0x7F}},
	{"pitch bend -1", midi_ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, -1), {0xE0, 0x7F, 0x3F}},
	{"pitch bend out of range", midi_ctrl(SNDRV_SEQ_EVENT_PITCHBEND, 0, 0, 8192), {0xE0, 0x00, 0x00}},
	{"song position", midi_ctrl(SNDRV_SEQ_EVENT_SONGPOS, 0, 0, 300), {0xF2, 0x2C, 0x02}},
	{"song select", midi_ctrl(SNDRV_SEQ_EVENT_SONGSEL, 0, 0, 5), {0xF3, 0x05}},
	{"quarter frame", midi_ctrl(SNDRV_SEQ_EVENT_QFRAME, 0, 0, 0x35), {0xF1, 0x35}},
	{"start", midi_bare(SNDRV_SEQ_EVENT_START), {0xFA}},
	{"continue", midi_bare(SNDRV_SEQ_EVENT_CONTINUE), {0xFB}},
	{"stop", midi_bare(SNDRV_SEQ_EVENT_STOP), {0xFC}},
	{"clock", midi_bare(SNDRV_SEQ_EVENT_CLOCK), {0xF8}},
	{"tune request", midi_bare(SNDRV_SEQ_EVENT_TUNE_REQUEST), {0xF6}},
	{"reset", midi_bare(SNDRV_SEQ_EVENT_RESET), {0xFF}},
	{"sensing", midi_bare(SNDRV_SEQ_EVENT_SENSING), {0xFE}},
	{"14-bit controller", midi_ctrl(SNDRV_SEQ_EVENT_CONTROL14, 2, 7, 0x1234), {0xB2, 0x07, 0x24, 0xB2, 0x27, 0x34}},
	{"14-bit controller from 32", midi_ctrl(SNDRV_SEQ_EVENT_CONTROL14, 0, 64, 0x1234), {0xB0, 0x40, 0x34}},
	{"NRPN",
         midi_ctrl(SNDRV_SEQ_EVENT_NONREGPARAM, 1, 0x0102, 0x0304),
         {0xB1, 0x63, 0x02, 0xB1, 0x62, 0x02, 0xB1, 0x06, 0x06, 0xB1, 0x26, 0x04}},
	{"RPN",
         midi_ctrl(SNDRV_SEQ_EVENT_REGPARAM, 0, 0, 0x7F),
         {0xB0, 0x65, 0x00, 0xB0, 0x64, 0x00, 0xB0, 0x06, 0x00, 0xB0, 0x26, 0x7F}},
	{"tick", midi_bare(SNDRV_SEQ_EVENT_TICK), {0xF9}},
	{"note with duration: readers get its note-on", midi_note(SNDRV_SEQ_EVENT_NOTE, 4, 60, 90), {}},
	{"port start", midi_bare(SNDRV_SEQ_EVENT_PORT_START), {}},
	{"user type", midi_bare(90), {}},
};

TEST(MidiEncoder, EventsToBytes)
{
	// EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row by its
	// name. Comparing vectors also catches missing or extra bytes.
	for (const encode_case &c : cases)
		EXPECT_EQ(encode(c.ev), c.bytes) << c.what;
}

}  // namespace
