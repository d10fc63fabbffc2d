// The queue requests as tables of request, result and state after; the
// user bookkeeping; clean-up when a client goes; removal of scheduled
// events; pool accounting and the write-room wake-up.
#include <cstring>
#include <string>

#include "frontend/requests.h"
#include "queue/schedule.h"
#include "tests/unit/queue_fixture.h"
#include "timer/timer.h"

namespace {

// One function type for all queue requests, so a table can hold the handlers as plain pointers and
// a row can be told apart by comparing its pointer.
typedef int hrw_handler(hrw_client *, void *);

struct handler_case {
	const char *name;
	hrw_handler *handler;
};

// clang-format off
const handler_case looked_up[] = {
	{"delete", hrw_ioctl_delete_queue},       {"get_info", hrw_ioctl_get_queue_info},
	{"set_info", hrw_ioctl_set_queue_info},   {"get_status", hrw_ioctl_get_queue_status},
	{"get_tempo", hrw_ioctl_get_queue_tempo}, {"set_tempo", hrw_ioctl_set_queue_tempo},
	{"get_timer", hrw_ioctl_get_queue_timer}, {"set_timer", hrw_ioctl_set_queue_timer},
	{"get_client", hrw_ioctl_get_queue_client}, {"set_client", hrw_ioctl_set_queue_client},
};
// clang-format on

// A request buffer as the dispatcher hands it over.
struct arg_buf {
	// Handlers take a void pointer and cannot check its size, so the buffer has to be at least as
	// large as the biggest request struct passed through it, and aligned for that struct's widest
	// field.
	alignas(8) unsigned char b[192];
};

// Builds a request from the two leading 32-bit fields and leaves the rest zero. The first is the
// queue number; the second depends on the request, such as the owner for set_info or the timer
// type for set_timer.
arg_buf
queue_arg(int32_t queue, int32_t field4)
{
	arg_buf a{};
	memcpy(a.b, &queue, 4);
	memcpy(a.b + 4, &field4, 4);
	return a;
}

}  // namespace

// Walks the queue table from empty to full, then opens one gap in it. Queue 0 is checked in detail
// because it shows the defaults a new queue starts with.
TEST_F(QueueTest, CreateTakesLowestFreeEntryUntilTableIsFull)
{
	test_file *a = open_client();
	snd_seq_queue_info info{};
	// These fields are no input to the request. They carry values only so that the checks below
	// can tell whether the reply overwrites them.
	info.flags = 0x1234;
	info.reserved[0] = 7;
	ASSERT_EQ(request(hrw_ioctl_create_queue, a, info), 0);
	EXPECT_EQ(info.queue, 0);
	EXPECT_EQ(info.owner, test_client(a)->number);
	EXPECT_STREQ(info.name, "Queue-0");
	EXPECT_EQ(info.flags, 0x1234u) << "other bytes go back as sent";
	EXPECT_EQ(info.reserved[0], 7);
	const hrw_queue &q0 = hrw_queues[0];
	EXPECT_EQ(q0.flags, HRW_Q_ALLOCATED);
	EXPECT_EQ(q0.tempo, 500000u);
	EXPECT_EQ(q0.ppq, 96);
	EXPECT_EQ(q0.skew_value, 0x10000u);
	EXPECT_EQ(q0.skew_base, 0x10000u);
	EXPECT_EQ(q0.resolution, 1000u);
	// 500000 us per quarter note over 96 ticks is 500000 * 1000 / 96 = 5208333.3 ns, rounded down.
	// The equal skew value and base leave it unscaled.
	EXPECT_EQ(q0.ns_per_tick, 5208333u);

	// Entry 0 is taken already, so the loop fills the remainder of the table and each call must
	// return the next index. Odd entries are made locked, which the check on queue 1 relies on.
	for (int n = 1; n < HRW_MAX_QUEUES; n++)
		ASSERT_EQ(create_queue(a, n % 2), n);
	EXPECT_TRUE(hrw_queues[1].flags & HRW_Q_LOCKED);
	EXPECT_EQ(create_queue(a), CUSE_ERR_NO_MEMORY);

	// With the table full, deleting 5 leaves exactly one free entry, so the next create can return
	// no other number.
	auto del = queue_arg(5, 0);
	ASSERT_EQ(request(hrw_ioctl_delete_queue, a, del), 0);
	// 70 characters do not fit the name field: the first 63 are kept and a NUL ends them.
	std::string long_name(70, 'x');
	EXPECT_EQ(create_queue(a, false, long_name.c_str()), 5);
	EXPECT_EQ(std::string(hrw_queues[5].name), long_name.substr(0, 63));
}

