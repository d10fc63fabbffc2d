// Scheduling order and wake-ups, the timer pass releasing due events, and
// queue control by events to 0:0.  Releases are observed as echo events
// coming back into the writer's input ring.
#include "frontend/requests.h"
#include "route/route.h"
#include "tests/unit/queue_fixture.h"

namespace {

class ScheduleTest : public QueueTest {
protected:
	void
	SetUp() override
	{
		QueueTest::SetUp();
		a = open_echo_client();
		q = static_cast<uint8_t>(create_queue(a));
		hq = &hrw_queues[q];
	}

	void
	start(uint8_t n)
	{
		control(a, SNDRV_SEQ_EVENT_START, n);
	}

	test_file *a = nullptr;
	uint8_t q = 0;
	hrw_queue *hq = nullptr;
};

}  // namespace

TEST_F(ScheduleTest, ListsStayInTimeOrderTiesFirstInFirstOut)
{
	uint32_t kicks = hrw_timer_kicks;
	schedule(a, event_at(q, 30, 1));
	EXPECT_EQ(hrw_timer_kicks, kicks + 1) << "first cell of an empty list";
	schedule(a, event_at(q, 40, 2));
	EXPECT_EQ(hrw_timer_kicks, kicks + 1) << "appended: no wake-up";
	schedule(a, event_at(q, 30, 3));
	schedule(a, event_at(q, 35, 4));
	EXPECT_EQ(hrw_timer_kicks, kicks + 1);
	schedule(a, event_at(q, 10, 5));
	EXPECT_EQ(hrw_timer_kicks, kicks + 2) << "new earliest cell";
	schedule(a, event_at(q, 30, 6));
	EXPECT_EQ(tags(hq->tick_events), (std::vector<int>{5, 1, 3, 6, 4, 2}));

	// Ticks compare as serial numbers: 0xfffffff0 comes before 5.
	schedule(a, event_at(q, 0xfffffff0u, 7));
	EXPECT_EQ(tags(hq->tick_events).front(), 7);

	schedule(a, event_real(q, 2 * NSEC, 8));
	schedule(a, event_real(q, NSEC + 999999999, 9));
	schedule(a, event_real(q, 2 * NSEC, 10));
	EXPECT_EQ(tags(hq->time_events), (std::vector<int>{9, 8, 10}));
	EXPECT_EQ(hq->event_count, 10);
	EXPECT_EQ(test_client(a)->pool_used, 10);
}

TEST_F(ScheduleTest, RelativeTimesCountFromThePresent)
{
	control(a, SNDRV_SEQ_EVENT_SETPOS_TICK, q, 100);
	snd_seq_event ev = event_at(q, 10, 1);
	ev.flags = SNDRV_SEQ_TIME_MODE_REL;
	schedule(a, ev);
	ASSERT_NE(hq->tick_events.first, nullptr);
	EXPECT_EQ(hq->tick_events.first->event.time.tick, 110u);
	EXPECT_EQ(hq->tick_events.first->event.flags, 0) << "made absolute";
	locked([&] { hrw_drop_client_events(test_client(a)); });

	// A running queue left alone for a second stands 192 ticks further on
	// (120 beats a minute, 96 a beat), though nothing brought it up to date.
	start(q);
	advance(NSEC);
	ev = event_at(q, 96, 1);
	ev.flags = SNDRV_SEQ_TIME_MODE_REL;
	schedule(a, ev);
	ASSERT_NE(hq->tick_events.first, nullptr);
	EXPECT_EQ(hq->tick_events.first->event.time.tick, 192u + 96u);
	locked([&] { hrw_drop_client_events(test_client(a)); });
	control(a, SNDRV_SEQ_EVENT_STOP, q);

	struct row {
		uint32_t at_sec, at_nsec, rel_sec, rel_nsec, sec, nsec;
	};
	const row rows[] = {
		{3, 700000000, 0, 500000000, 4, 200000000},
		{3, 200000000, 1, 300000000, 4, 500000000},
		{0, 999999999, 0, 1, 1, 0},
	};
	for (const row &r : rows) {
		control(a, SNDRV_SEQ_EVENT_SETPOS_TIME, q, r.at_sec, r.at_nsec);
		snd_seq_event rt = event_real(q, 0, 2);
		rt.flags |= SNDRV_SEQ_TIME_MODE_REL;
		rt.time.time = {r.rel_sec, r.rel_nsec};
		schedule(a, rt);
		hrw_sched_event *cell = hq->time_events.first;
		ASSERT_NE(cell, nullptr);
		EXPECT_EQ(cell->event.time.time.tv_sec, r.sec);
		EXPECT_EQ(cell->event.time.time.tv_nsec, r.nsec);
		EXPECT_EQ(cell->event.flags, SNDRV_SEQ_TIME_STAMP_REAL);
		locked([&] { hrw_drop_client_events(test_client(a)); });
	}
}

