// The reader of a write's buffer, with copies local (read ahead in one
// copy) and not (what each event needs, copy by copy), and the classifier
// of the events it yields.
#include <cstring>
#include <memory>
#include <vector>

#include "core/client.h"
#include "core/lock.h"
#include "frontend/written.h"
#include "tests/support/seq_fixture.h"

namespace {

constexpr int EV = sizeof(snd_seq_event);
constexpr int UMP_EV = sizeof(snd_seq_ump_event);

snd_seq_event
record(uint8_t type, uint8_t key = 60)
{
	snd_seq_event ev;
	memset(&ev, 0, sizeof(ev));
	ev.type = type;
	ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
	ev.source.port = 3;
	ev.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	ev.data.note.note = key;
	ev.data.note.velocity = 100;
	return ev;
}

// A client's buffer, built up as it writes it.
struct buffer {
	std::vector<uint8_t> bytes;

	void
	add(const void *p, size_t n)
	{
		const uint8_t *b = static_cast<const uint8_t *>(p);
		bytes.insert(bytes.end(), b, b + n);
	}
	void
	classic(const snd_seq_event &ev)
	{
		add(&ev, EV);
	}
	// A UMP record with `word3` as its fourth word.
	void
	ump(snd_seq_event ev, uint32_t word3)
	{
		ev.flags |= SNDRV_SEQ_EVENT_UMP;
		add(&ev, EV);
		add(&word3, sizeof(word3));
	}
	// A variable-length event of `len` bytes (k & 0x7f each), claiming
	// `claimed` of them when that is not 0.
	void
	variable(uint8_t type, uint32_t len, uint32_t claimed = 0)
	{
		snd_seq_event ev = record(type);
		ev.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
		ev.data.ext.len = claimed != 0 ? claimed : len;
		add(&ev, EV);
		for (uint32_t k = 0; k < len; k++)
			bytes.push_back(static_cast<uint8_t>(k & 0x7f));
	}
};

// An event as the classifier takes it.
struct written {
	snd_seq_event ev;
	bool data_whole;
};

class WrittenTest : public OneClientTest {
protected:
	void
	midi_version(uint32_t v)
	{
		locked([&] { client->midi_version = v; });
	}
};

class ReaderTest : public WrittenTest, public ::testing::WithParamInterface<bool> {
protected:
	void
	SetUp() override
	{
		WrittenTest::SetUp();
		test_host_offer_additions(GetParam());  // with them, copies are local
	}