TEST_F(QueueTest, EveryLookupRefusesBadAndFreeQueues)
{
	test_file *a = open_client();
	// The caller's own number goes into the second field because set_info also answers
	// CUSE_ERR_INVALID when another client is named as owner, and that would hide the queue lookup
	// this test is after.
	int32_t me = test_client(a)->number;
	// Created and deleted again, this number is within the table but its entry is free. The lookup
	// must therefore test the allocated state as well as the range.
	int free_q = create_queue(a);
	auto del = queue_arg(free_q, 0);
	ASSERT_EQ(request(hrw_ioctl_delete_queue, a, del), 0);

	for (const handler_case &h : looked_up) {
		for (int32_t n : {40, -1, 32, free_q}) {
			// The buffer is built anew for each call, so whatever one handler writes into it
			// cannot reach the next.
			auto arg = queue_arg(n, me);
			EXPECT_EQ(request(h.handler, a, arg), CUSE_ERR_INVALID) << h.name << " queue " << n;
		}
	}
}

// A client that does not own a queue may change it while it is unlocked, and gets CUSE_ERR_OTHER
// once it is locked. Deleting is stricter: it is refused to a non-owner in both states, and with
// CUSE_ERR_INVALID.
TEST_F(QueueTest, OwnerAndLockRule)
{
	struct row {
		const char *what;
		bool lock;
		hrw_handler *handler;
		int expect;
	};
	const row rows[] = {
		{"take over unlocked", false, hrw_ioctl_set_queue_info, 0},
		{"take over locked", true, hrw_ioctl_set_queue_info, CUSE_ERR_OTHER},
		{"tempo unlocked", false, hrw_ioctl_set_queue_tempo, 0},
		{"tempo locked", true, hrw_ioctl_set_queue_tempo, CUSE_ERR_OTHER},
		{"timer unlocked", false, hrw_ioctl_set_queue_timer, 0},
		{"timer locked", true, hrw_ioctl_set_queue_timer, CUSE_ERR_OTHER},
		{"delete unlocked", false, hrw_ioctl_delete_queue, CUSE_ERR_INVALID},
		{"delete locked", true, hrw_ioctl_delete_queue, CUSE_ERR_INVALID},
	};
	test_file *owner = open_client();
	test_file *other = open_client();
	int32_t me = test_client(other)->number;
	for (const row &r : rows) {
		int q = create_queue(owner, r.lock, "shared");
		arg_buf arg = queue_arg(q, me);
		// The tempo request needs valid values, or it would be refused for its contents and not by
		// the lock rule. A skew of 0/0 counts as not given.
		if (r.handler == hrw_ioctl_set_queue_tempo) {
			snd_seq_queue_tempo t{q, 400000, 48, 0, 0};
			memcpy(arg.b, &t, sizeof(t));
		} else if (r.handler == hrw_ioctl_set_queue_timer) {
			arg = queue_arg(q, SNDRV_SEQ_TIMER_ALSA);
		}
		EXPECT_EQ(request(r.handler, other, arg), r.expect) << r.what;
		// Ownership moves only when set_info succeeds. An accepted tempo or timer change by a
		// stranger leaves the owner as it was.
		int32_t want_owner =
			(r.handler == hrw_ioctl_set_queue_info && r.expect == 0) ? me : test_client(owner)->number;
		EXPECT_EQ(hrw_queues[q].owner, want_owner) << r.what;
		EXPECT_TRUE(hrw_queues[q].flags & HRW_Q_ALLOCATED) << r.what;
		if (r.expect != 0) {
			// This is the default rate. Had the locked row's tempo of 400000 over 48 ticks been
			// applied, the value would be 8333333.
			EXPECT_EQ(hrw_queues[q].ns_per_tick, 5208333u) << r.what << ": a refusal changes nothing";
		}
		// The entry is cleared directly under the lock, not by a delete request, because after the
		// take-over row the queue no longer belongs to the client that created it.
		locked([&] { hrw_queue_clear(&hrw_queues[q]); });
	}

	// Naming someone else as owner is refused before the queue is looked at.
	int q = create_queue(owner);
	auto arg = queue_arg(q, test_client(owner)->number);
	EXPECT_EQ(request(hrw_ioctl_set_queue_info, other, arg), CUSE_ERR_INVALID);
	arg = queue_arg(40, test_client(owner)->number);
	EXPECT_EQ(request(hrw_ioctl_set_queue_info, other, arg), CUSE_ERR_INVALID);
}

