// The queue clock: update arithmetic as tables, the seconds-wrap counter,
// the tick-length floor, and stamping.
#include "frontend/requests.h"
#include "tests/unit/queue_fixture.h"

namespace {

class ClockTest : public QueueTest {
protected:
	// A queue owned by a fresh client, started now.
	hrw_queue *
	started_queue()
	{
		owner = open_client();
		int n = create_queue(owner);
		control(owner, SNDRV_SEQ_EVENT_START, static_cast<uint8_t>(n));
		return &hrw_queues[n];
	}

	static void
	update(hrw_queue *q)
	{
		locked([q] {
			hrw_clock_now();
			hrw_queue_update(q);
		});
	}

	test_file *owner = nullptr;
};

}  // namespace

TEST_F(ClockTest, UpdateCarriesTicksAndRealTime)
{
	struct row {
		const char *what;
		uint64_t start_ns;  // SETPOS_TIME before the steps
		uint64_t step_ns;   // clock advance per update
		int steps;
		uint32_t tick, sec, nsec;
		uint64_t rem;
	};
	const row rows[] = {
		{"one second", 0, NSEC, 1, 192, 1, 0, 64},
		{"two seconds", 0, NSEC, 2, 384, 2, 0, 128},
		{"a thousand millisecond updates lose nothing", 0, NSEC / 1000, 1000, 192, 1, 0, 64},
		{"0.9 s plus 0.2 s", 900000000, 200000000, 1, 211, 1, 100000000, 1041737},
		{"exactly one tick", 0, 5208333, 1, 1, 0, 5208333, 0},
		{"one ns short of a tick", 0, 5208332, 1, 0, 0, 5208332, 5208332},
	};
	for (const row &r : rows) {
		hrw_queue *q = started_queue();
		int n = static_cast<int>(q - hrw_queues);
		control(owner, SNDRV_SEQ_EVENT_SETPOS_TIME, n, r.start_ns / NSEC, r.start_ns % NSEC);
		for (int i = 0; i < r.steps; i++) {
			advance(r.step_ns);
			update(q);
		}
		EXPECT_EQ(q->cur_tick, r.tick) << r.what;
		EXPECT_EQ(q->tick_rem, r.rem) << r.what;
		EXPECT_EQ(q->cur_sec, r.sec) << r.what;
		EXPECT_EQ(q->cur_nsec, r.nsec) << r.what;
		close_client(owner);
	}
}

TEST_F(ClockTest, SecondsWrapIsCountedAndIntervalsStayRight)
{
	set_clock(0xffffffffu, 600000000);
	hrw_queue *q = started_queue();
	uint32_t wraps = hrw_clock_wraps;
	set_clock(uint64_t(1) << 32, 400000000);  // 0.8 s later, low seconds back to 0
	update(q);
	EXPECT_EQ(hrw_clock_wraps, wraps + 1);
	EXPECT_EQ(hrw_clock_sec, 0u);
	EXPECT_EQ(q->cur_sec, 0u);
	EXPECT_EQ(q->cur_nsec, 800000000u);
	EXPECT_EQ(q->cur_tick, 153u);  // 800000000 / 5208333
	EXPECT_EQ(q->tick_rem, 800000000u - 153u * 5208333u);
	close_client(owner);
	set_clock(1000, 0);
}

TEST_F(ClockTest, TickLengthNeverFallsBelowOneNanosecond)
{
	hrw_queue *q = started_queue();
	int n = static_cast<int>(q - hrw_queues);
	// Skew 2^31 - 1 over 1 makes the formula come out at 0.
	control(owner, SNDRV_SEQ_EVENT_QUEUE_SKEW, n, 0x7fffffff, 1);
	EXPECT_EQ(q->skew_base, 1u);
	EXPECT_EQ(q->ns_per_tick, 1u);
	advance(12345);
	update(q);
	EXPECT_EQ(q->cur_tick, 12345u);
	EXPECT_EQ(q->tick_rem, 0u);
	control(owner, SNDRV_SEQ_EVENT_SETPOS_TIME, n, 2, 5);
	EXPECT_EQ(q->cur_tick, 2000000005u);
	close_client(owner);
}