	// What the reader yields of `b`: each event read, then the last code
	// (0 at the end, or the error that stopped it).
	struct yielded {
		snd_seq_event ev;
		int size;
		hrw_written w;
	};
	struct reading {
		std::vector<yielded> events;
		std::vector<std::vector<uint8_t>> data;
		int last;
	};
	reading
	read_all(const buffer &b)
	{
		auto r = std::make_unique<hrw_write_reader>();
		std::vector<uint8_t> data(HRW_MAX_EXT_LEN);
		reading out;
		locked([&] {
			hrw_write_reader_init(r.get(), client, b.bytes.data(), static_cast<int>(b.bytes.size()),
			                      data.data());
			// A few slots, none kept: the reader reads ahead into them and
			// comes back to the first when they are all read.
			snd_seq_event slots[5];
			snd_seq_event *ev;
			yielded y = {};
			while ((out.last = hrw_next_written(r.get(), slots, 0, 5, &ev, &y.w)) > 0) {
				y.ev = *ev;
				y.size = out.last;
				out.events.push_back(y);
				std::vector<uint8_t> d;
				if (hrw_is_variable(&y.ev) && y.w.data_whole)
					d.assign(hrw_ext_data(&y.ev), hrw_ext_data(&y.ev) + hrw_ext_len(&y.ev));
				out.data.push_back(d);
			}
		});
		return out;
	}
};

INSTANTIATE_TEST_SUITE_P(Copies, ReaderTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Local" : "Copied"; });

// Whole events one at a time, wherever they stand against the read-ahead:
// records after a short SysEx (what was read ahead then is no record),
// more of them than the slots hold, after a UMP record (four bytes further
// on), a SysEx whose data runs past what was read ahead, the record after
// it, data longer than an event may carry (passed over), and the trailing
// bytes that make no record.
TEST_P(ReaderTest, YieldsWholeEvents)
{
	midi_version(SNDRV_SEQ_CLIENT_UMP_MIDI_2_0);
	buffer b;
	b.variable(SNDRV_SEQ_EVENT_SYSEX, 5);
	for (int i = 0; i < 80; i++)
		b.classic(record(SNDRV_SEQ_EVENT_NOTEON, static_cast<uint8_t>(i)));
	b.ump(record(SNDRV_SEQ_EVENT_NOTEON), 0xdeadbeef);
	b.classic(record(SNDRV_SEQ_EVENT_CONTROLLER));
	b.variable(SNDRV_SEQ_EVENT_SYSEX, 3000);
	b.classic(record(SNDRV_SEQ_EVENT_PGMCHANGE));
	b.variable(SNDRV_SEQ_EVENT_SYSEX, HRW_MAX_EXT_LEN + 1);
	b.classic(record(SNDRV_SEQ_EVENT_NOTEOFF));
	b.bytes.resize(b.bytes.size() + EV - 1);

	reading got = read_all(b);
	EXPECT_EQ(got.last, 0);
	ASSERT_EQ(got.events.size(), 87u);
	EXPECT_EQ(got.events[0].size, EV + 5);
	EXPECT_EQ(got.data[0], std::vector<uint8_t>({0, 1, 2, 3, 4}));
	for (int i = 0; i < 80; i++) {
		const snd_seq_event &ev = got.events[1 + i].ev;
		EXPECT_EQ(ev.type, SNDRV_SEQ_EVENT_NOTEON) << "event " << 1 + i;
		EXPECT_EQ(ev.data.note.note, i) << "event " << 1 + i;
		EXPECT_EQ(ev.source.port, 3) << "event " << 1 + i;
		EXPECT_EQ(got.events[1 + i].size, EV);
	}
	const yielded &ump = got.events[81];
	EXPECT_TRUE(hrw_is_ump(&ump.ev));
	EXPECT_EQ(ump.w.ump3, 0xdeadbeefu);
	EXPECT_EQ(ump.size, UMP_EV);
	EXPECT_EQ(got.events[82].ev.type, SNDRV_SEQ_EVENT_CONTROLLER);
	const yielded &sysex = got.events[83];
	EXPECT_EQ(sysex.size, EV + 3000);
	EXPECT_TRUE(sysex.w.data_whole);
	ASSERT_EQ(got.data[83].size(), 3000u);
	for (uint32_t k = 0; k < 3000; k++)
		ASSERT_EQ(got.data[83][k], k & 0x7f) << "byte " << k;
	EXPECT_EQ(got.events[84].ev.type, SNDRV_SEQ_EVENT_PGMCHANGE);
	EXPECT_FALSE(got.events[85].w.data_whole);
	EXPECT_EQ(got.events[85].size, EV + static_cast<int>(HRW_MAX_EXT_LEN) + 1);
	EXPECT_EQ(got.events[86].ev.type, SNDRV_SEQ_EVENT_NOTEOFF);
	for (const yielded &w : got.events)
		EXPECT_EQ(w.ev.source.client, client->number);
}

// As routing takes them: a client without a MIDI version writes no UMP
// records (the flag is dropped, the record is 28 bytes), a packet has no
// length bits, and a note-on of velocity 0 is the note-off it means.
TEST_P(ReaderTest, YieldsEventsAsRoutingTakesThem)
{
	buffer b;
	snd_seq_event silent = record(SNDRV_SEQ_EVENT_NOTEON);
	silent.data.note.velocity = 0;
	snd_seq_event flagged = record(SNDRV_SEQ_EVENT_PGMCHANGE);
	flagged.flags = SNDRV_SEQ_EVENT_UMP;
	b.classic(flagged);
	b.classic(silent);
	reading got = read_all(b);
	EXPECT_EQ(got.last, 0);
	ASSERT_EQ(got.events.size(), 2u);
	EXPECT_FALSE(hrw_is_ump(&got.events[0].ev));
	EXPECT_EQ(got.events[0].size, EV);
	EXPECT_EQ(got.events[0].ev.type, SNDRV_SEQ_EVENT_PGMCHANGE);
	EXPECT_EQ(got.events[1].ev.type, SNDRV_SEQ_EVENT_NOTEOFF);

	midi_version(SNDRV_SEQ_CLIENT_UMP_MIDI_1_0);
	b = {};
	snd_seq_event packet = record(SNDRV_SEQ_EVENT_NOTEON);
	packet.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	b.ump(packet, 0);
	b.classic(silent);
	got = read_all(b);
	ASSERT_EQ(got.events.size(), 2u);
	EXPECT_EQ(got.events[0].ev.flags & SNDRV_SEQ_EVENT_LENGTH_MASK, 0);
	EXPECT_EQ(got.events[1].ev.type, SNDRV_SEQ_EVENT_NOTEOFF);
}

// What is not a whole event ends the reading with EINVAL: a UMP record cut
// short, data that runs past the buffer's end; a failed copy ends it with
// its code.
TEST_P(ReaderTest, RefusesWhatIsNotWhole)
{
	midi_version(SNDRV_SEQ_CLIENT_UMP_MIDI_2_0);
	buffer cut;
	cut.classic(record(SNDRV_SEQ_EVENT_NOTEON));
	cut.ump(record(SNDRV_SEQ_EVENT_NOTEON), 0);
	cut.bytes.pop_back();
	reading got = read_all(cut);
	EXPECT_EQ(got.events.size(), 1u);
	EXPECT_EQ(got.last, CUSE_ERR_INVALID);

	buffer past;
	past.variable(SNDRV_SEQ_EVENT_SYSEX, 100, 101);
	got = read_all(past);
	EXPECT_TRUE(got.events.empty());
	EXPECT_EQ(got.last, CUSE_ERR_INVALID);

	buffer many;
	for (int i = 0; i < 100; i++)
		many.classic(record(SNDRV_SEQ_EVENT_NOTEON));
	test_host_fail_copies_after(1, CUSE_ERR_FAULT);
	got = read_all(many);
	EXPECT_EQ(got.last, CUSE_ERR_FAULT);
	EXPECT_LT(got.events.size(), 100u);
	EXPECT_FALSE(got.events.empty());
}

// What the write does with each event: a row of the table per rule.
TEST_F(WrittenTest, ClassifiesEachWrittenEvent)
{
	midi_version(SNDRV_SEQ_CLIENT_UMP_MIDI_2_0);
	locked([&] { client->output_pool = 10; });
	auto ev = [](uint8_t type, uint8_t queue = SNDRV_SEQ_QUEUE_DIRECT) {
		written w = {record(type), true};
		w.ev.queue = queue;
		return w;
	};
	auto to = [](written w, uint8_t c, uint8_t p) {
		w.ev.dest = {c, p};
		return w;
	};
	auto variable = [&](uint8_t type, uint32_t len, uint8_t queue = SNDRV_SEQ_QUEUE_DIRECT) {
		written w = ev(type, queue);
		hrw_set_ext(&w.ev, nullptr, len);
		return w;
	};
	auto ump = [](written w) {
		w.ev.flags |= SNDRV_SEQ_EVENT_UMP;
		return w;
	};
	written bad_skew = to(ev(SNDRV_SEQ_EVENT_QUEUE_SKEW), SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_TIMER);
	bad_skew.ev.data.queue.param.skew = {0, 0x10000};
	written too_long = variable(SNDRV_SEQ_EVENT_SYSEX, HRW_MAX_EXT_LEN + 1);
	too_long.data_whole = false;
	using k = hrw_write_kind;
	const struct {
		const char *what;
		written w;
		hrw_write_kind kind;
		int refusal;
	} rows[] = {
		{"a note-on to the subscribers", ev(SNDRV_SEQ_EVENT_NOTEON), k::run, 0},
		{"a note with duration", ev(SNDRV_SEQ_EVENT_NOTE), k::direct, 0},
		{"an echo", ev(SNDRV_SEQ_EVENT_ECHO), k::direct, 0},
		{"to one port", to(ev(SNDRV_SEQ_EVENT_NOTEON), 20, 0), k::direct, 0},
		{"on a queue", ev(SNDRV_SEQ_EVENT_NOTEON, 0), k::scheduled, 0},
		{"a UMP packet to the subscribers", ump(ev(SNDRV_SEQ_EVENT_NOTEON)), k::direct, 0},
		{"a UMP packet of type NONE", ump(ev(SNDRV_SEQ_EVENT_NONE)), k::direct, 0},
		{"SysEx without data", ev(SNDRV_SEQ_EVENT_SYSEX), k::skipped, 0},
		{"BOUNCE", ev(SNDRV_SEQ_EVENT_BOUNCE), k::skipped, 0},
		{"NONE", ev(SNDRV_SEQ_EVENT_NONE), k::skipped, 0},
		{"a variable-length note-on", variable(SNDRV_SEQ_EVENT_NOTEON, 10), k::skipped, 0},
		{"SysEx", variable(SNDRV_SEQ_EVENT_SYSEX, 10), k::direct, 0},
		{"USR_VAR4 on a queue", variable(SNDRV_SEQ_EVENT_USR_VAR4, 10, 0), k::scheduled, 0},
		{"SysEx on a queue filling the pool", variable(SNDRV_SEQ_EVENT_SYSEX, 9 * EV, 0), k::scheduled, 0},
		{"SysEx on a queue past the pool", variable(SNDRV_SEQ_EVENT_SYSEX, 9 * EV + 1, 0), k::refused,
	         CUSE_ERR_NO_MEMORY},
		{"SysEx past the pool, direct", variable(SNDRV_SEQ_EVENT_SYSEX, 9 * EV + 1), k::direct, 0},
		{"SysEx longer than any event", too_long, k::refused, CUSE_ERR_NO_MEMORY},
		{"a skew of 0 to 0:0", bad_skew, k::refused, CUSE_ERR_INVALID},
	};
	for (const auto &row : rows) {
		int refusal = 0;
		const hrw_write_kind kind =
			locked([&] { return hrw_classify_written(client, &row.w.ev, row.w.data_whole, &refusal); });
		EXPECT_EQ(kind, row.kind) << row.what;
		if (row.kind == k::refused) {
			EXPECT_EQ(refusal, row.refusal) << row.what;
		}
	}
}

}  // namespace