// Each row sends one tempo request to a new queue and compares the stored state. A refused row
// must still show the defaults in full, so no field may be stored before all checks have passed.
TEST_F(QueueTest, SetQueueTempoChecksInOrder)
{
	struct row {
		uint32_t tempo;
		int32_t ppq;
		uint32_t skew_value, skew_base;
		int expect;
		uint32_t skew_after;  // skew_base the queue keeps
		// The length is tempo * 1000 / ppq, scaled by skew_base / skew_value and rounded down:
		// 5208333 * 0x10000 / 0x20000 gives 2604166. It needs 64 bits, as the largest tempo at 1
		// tick per quarter gives 4294967295000. For 1 us over 2000 ticks the division yields 0,
		// which is raised to 1.
		uint64_t ns_after;
	};
	// clang-format off
	const row rows[] = {
		{0, 96, 0x10000, 0x10000, CUSE_ERR_INVALID, 0x10000, 5208333},
		{500000, 0, 0x10000, 0x10000, CUSE_ERR_INVALID, 0x10000, 5208333},
		{500000, -5, 0x10000, 0x10000, CUSE_ERR_INVALID, 0x10000, 5208333},
		{500000, 96, 1, 3, CUSE_ERR_INVALID, 0x10000, 5208333},
		{1000000, 48, 0, 0, 0, 0x10000, 20833333},          // both 0 keep the skew
		{500000, 96, 1, 0, CUSE_ERR_INVALID, 0x10000, 5208333},  // base 0 alone is no skew
		{500000, 96, 0, 4, CUSE_ERR_INVALID, 0x10000, 5208333},  // value 0 alone neither
		{500000, 96, 0x20000, 0x20000, 0, 0x20000, 5208333},  // base 2^17 taken
		{500000, 96, 0x20000, 0x10000, 0, 0x10000, 2604166},  // skew doubles the rate
		{0xffffffff, 1, 0x10000, 0x10000, 0, 0x10000, 4294967295000ull},
		{1, 2000, 0x10000, 0x10000, 0, 0x10000, 1},  // floor: never 0 ns per tick
	};
	// clang-format on
	test_file *a = open_client();
	for (const row &r : rows) {
		// A new queue for each row keeps an accepted tempo from showing up as the state after a
		// later refusal.
		int q = create_queue(a);
		snd_seq_queue_tempo t{q, r.tempo, r.ppq, r.skew_value, r.skew_base};
		EXPECT_EQ(request(hrw_ioctl_set_queue_tempo, a, t), r.expect) << r.tempo << "/" << r.ppq;
		const hrw_queue &hq = hrw_queues[q];
		EXPECT_EQ(hq.skew_base, r.skew_after) << r.tempo << "/" << r.ppq;
		EXPECT_EQ(hq.ns_per_tick, r.ns_after) << r.tempo << "/" << r.ppq;
		if (r.expect == 0) {
			EXPECT_EQ(hq.tempo, r.tempo);
			EXPECT_EQ(hq.ppq, r.ppq);
		}

		snd_seq_queue_tempo back{};
		// The pattern makes bytes the reply fails to write visible. With a zeroed struct the two
		// checks for 0 below would pass even if the handler left those bytes alone.
		memset(&back, 0x55, sizeof(back));
		back.queue = q;
		ASSERT_EQ(request(hrw_ioctl_get_queue_tempo, a, back), 0);
		EXPECT_EQ(back.tempo, hq.tempo);
		EXPECT_EQ(back.skew_base, hq.skew_base);
		EXPECT_EQ(back.reserved[21], 0);
		EXPECT_EQ(back.tempo_base, 0) << "reserved bytes to a caller of no declared protocol";
		locked([&] { hrw_queue_clear(&hrw_queues[q]); });
	}
}