TEST_F(ScheduleTest, BadOrFreeQueueDropsTheEvent)
{
	int free_q = create_queue(a);
	snd_seq_queue_info del{};
	del.queue = free_q;
	ASSERT_EQ(request(hrw_ioctl_delete_queue, a, del), 0);
	for (int n : {40, free_q, int(SNDRV_SEQ_QUEUE_DIRECT)})
		schedule(a, event_at(static_cast<uint8_t>(n), 1));
	EXPECT_EQ(test_client(a)->pool_used, 0);
	for (const hrw_queue &e : hrw_queues)
		EXPECT_EQ(e.event_count, 0);
}

TEST_F(ScheduleTest, PassReleasesAtTheEventsTimeNotBefore)
{
	start(q);
	schedule(a, event_at(q, 192, 1));     // due at 999999936 ns
	schedule(a, event_real(q, NSEC, 2));  // due at 1 s
	EXPECT_EQ(pass(), 999999936u) << "ns to the earliest";

	advance(999999935);  // one ns short of tick 192
	EXPECT_EQ(pass(), 1u);
	EXPECT_TRUE(received(a).empty());
	advance(1);
	EXPECT_EQ(pass(), 64u);
	EXPECT_EQ(received(a), (std::vector<int>{1}));
	advance(63);
	EXPECT_EQ(pass(), 1u);
	EXPECT_TRUE(received(a).empty());
	advance(1);
	EXPECT_EQ(pass(), ~uint64_t(0)) << "nothing left";
	EXPECT_EQ(received(a), (std::vector<int>{2}));
	EXPECT_EQ(hq->event_count, 0);
	EXPECT_EQ(test_client(a)->pool_used, 0);
}

TEST_F(ScheduleTest, ReleaseOrderRealTimeBeforeTicksQueuesAscending)
{
	uint8_t q2 = static_cast<uint8_t>(create_queue(a));
	start(q);
	start(q2);
	schedule(a, event_at(q2, 0, 1));
	schedule(a, event_at(q, 5, 2));
	schedule(a, event_at(q, 5, 3));
	schedule(a, event_real(q, NSEC / 2, 4));
	schedule(a, event_at(q, 1, 5));
	advance(NSEC);
	pass();
	EXPECT_EQ(received(a), (std::vector<int>{4, 5, 2, 3, 1}));
}

TEST_F(ScheduleTest, StoppedQueueHoldsItsEvents)
{
	schedule(a, event_at(q, 0, 1));
	EXPECT_EQ(pass(), ~uint64_t(0)) << "never started: not looked at";
	start(q);
	control(a, SNDRV_SEQ_EVENT_STOP, q);
	advance(NSEC);
	pass();
	EXPECT_EQ(hq->event_count, 1);
	control(a, SNDRV_SEQ_EVENT_CONTINUE, q);
	pass();
	EXPECT_EQ(received(a), (std::vector<int>{1}));
}

TEST_F(ScheduleTest, TempoEventOnItsOwnQueueTakesEffectAtItsTick)
{
	start(q);
	snd_seq_event tempo = control_event(a, SNDRV_SEQ_EVENT_TEMPO, q, 250000);
	tempo.queue = q;
	tempo.time.tick = 96;
	schedule(a, tempo);
	schedule(a, event_at(q, 192, 1));

	advance(NSEC / 2);  // tick 96 with 32 ns over
	uint64_t next = pass();
	EXPECT_EQ(hq->tempo, 250000u);
	EXPECT_EQ(hq->ns_per_tick, 2604166u);
	// Tick 192 comes 96 short ticks after tick 96, less the 32 ns already run.
	EXPECT_EQ(next, 96u * 2604166u - 32u);
	advance(next - 1);
	pass();
	EXPECT_TRUE(received(a).empty());
	advance(1);
	pass();
	EXPECT_EQ(received(a), (std::vector<int>{1}));
	EXPECT_EQ(hq->cur_tick, 192u);
}