TEST_F(ClockTest, StoppedQueueStandsStill)
{
	hrw_queue *q = started_queue();
	int n = static_cast<int>(q - hrw_queues);
	advance(NSEC);
	update(q);
	control(owner, SNDRV_SEQ_EVENT_STOP, n);
	advance(5 * NSEC);
	snd_seq_queue_status st{};
	st.queue = n;
	ASSERT_EQ(request(hrw_ioctl_get_queue_status, owner, st), 0);
	EXPECT_EQ(st.running, 0);
	EXPECT_EQ(st.tick, 192u) << "a status request does not move a stopped queue";
	EXPECT_EQ(st.time.tv_sec, 1u);

	control(owner, SNDRV_SEQ_EVENT_CONTINUE, n);
	advance(NSEC);
	update(q);
	EXPECT_EQ(q->cur_tick, 384u) << "the stopped time is not counted";
	EXPECT_EQ(q->cur_sec, 2u);
	close_client(owner);
}

TEST_F(ClockTest, StampEvent)
{
	hrw_queue *q = started_queue();
	uint32_t n = static_cast<uint32_t>(q - hrw_queues);
	advance(NSEC / 2);

	snd_seq_event ev{};
	ev.flags = SNDRV_SEQ_TIME_STAMP_REAL | SNDRV_SEQ_TIME_MODE_REL | SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	ev.time.time.tv_sec = 0xaaaaaaaa;
	ev.time.time.tv_nsec = 0xbbbbbbbb;
	ev.queue = 7;
	snd_seq_event before = ev;

	for (uint32_t bad : {uint32_t(HRW_MAX_QUEUES), n + 1}) {
		EXPECT_FALSE(locked([&] { return hrw_stamp_event(bad, false, &ev); })) << bad;
		EXPECT_EQ(memcmp(&ev, &before, sizeof(ev)), 0) << bad;
	}

	ASSERT_TRUE(locked([&] { return hrw_stamp_event(n, false, &ev); }));
	EXPECT_EQ(ev.queue, n);
	EXPECT_EQ(ev.flags, SNDRV_SEQ_EVENT_LENGTH_VARIABLE) << "tick stamp, absolute";
	EXPECT_EQ(ev.time.tick, 96u);
	EXPECT_EQ(ev.time.time.tv_nsec, 0xbbbbbbbbu) << "a tick stamp writes only its 4 bytes";

	ASSERT_TRUE(locked([&] { return hrw_stamp_event(n, true, &ev); }));
	EXPECT_EQ(ev.flags, SNDRV_SEQ_TIME_STAMP_REAL | SNDRV_SEQ_EVENT_LENGTH_VARIABLE);
	EXPECT_EQ(ev.time.time.tv_sec, 0u);
	EXPECT_EQ(ev.time.time.tv_nsec, NSEC / 2);
	close_client(owner);
}

// Stop, continue, position, tempo and skew count the time since the queue's
// last update at the state it had before the change.  Each row starts a
// queue, lets 1 s pass with nobody looking, applies the change, lets
// another second pass and looks at the tick.
TEST_F(ClockTest, ControlCountsTimeSinceTheLastUpdateBeforeTheChange)
{
	struct row {
		const char *what;
		uint8_t type;
		uint32_t p0, p1;
		uint32_t tick;  // after the second second
	};
	const row rows[] = {
		// The first second is kept, the second is not counted.
		{"stop", SNDRV_SEQ_EVENT_STOP, 0, 0, 192},
		// Nothing is lost on a running queue.
		{"continue while running", SNDRV_SEQ_EVENT_CONTINUE, 0, 0, 384},
		// The new position is where the queue stands at the change.
		{"position", SNDRV_SEQ_EVENT_SETPOS_TICK, 1000, 0, 1192},
		// The first second at 192 ticks, the second at twice that.
		{"tempo", SNDRV_SEQ_EVENT_TEMPO, 250000, 0, 576},
		{"skew", SNDRV_SEQ_EVENT_QUEUE_SKEW, 2, 1, 576},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		hrw_queue *q = started_queue();
		uint8_t n = static_cast<uint8_t>(q - hrw_queues);
		advance(NSEC);
		control(owner, r.type, n, r.p0, r.p1);
		advance(NSEC);
		update(q);
		EXPECT_EQ(q->cur_tick, r.tick);
		close_client(owner);
	}
}

TEST_F(ClockTest, SetQueueTempoCountsTheTimeBeforeAndWakesTheTimer)
{
	hrw_queue *q = started_queue();
	advance(NSEC);
	snd_seq_queue_tempo t{};
	t.queue = static_cast<int>(q - hrw_queues);
	t.tempo = 250000;
	t.ppq = 96;
	uint32_t kicks = hrw_timer_kicks;
	ASSERT_EQ(request(hrw_ioctl_set_queue_tempo, owner, t), 0);
	EXPECT_NE(hrw_timer_kicks, kicks) << "the deadline depends on the tick length";
	advance(NSEC);
	update(q);
	EXPECT_EQ(q->cur_tick, 576u);
	close_client(owner);
}