TEST_F(QueueTest, InfoNamedTimerReplies)
{
	test_file *a = open_client();
	int q0 = create_queue(a, false, "song");
	// The second queue shares the name but is locked, so the info reply has a lock to report and
	// the search by name has two candidates.
	int q1 = create_queue(a, true, "song");
	ASSERT_EQ(q1, q0 + 1);

	snd_seq_queue_info info{};
	memset(&info, 0x55, sizeof(info));
	info.queue = q1;
	ASSERT_EQ(request(hrw_ioctl_get_queue_info, a, info), 0);
	EXPECT_EQ(info.owner, test_client(a)->number);
	EXPECT_EQ(info.locked, 1);
	EXPECT_STREQ(info.name, "song");
	EXPECT_EQ(info.flags, 0u);
	EXPECT_EQ(info.reserved[59], 0);

	// The lowest of two equal names; bits of the locked byte beyond bit 0 kept.
	snd_seq_queue_info named{};
	strcpy(named.name, "song");
	named.locked = 0xf0;
	ASSERT_EQ(request(hrw_ioctl_get_named_queue, a, named), 0);
	EXPECT_EQ(named.queue, q0);
	EXPECT_EQ(named.locked, 0xf0);
	strcpy(named.name, "none");
	EXPECT_EQ(request(hrw_ioctl_get_named_queue, a, named), CUSE_ERR_INVALID);

	// SET_QUEUE_INFO renames, and an empty name is copied too.
	snd_seq_queue_info set{};
	set.queue = q0;
	set.owner = test_client(a)->number;
	ASSERT_EQ(request(hrw_ioctl_set_queue_info, a, set), 0);
	EXPECT_STREQ(hrw_queues[q0].name, "");

	snd_seq_queue_timer timer{};
	timer.queue = q0;
	// Only type 0 is accepted. The later requests reuse this struct, which is why the loop sets
	// the type back to 0.
	timer.type = 1;
	EXPECT_EQ(request(hrw_ioctl_set_queue_timer, a, timer), CUSE_ERR_INVALID);
	// A new queue runs on the high-resolution timer; one of the global
	// timers is kept, any other id gets the system timer.
	auto timer_of = [&](int queue) {
		snd_seq_queue_timer t;
		// Filled with a pattern first, so the type of 0 checked below must come from the reply.
		memset(&t, 0x55, sizeof(t));
		t.queue = queue;
		EXPECT_EQ(request(hrw_ioctl_get_queue_timer, a, t), 0);
		EXPECT_EQ(t.type, 0);
		snd_timer_id id;
		memcpy(&id, t.u.alsa.id, sizeof(id));
		return std::make_pair(id, t.u.alsa.resolution);
	};
	EXPECT_EQ(timer_of(q0).first.device, SNDRV_TIMER_GLOBAL_HRTIMER);
	// The last two ids are not of the global class, so they fall back to the system timer. The
	// card of 0 they send reads back as -1, which shows that the whole id is replaced and not just
	// its device.
	struct {
		snd_timer_id id;
		int32_t device;
	} cases[] = {
		{hrw_tmr_global_id(SNDRV_TIMER_GLOBAL_SYSTEM), SNDRV_TIMER_GLOBAL_SYSTEM},
		{hrw_tmr_global_id(SNDRV_TIMER_GLOBAL_HRTIMER), SNDRV_TIMER_GLOBAL_HRTIMER},
		{{0, 0, 0, 0, 0}, SNDRV_TIMER_GLOBAL_SYSTEM},
		{{3, 0, 0, 0, 0}, SNDRV_TIMER_GLOBAL_SYSTEM},
	};
	for (const auto &c : cases) {
		timer.type = 0;
		memcpy(timer.u.alsa.id, &c.id, sizeof(c.id));
		// The resolution is stored as sent, also in the rows where the id beside it is replaced.
		timer.u.alsa.resolution = 77;
		ASSERT_EQ(request(hrw_ioctl_set_queue_timer, a, timer), 0);
		auto [id, resolution] = timer_of(q0);
		EXPECT_EQ(id.dev_class, SNDRV_TIMER_CLASS_GLOBAL);
		EXPECT_EQ(id.card, -1);
		EXPECT_EQ(id.device, c.device) << c.id.dev_class << "," << c.id.device;
		EXPECT_EQ(resolution, 77u);
	}
}

// The creator is the queue's first user.  Another client joining and
// leaving is never the first or the last user, so the creator's timing
// stays; only a queue nobody uses is reset by its next user.
TEST_F(QueueTest, CreatorIsFirstUserLastUserStops)
{
	test_file *a = open_client();
	test_file *b = open_client();
	int q = create_queue(a);
	hrw_queue &hq = hrw_queues[q];
	EXPECT_EQ(hq.user_count, 1);
	EXPECT_FALSE(hq.flags & HRW_Q_RUNNING) << "a new queue waits to be started";
	// Both values differ from those of a fresh queue, so the rows can tell a reset from a queue
	// left alone. The tick of 55 must be gone once the creator's first request has started the
	// queue from zero.
	snd_seq_queue_tempo t{q, 250000, 192, 0, 0};
	ASSERT_EQ(request(hrw_ioctl_set_queue_tempo, a, t), 0);
	hq.cur_tick = 55;

	// The rows run in order on one queue and build on each other. The users go from a, to a and b,
	// to b alone, to nobody, and back to b.
	struct row {
		test_file *who;
		int32_t used;
		int32_t count_after;
		bool running_after;
		uint32_t tempo_after;
	};
	// clang-format off
	const row rows[] = {
		{a, 1, 1, true, 250000},   // the creator again: started from zero, timing kept
		{b, 0, 1, true, 250000},   // not a user: nothing to clear
		{b, -1, 1, true, 250000},  // negative: changes nothing
		{b, 1, 2, true, 250000},
		{a, 0, 1, true, 250000},
		{b, 0, 0, false, 250000},  // the last one leaves
		{b, 1, 1, true, 500000},   // first user of an unused queue: defaults back
	};
	// clang-format on
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "client " << test_client(r.who)->number << " used " << r.used);
		// 99 is a wrong client number on purpose: the handler goes by the caller and writes the
		// caller's number into the reply.
		snd_seq_queue_client qc{q, 99, r.used};
		ASSERT_EQ(request(hrw_ioctl_set_queue_client, r.who, qc), 0);
		EXPECT_EQ(qc.client, test_client(r.who)->number) << "the request's client is ignored";
		EXPECT_EQ(hq.user_count, r.count_after);
		// The count is kept beside the bitmap of users, and the two have to agree after each
		// request, including those that change nothing.
		EXPECT_EQ(hrw_bit_count(hq.users), hq.user_count);
		EXPECT_EQ((hq.flags & HRW_Q_RUNNING) != 0, r.running_after);
		EXPECT_EQ(hq.tempo, r.tempo_after);
	}
	// The 192 set at the start is back at the default of 96 because b joined a queue without
	// users.
	EXPECT_EQ(hq.ppq, 96);
	EXPECT_EQ(hq.cur_tick, 0u);

	// b is the user now; a is not.
	for (test_file *f : {a, b}) {
		snd_seq_queue_client get{q, 0, 0};
		ASSERT_EQ(request(hrw_ioctl_get_queue_client, f, get), 0);
		EXPECT_EQ(get.used, f == b ? 1 : 0);
	}
}