TEST_F(ScheduleTest, ControlEventReleasedInAPassGetsAnotherPass)
{
	// q (lower number) is stopped; q2's START for q falls due first.
	uint8_t q2 = static_cast<uint8_t>(create_queue(a));
	start(q2);
	snd_seq_event go = control_event(a, SNDRV_SEQ_EVENT_START, q);
	go.queue = q2;
	schedule(a, go);
	schedule(a, event_at(q, 0, 1));
	pass();
	EXPECT_EQ(hq->event_count, 0);
	EXPECT_EQ(received(a), (std::vector<int>{1}));

	// A SETPOS_TICK for q released from q2 moves q past its next event.
	schedule(a, event_at(q, 500, 2));
	snd_seq_event jump = control_event(a, SNDRV_SEQ_EVENT_SETPOS_TICK, q, 500);
	jump.queue = q2;
	schedule(a, jump);
	EXPECT_EQ(pass(), ~uint64_t(0));
	EXPECT_EQ(received(a), (std::vector<int>{2}));
}

TEST_F(ScheduleTest, QueueControlChecksAndOperations)
{
	test_file *b = open_client();
	int32_t nb = test_client(b)->number;
	uint8_t locked_q = static_cast<uint8_t>(create_queue(a, true));
	hrw_queue *lq = &hrw_queues[locked_q];

	// Not the owner of a locked queue: ignored.
	control(b, SNDRV_SEQ_EVENT_START, locked_q);
	EXPECT_FALSE(lq->flags & HRW_Q_RUNNING);
	// Unlocked: anyone may start it.
	control(b, SNDRV_SEQ_EVENT_START, q);
	EXPECT_TRUE(hq->flags & HRW_Q_RUNNING);
	control(b, SNDRV_SEQ_EVENT_STOP, q);
	// Addressed to 0:1 it steers nothing.
	snd_seq_event ev = control_event(b, SNDRV_SEQ_EVENT_START, q);
	ev.dest.port = SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE;
	locked([&] { hrw_steer_queue(&ev); });
	EXPECT_FALSE(hq->flags & HRW_Q_RUNNING);

	// A device's Start byte: 0:0, zero data, so queue 0 for the device.
	snd_seq_event midi_start{};
	midi_start.type = SNDRV_SEQ_EVENT_START;
	midi_start.source.client = static_cast<uint8_t>(nb);
	ASSERT_EQ(q, 0);
	hq->cur_tick = 50;
	locked([&] { hrw_steer_queue(&midi_start); });
	EXPECT_TRUE(hq->flags & HRW_Q_RUNNING);
	EXPECT_EQ(hq->cur_tick, 0u);
	hq->flags |= HRW_Q_LOCKED;
	control(b, SNDRV_SEQ_EVENT_STOP, q);
	EXPECT_TRUE(hq->flags & HRW_Q_RUNNING) << "locked now: b's STOP is ignored";
	hq->flags &= ~HRW_Q_LOCKED;

	control(a, SNDRV_SEQ_EVENT_SETPOS_TICK, q, 192);
	EXPECT_EQ(hq->cur_sec, 0u);
	EXPECT_EQ(hq->cur_nsec, 999999936u);
	control(a, SNDRV_SEQ_EVENT_SETPOS_TIME, q, 1, 0);
	EXPECT_EQ(hq->cur_tick, 192u);
	EXPECT_EQ(hq->tick_rem, 64u);

	for (int32_t bad : {0, -1}) {
		control(a, SNDRV_SEQ_EVENT_TEMPO, q, static_cast<uint32_t>(bad));
		EXPECT_EQ(hq->tempo, 500000u);
		control(a, SNDRV_SEQ_EVENT_QUEUE_SKEW, q, 2, static_cast<uint32_t>(bad));
		EXPECT_EQ(hq->skew_base, 0x10000u);
	}
	control(a, SNDRV_SEQ_EVENT_QUEUE_SKEW, q, 6, 3);
	EXPECT_EQ(hq->skew_base, 3u);
	EXPECT_EQ(hq->ns_per_tick, 2604166u);
	control(a, SNDRV_SEQ_EVENT_TEMPO, q, 1000000);
	EXPECT_EQ(hq->ns_per_tick, 5208333u);

	// Bad queue numbers end every operation silently.
	control(a, SNDRV_SEQ_EVENT_START, 40);
	control(a, SNDRV_SEQ_EVENT_TEMPO, 200, 1);
}

// A real-time event whose nanoseconds are out of range (a client's bad
// write) must not make the timer sleep for ever and hold back the events
// behind it: it looks again within a second.
TEST_F(ScheduleTest, BadNanosecondsNeverMeanAnEndlessWait)
{
	start(q);
	snd_seq_event bad = event_real(q, 0, 1);
	bad.time.time.tv_sec = 1;
	bad.time.time.tv_nsec = 0x80000000u;
	schedule(a, bad);
	schedule(a, event_real(q, 3 * NSEC, 2));
	uint64_t next = pass();
	EXPECT_LE(next, 2 * NSEC);
	advance(3 * NSEC);
	pass();
	EXPECT_EQ(received(a), (std::vector<int>{1, 2}));
}