// A client that may not change a locked queue joins and leaves it as a
// user without starting, resetting or stopping it.
TEST_F(QueueTest, StrangerUsingALockedQueueChangesNothing)
{
	test_file *owner = open_client();
	test_file *stranger = open_client();
	int q = create_queue(owner, true);
	hrw_queue &hq = hrw_queues[q];
	// Tempo and ppq both differ from the defaults, so a reset caused by the stranger would show in
	// either.
	snd_seq_queue_tempo t{q, 250000, 480, 0, 0};
	ASSERT_EQ(request(hrw_ioctl_set_queue_tempo, owner, t), 0);

	// The stopped pass has to come first, as the owner's start in the second pass leaves the queue
	// running.
	for (bool running : {false, true}) {
		SCOPED_TRACE(running ? "running" : "stopped");
		if (running) {
			snd_seq_queue_client start{q, 0, 1};
			ASSERT_EQ(request(hrw_ioctl_set_queue_client, owner, start), 0);
			// Half a second at 250000 us per quarter is two quarters, or 960 ticks. The position
			// is then well away from zero, and a restart would be noticed.
			advance(NSEC / 2);
		}
		ASSERT_EQ((hq.flags & HRW_Q_RUNNING) != 0, running);
		for (int32_t used : {1, 0}) {
			// cur_tick is only as recent as the last catch-up, so the queue is brought up to date
			// under the lock before it is read, and again after the request. The test clock does
			// not advance in between, so both readings must be equal.
			uint32_t tick = (locked([&] { hrw_queue_catch_up(&hq); }), hq.cur_tick);
			snd_seq_queue_client qc{q, 0, used};
			ASSERT_EQ(request(hrw_ioctl_set_queue_client, stranger, qc), 0);
			locked([&] { hrw_queue_catch_up(&hq); });
			EXPECT_EQ(hq.user_count, used ? 2 : 1);
			EXPECT_EQ(hq.tempo, 250000u);
			EXPECT_EQ(hq.ppq, 480);
			EXPECT_EQ(hq.cur_tick, tick) << "the position moved";
			EXPECT_EQ((hq.flags & HRW_Q_RUNNING) != 0, running);
		}
	}
}

TEST_F(QueueTest, LockedSetQueueInfoMarksTheCallerAUser)
{
	test_file *a = open_client();
	test_file *b = open_client();
	int q = create_queue(a);
	hrw_queue &hq = hrw_queues[q];
	// The creator leaves first, so the queue has an owner but no users. It is unlocked, which lets
	// b take it over, and b then counts as its first user and starts it.
	snd_seq_queue_client leave{q, 0, 0};
	ASSERT_EQ(request(hrw_ioctl_set_queue_client, a, leave), 0);
	snd_seq_queue_client get{q, 0, 0};
	ASSERT_EQ(request(hrw_ioctl_get_queue_client, b, get), 0);
	EXPECT_EQ(get.used, 0);

	// SET_QUEUE_INFO with locked marks the caller a user.
	snd_seq_queue_info info{};
	info.queue = q;
	info.owner = test_client(b)->number;
	info.locked = 1;
	ASSERT_EQ(request(hrw_ioctl_set_queue_info, b, info), 0);
	EXPECT_EQ(hq.owner, test_client(b)->number);
	EXPECT_TRUE(hq.flags & HRW_Q_LOCKED);
	EXPECT_EQ(hq.user_count, 1);
	EXPECT_TRUE(hq.flags & HRW_Q_RUNNING);
}