namespace {

// A note with duration arrives as it stands at its time; its note-off
// (off_velocity, same source and destination) follows `duration` later:
// ticks or milliseconds on the note's queue, milliseconds for a direct note.
// Until then the off is the sender's event, in its pool and removable.
TEST_F(ScheduleTest, NoteWithDurationIsFollowedByItsNoteOff)
{
	struct row {
		const char *what;
		bool direct, real;
		uint64_t note_ns;  // when the note is due, from the queue's start
		uint32_t duration;
		uint64_t off_ns;  // when its off is due
	};
	const uint64_t tick = hq->ns_per_tick;
	const row rows[] = {
		{"ticks", false, false, 10 * tick, 96, 106 * tick},
		{"real time", false, true, 10000000, 250, 260000000},
		{"direct", true, false, 0, 40, 40000000},
	};
	hrw_client *c = test_client(a);
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		snd_seq_event note = r.real ? event_real(q, r.note_ns) : event_at(q, uint32_t(r.note_ns / tick));
		note.type = SNDRV_SEQ_EVENT_NOTE;
		note.dest = {static_cast<uint8_t>(c->number), 0};
		note.data.note = {3, 60, 100, 33, r.duration};
		// From the queue's start to the note's time.
		auto play = [&] {
			set_clock(1000, 0);
			start(q);
			if (r.direct) {
				note.queue = SNDRV_SEQ_QUEUE_DIRECT;
				note.source.client = static_cast<uint8_t>(c->number);
				locked([&] { hrw_dispatch_event(c, &note); });
			} else {
				schedule(a, note);
				set_clock(1000, r.note_ns);
				pass();
			}
		};
		play();
		auto take = [&] {
			return locked([&] {
				std::vector<snd_seq_event> out;
				for (; c->program->in_read != c->program->in_write; c->program->in_read++)
					out.push_back(c->program->in_ring[c->program->in_read % HRW_IN_RING_SIZE]);
				return out;
			});
		};
		std::vector<snd_seq_event> got = take();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].type, SNDRV_SEQ_EVENT_NOTEON) << "readers know a note by its note-on";
		EXPECT_EQ(got[0].data.note.velocity, 100);
		EXPECT_EQ(c->pool_used, 1) << "the off waits in the sender's pool";

		set_clock(1000, r.off_ns - 1000);
		pass();
		EXPECT_TRUE(take().empty()) << "the off came early";
		set_clock(1000, r.off_ns);
		pass();
		got = take();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].type, SNDRV_SEQ_EVENT_NOTEOFF);
		EXPECT_EQ(got[0].source.client, c->number);
		EXPECT_EQ(got[0].dest.client, c->number);
		EXPECT_EQ(got[0].dest.port, 0);
		EXPECT_EQ(got[0].data.note.channel, 3);
		EXPECT_EQ(got[0].data.note.note, 60);
		EXPECT_EQ(got[0].data.note.velocity, 33);
		EXPECT_EQ(c->pool_used, 0);

		// An off not yet due goes with the sender's output.
		play();
		take();
		ASSERT_EQ(c->pool_used, 1);
		snd_seq_remove_events rm{};
		rm.remove_mode = SNDRV_SEQ_REMOVE_OUTPUT;
		ASSERT_EQ(request(hrw_ioctl_remove_events, a, rm), 0);
		EXPECT_EQ(c->pool_used, 0);
		set_clock(1010, 0);
		pass();
		EXPECT_TRUE(take().empty());
		control(a, SNDRV_SEQ_EVENT_STOP, q);
	}
}

TEST_F(ScheduleTest, OffWithoutRoomInThePoolIsCountedAsLost)
{
	hrw_client *c = test_client(a);
	snd_seq_event note = event_at(SNDRV_SEQ_QUEUE_DIRECT, 0);
	note.type = SNDRV_SEQ_EVENT_NOTE;
	note.source.client = static_cast<uint8_t>(c->number);
	note.dest = {static_cast<uint8_t>(c->number), 0};
	note.data.note = {3, 60, 100, 33, 40};
	locked([&] {
		c->pool_used = HRW_POOL_SIZE;
		hrw_dispatch_event(c, &note);
	});
	EXPECT_EQ(c->program->in_write - c->program->in_read, 1u) << "the note itself goes out";
	EXPECT_EQ(c->event_lost, 1);
	EXPECT_EQ(hrw_direct_offs.event_count, 0);
	locked([&] {
		c->pool_used = 0;
		c->event_lost = 0;
	});
}

}  // namespace