TEST_F(QueueTest, StatusReportsEventsAndRunning)
{
	test_file *a = open_client();
	int q = create_queue(a);
	// The creator is a user already, but a new queue stands still until a client asks to use it.
	// Without this request the clock below would not move the position.
	snd_seq_queue_client use{q, 0, 1};
	ASSERT_EQ(request(hrw_ioctl_set_queue_client, a, use), 0);
	for (uint32_t tick : {10, 20, 30})
		schedule(a, event_at(q, tick));
	// One second at 500000 us per quarter is two quarters of 96 ticks, hence the 192 below. The
	// events are past due by then, yet they still count, since moving the clock does not deliver
	// them.
	advance(NSEC);

	snd_seq_queue_status st{};
	memset(&st, 0x55, sizeof(st));
	st.queue = q;
	ASSERT_EQ(request(hrw_ioctl_get_queue_status, a, st), 0);
	EXPECT_EQ(st.events, 3);
	EXPECT_EQ(st.running, 1);
	EXPECT_EQ(st.tick, 192u);
	EXPECT_EQ(st.time.tv_sec, 1u);
	EXPECT_EQ(st.time.tv_nsec, 0u);
	EXPECT_EQ(st.flags, 0);
	EXPECT_EQ(st.reserved[63], 0);
	EXPECT_EQ(test_client(a)->pool_used, 3);
}

// One client closes while both use three queues: one it owns, one running and one stopped. The
// closing has to remove its queue, its events on other queues and its pending note-offs, without
// touching what belongs to the other client.
TEST_F(QueueTest, ClosingClientGivesUpQueuesAndEvents)
{
	test_file *a = open_client();
	test_file *b = open_client();
	int owned_by_a = create_queue(a);
	int owned_by_b = create_queue(b);
	int stopped = create_queue(b);
	for (int q : {owned_by_a, owned_by_b, stopped}) {
		for (test_file *f : {a, b}) {
			snd_seq_queue_client use{q, 0, 1};
			ASSERT_EQ(request(hrw_ioctl_set_queue_client, f, use), 0);
		}
	}
	schedule(b, event_at(owned_by_a, 100));
	schedule(b, event_at(owned_by_a, 200));
	schedule(a, event_at(owned_by_b, 100));
	schedule(b, event_at(owned_by_b, 300));
	// Direct notes leave their note-offs pending, a's and b's interleaved.
	for (test_file *f : {a, b, a, b}) {
		hrw_client *c = test_client(f);
		snd_seq_event note = event_at(owned_by_b, 0);
		note.type = SNDRV_SEQ_EVENT_NOTE;
		note.queue = SNDRV_SEQ_QUEUE_DIRECT;
		note.source.client = static_cast<uint8_t>(c->number);
		note.dest = {static_cast<uint8_t>(c->number), 0};
		note.data.note = {0, 60, 100, 0, 5000};
		locked([&] { hrw_schedule_note_off(c, &note); });
	}
	// Two events on a's queue, one on b's and two note-offs make five. Closing a frees the two on
	// its queue, which leaves the three expected below.
	ASSERT_EQ(test_client(b)->pool_used, 5);
	// The queue is stopped by hand with both clients still users. The odd position shows
	// afterwards whether it was restarted from zero or merely resumed.
	hrw_queues[stopped].flags &= ~HRW_Q_RUNNING;
	hrw_queues[stopped].cur_tick = 77;

	ASSERT_EQ(close_client(a), 0);

	EXPECT_FALSE(hrw_queues[owned_by_a].flags & HRW_Q_ALLOCATED) << "the owner's queue goes";
	EXPECT_EQ(test_client(b)->pool_used, 3) << "b's events there are given back";
	// A note-off of b adds 1 and any other adds 100, so one left behind by a cannot be mistaken
	// for one of b's.
	int b_offs = 0;
	for (hrw_sched_event *e = hrw_direct_offs.time_events.first; e != nullptr; e = e->link.next)
		b_offs += e->event.source.client == test_client(b)->number ? 1 : 100;
	EXPECT_EQ(b_offs, 2) << "a's note-offs went with a, b's stay";
	int b_cells = 0;
	// Cells are linked twice: through link on the list where they wait, and through writer_link on
	// their writer's own list. Removal has to take them off both, or this count and pool_used
	// drift apart.
	for (hrw_sched_event *e = test_client(b)->cells.first; e != nullptr; e = e->writer_link.next)
		b_cells++;
	EXPECT_EQ(b_cells, 3) << "b's own cells, as its pool counts them";
	const hrw_queue &qb = hrw_queues[owned_by_b];
	EXPECT_EQ(qb.user_count, 1);
	EXPECT_TRUE(qb.flags & HRW_Q_RUNNING);
	EXPECT_EQ(qb.event_count, 1) << "a's event went with a";
	EXPECT_EQ(tags(qb.tick_events).size(), 1u);
	EXPECT_EQ(qb.tick_events.first->event.source.client, test_client(b)->number);
	const hrw_queue &qs = hrw_queues[stopped];
	EXPECT_TRUE(qs.flags & HRW_Q_RUNNING) << "a user left on a stopped queue restarts it";
	EXPECT_EQ(qs.cur_tick, 0u);
}

// Each row schedules the same six events, sends one remove request and compares the tags that are
// left. Given criteria must all match for an event to go: "type and tag" removes 5 but keeps 1,
// which is a note-on with another tag.
TEST_F(QueueTest, RemoveEventsByCriteria)
{
	struct row {
		const char *what;
		uint32_t mode;
		uint32_t time;  // ticks, or seconds for real-time criteria
		uint8_t dest_client, channel;
		int32_t type;
		int8_t tag;
		const char *left;  // tags left on the tick list, then on the time list
		uint8_t dest_port = 0;
		bool other_queue = false;  // the request names another queue than the events'
	};
	constexpr uint32_t OUT = SNDRV_SEQ_REMOVE_OUTPUT;
	// clang-format off
	const row rows[] = {
		{"nothing asked", 0, 0, 0, 0, 0, 0, "1234|56"},
		{"all output", OUT, 0, 0, 0, 0, 0, "|"},
		{"dest", OUT | SNDRV_SEQ_REMOVE_DEST, 0, 9, 0, 0, 0, "134|56"},
		{"dest client, other port", OUT | SNDRV_SEQ_REMOVE_DEST, 0, 9, 0, 0, 0, "1234|56", 1},
		{"dest on another queue", OUT | SNDRV_SEQ_REMOVE_DEST, 0, 9, 0, 0, 0, "1234|56", 0, true},
		{"channel", OUT | SNDRV_SEQ_REMOVE_DEST_CHANNEL, 0, 0, 3, 0, 0, "24|56"},
		{"before tick 20", OUT | SNDRV_SEQ_REMOVE_TIME_BEFORE | SNDRV_SEQ_REMOVE_TIME_TICK, 20, 0, 0, 0, 0,
		 "234|56"},
		{"at or after tick 20", OUT | SNDRV_SEQ_REMOVE_TIME_AFTER | SNDRV_SEQ_REMOVE_TIME_TICK, 20, 0, 0, 0,
		 0, "1|56"},
		{"before 2 s", OUT | SNDRV_SEQ_REMOVE_TIME_BEFORE, 2, 0, 0, 0, 0, "1234|6"},
		{"at or after 1 s", OUT | SNDRV_SEQ_REMOVE_TIME_AFTER, 1, 0, 0, 0, 0, "1234|"},
		{"at or after 2 s", OUT | SNDRV_SEQ_REMOVE_TIME_AFTER, 2, 0, 0, 0, 0, "1234|5"},
		{"type", OUT | SNDRV_SEQ_REMOVE_EVENT_TYPE, 0, 0, 0, SNDRV_SEQ_EVENT_NOTEON, 0, "234|6"},
		{"keep note-offs", OUT | SNDRV_SEQ_REMOVE_IGNORE_OFF, 0, 0, 0, 0, 0, "2|"},
		{"tag", OUT | SNDRV_SEQ_REMOVE_TAG_MATCH, 0, 0, 0, 0, 4, "123|56"},
		{"type and tag", OUT | SNDRV_SEQ_REMOVE_EVENT_TYPE | SNDRV_SEQ_REMOVE_TAG_MATCH, 0, 0, 0,
		 SNDRV_SEQ_EVENT_NOTEON, 5, "1234|6"},
	};
	// clang-format on
	test_file *a = open_client();
	test_file *other = open_client();
	for (const row &r : rows) {
		int q = create_queue(a);
		// tick list: 1 note-on ch 3 at 10, 2 note-off ch 5 at 20 to 9:0,
		// 3 controller ch 3 at 30, 4 echo at 40; time list: 5 note-on at
		// 1 s, 6 pitch bend at 3 s.
		auto mk = [&](snd_seq_event ev, uint8_t type, uint8_t ch) {
			// The channel is written for all types, the echo too. Event 4 has channel 3 and still
			// survives the channel row, because an echo is not a channel event.
			ev.type = type;
			ev.data.note.channel = ch;
			schedule(a, ev);
		};
		mk(event_at(q, 10, 1), SNDRV_SEQ_EVENT_NOTEON, 3);
		snd_seq_event off = event_at(q, 20, 2);
		off.dest.client = 9;
		mk(off, SNDRV_SEQ_EVENT_NOTEOFF, 5);
		mk(event_at(q, 30, 3), SNDRV_SEQ_EVENT_CONTROLLER, 3);
		mk(event_at(q, 40, 4), SNDRV_SEQ_EVENT_ECHO, 3);
		mk(event_real(q, 1 * NSEC, 5), SNDRV_SEQ_EVENT_NOTEON, 4);
		mk(event_real(q, 3 * NSEC, 6), SNDRV_SEQ_EVENT_PITCHBEND, 4);
		// Its tick of 15 lies inside several of the criteria, and "all output" would match it as
		// well. It survives because a request removes only events its caller wrote.
		schedule(other, event_at(q, 15, 9));  // never the caller's to remove

		snd_seq_remove_events re{};
		re.remove_mode = r.mode;
		// Tick and real time share one union, so only the member the mode selects may be written.
		if (r.mode & SNDRV_SEQ_REMOVE_TIME_TICK)
			re.time.tick = r.time;
		else
			re.time.time.tv_sec = r.time;
		// The queue counts with the destination only.
		re.queue = static_cast<uint8_t>(r.other_queue || !(r.mode & SNDRV_SEQ_REMOVE_DEST) ? q + 1 : q);
		re.dest.client = r.dest_client;
		re.dest.port = r.dest_port;
		re.channel = r.channel;
		re.type = r.type;
		re.tag = r.tag;
		ASSERT_EQ(request(hrw_ioctl_remove_events, a, re), 0) << r.what;

		std::string left;
		for (int t : tags(hrw_queues[q].tick_events))
			if (t != 9)
				left += char('0' + t);
		left += '|';
		for (int t : tags(hrw_queues[q].time_events))
			left += char('0' + t);
		EXPECT_EQ(left, r.left) << r.what;
		// The separator is not an event: "134|56" has six characters and stands for five events.
		// The queue holds one more, the event of the other client.
		int mine = static_cast<int>(left.size()) - 1;
		EXPECT_EQ(test_client(a)->pool_used, mine) << r.what;
		EXPECT_EQ(hrw_queues[q].event_count, mine + 1) << r.what;
		EXPECT_EQ(test_client(other)->pool_used, 1) << r.what;
		// Clearing a queue returns each event to the pool of the client that wrote it, so the
		// other client drops to 0 as well.
		locked([&] { hrw_queue_clear(&hrw_queues[q]); });
		EXPECT_EQ(test_client(other)->pool_used, 0);
	}
}

TEST_F(QueueTest, RemoveInputEmptiesTheRing)
{
	test_file *a = open_client();
	hrw_client *c = test_client(a);
	// Moving the write index makes the ring look as if five events were unread. No event data is
	// needed, since the removal is judged by the count alone.
	c->program->in_write = 5;
	snd_seq_remove_events re{};
	re.remove_mode = SNDRV_SEQ_REMOVE_INPUT;
	ASSERT_EQ(request(hrw_ioctl_remove_events, a, re), 0);
	EXPECT_EQ(hrw_ring_count(c), 0u);
}

TEST_F(QueueTest, PoolReleaseWakesPollersWhenRoomReturns)
{
	test_file *a = open_client();
	hrw_client *c = test_client(a);
	int q = create_queue(a);
	// With a required room equal to the whole pool, one event left leaves 1023 of 1024 slots free,
	// which is still too little. Pollers may be woken only when the last one is gone.
	c->output_room = 1024;  // writable only with nothing on a queue
	schedule(a, event_at(q, 10));
	schedule(a, event_at(q, 20));
	ASSERT_EQ(c->pool_used, 2);

	int before = test_host_poll_wakeups();
	snd_seq_remove_events re{};
	re.remove_mode = SNDRV_SEQ_REMOVE_OUTPUT | SNDRV_SEQ_REMOVE_TIME_AFTER | SNDRV_SEQ_REMOVE_TIME_TICK;
	re.time.tick = 20;
	ASSERT_EQ(request(hrw_ioctl_remove_events, a, re), 0);
	EXPECT_EQ(c->pool_used, 1);
	EXPECT_EQ(test_host_poll_wakeups(), before) << "still no room: nobody woken";
	// Without the time flags the tick of 20 still in the request is ignored, and the event at tick
	// 10 goes too.
	re.remove_mode = SNDRV_SEQ_REMOVE_OUTPUT;
	ASSERT_EQ(request(hrw_ioctl_remove_events, a, re), 0);
	EXPECT_EQ(c->pool_used, 0);
	EXPECT_EQ(test_host_poll_wakeups(), before + 1);

	// A full pool with the usual room of 1: the first slot back wakes, the
	// next ones do not, and pool_used never goes below zero.
	c->output_room = 1;
	for (int i = 0; i < HRW_POOL_SIZE + 1; i++)
		schedule(a, event_at(q, i));
	ASSERT_EQ(c->pool_used, HRW_POOL_SIZE) << "the event beyond the pool is dropped";
	ASSERT_EQ(hrw_queues[q].event_count, HRW_POOL_SIZE);
	// The wake-up counter is not reset between steps, so each check compares with a reading taken
	// just before.
	before = test_host_poll_wakeups();
	// The first release takes the free slots from 0 to 1 and so reaches the room of 1. The second
	// goes from 1 to 2, when the client is writable already, and must not wake anyone again.
	locked([&] {
		hrw_pool_release(c->number, 1);
		hrw_pool_release(c->number, 1);
	});
	EXPECT_EQ(test_host_poll_wakeups(), before + 1);
	// The count is forced to 0 so that the next release has nothing to give back. It has to stop
	// at zero and not go negative.
	c->pool_used = 0;
	locked([&] { hrw_pool_release(c->number, 1); });
	EXPECT_EQ(c->pool_used, 0);
}
