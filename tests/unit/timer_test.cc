// The timer node's methods over the test host, on a clock of the test's
// own: the global requests, the requests of an open timer, the periods a
// pass ends and the records reads take, in both formats.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/test_host.h"
#include "timer/card.h"
#include "timer/file.h"

namespace {

// The present in nanoseconds. SetUp sets it, advance moves it and fake_clock hands it to the timer
// code, so time passes only where a test says so.
uint64_t fake_now;

uint64_t
fake_clock(void)
{
	return fake_now;
}

// A millisecond in nanoseconds. The high-resolution timer ticks once a nanosecond, so it is also
// that timer's ticks in a millisecond.
constexpr uint64_t MS = 1000000;

// Every call of a node's method goes through a helper that first names the file with
// test_host_use: the methods take only the device and the flags, so they learn from the host which
// file they serve.
class TimerTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		test_host_reset();
		test_host_offer_additions(true);
		hrw_tmr_init(false);
		hrw_tmr_clock = fake_clock;
		// One second rather than zero, so that the seconds of a record's tstamp count in the
		// comparison with the clock.
		fake_now = 1000 * MS;
	}

	void
	TearDown() override
	{
		// Each file is closed while the host still knows it, and deleted only then; the host is
		// reset after the last one.
		for (test_file *f : files) {
			test_host_use(f);
			EXPECT_EQ(hrw_tmr_close(test_host_dev(), CUSE_FFLAG_READ), 0);
			delete f;
		}
		test_host_reset();
	}

	// The fixture owns the file from here on: TearDown closes and deletes it, so a test must do
	// neither.
	test_file *
	open_file(void)
	{
		test_file *f = new test_file;
		test_host_use(f);
		EXPECT_EQ(hrw_tmr_open(test_host_dev(), CUSE_FFLAG_READ), 0);
		files.push_back(f);
		return f;
	}

	template <typename T>
	int
	request(test_file *f, unsigned long cmd, T *arg)
	{
		test_host_use(f);
		return hrw_tmr_ioctl(test_host_dev(), CUSE_FFLAG_READ, cmd, arg);
	}

	// For the requests that carry no argument, such as START and STOP.
	int
	request(test_file *f, unsigned long cmd)
	{
		test_host_use(f);
		return hrw_tmr_ioctl(test_host_dev(), CUSE_FFLAG_READ, cmd, nullptr);
	}

	// A file on the high-resolution timer with a period of `ms`.
	test_file *
	running(int ms, bool tread, uint32_t flags = SNDRV_TIMER_PSFLG_AUTO, uint32_t queue_size = 0)
	{
		test_file *f = open_file();
		// The format has to be set before SELECT: once a timer is selected, TREAD is refused with
		// BUSY.
		int32_t on = tread;
		EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_TREAD, &on), 0);
		snd_timer_select sel = {};
		sel.id = hrw_tmr_global_id(SNDRV_TIMER_GLOBAL_HRTIMER);
		EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_SELECT, &sel), 0);
		snd_timer_params p = {};
		p.flags = flags;
		// A tick is one nanosecond here, so 4 ms makes 4000000 ticks. The product must fit 32
		// bits, which holds up to 4294 ms.
		p.ticks = uint32_t(ms) * 1000000u;
		p.queue_size = queue_size;
		// An event the filter leaves out is never queued, so all those the tests look for are
		// named. A plain file is given the same filter but yields tick records alone.
		p.filter = (1u << SNDRV_TIMER_EVENT_TICK) | (1u << SNDRV_TIMER_EVENT_START) |
		           (1u << SNDRV_TIMER_EVENT_STOP) | (1u << SNDRV_TIMER_EVENT_CONTINUE) |
		           (1u << SNDRV_TIMER_EVENT_PAUSE);
		EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_PARAMS, &p), 0);
		EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_START), 0);
		return f;
	}

	// Moves the clock on by `ns` and runs a pass; how long after the new
	// present the next period ends.
	static uint64_t
	advance(uint64_t ns)
	{
		fake_now += ns;
		uint64_t next = hrw_tmr_run_pass(fake_now);
		// The pass returns a point in time, or UINT64_MAX when no period is running. That value is
		// passed on as it is, since subtracting the present would hide it.
		return next == UINT64_MAX ? next : next - fake_now;
	}

	// Does not block unless told otherwise; with `fflags` 0 the host may keep the read and answer
	// it later.
	int
	read(test_file *f, void *buf, int len, int fflags = CUSE_FFLAG_NONBLOCK)
	{
		test_host_use(f);
		return hrw_tmr_read(test_host_dev(), CUSE_FFLAG_READ | fflags, buf, len);
	}

	// The read returns bytes, turned into whole records here. An error and an empty queue both
	// give an empty vector, so a test that needs the code calls read itself.
	std::vector<snd_timer_read>
	read_plain(test_file *f)
	{
		snd_timer_read r[64];
		int n = read(f, r, sizeof(r));
		return n > 0 ? std::vector<snd_timer_read>(r, r + n / sizeof(r[0])) : std::vector<snd_timer_read>();
	}

	std::vector<snd_timer_tread>
	read_tread(test_file *f)
	{
		snd_timer_tread r[64];
		int n = read(f, r, sizeof(r));
		return n > 0 ? std::vector<snd_timer_tread>(r, r + n / sizeof(r[0])) : std::vector<snd_timer_tread>();
	}

	snd_timer_status
	status(test_file *f)
	{
		snd_timer_status st = {};
		EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_STATUS, &st), 0);
		return st;
	}

	// Every file opened by the test, in order of opening; owned here.
	std::vector<test_file *> files;
};

TEST_F(TimerTest, GlobalTimersAreWalkedAndDescribed)
{
	test_file *f = open_file();
	int32_t version = 0;
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_PVERSION, &version), 0);
	EXPECT_EQ(version, (2 << 16) | 7);

	// The walk starts from class NONE, and each answer is the question of the next request; a
	// negative class marks the end.
	snd_timer_id id = {SNDRV_TIMER_CLASS_NONE, 0, 0, 0, 0};
	std::vector<int> devices;
	// Two timers and the end take three requests. The bound stops a walk that never ends, and
	// leaves room for a timer too many to show in `devices`.
	for (int i = 0; i < 4; i++) {
		ASSERT_EQ(request(f, SNDRV_TIMER_IOCTL_NEXT_DEVICE, &id), 0);
		if (id.dev_class < 0)
			break;
		EXPECT_EQ(id.dev_class, SNDRV_TIMER_CLASS_GLOBAL);
		EXPECT_EQ(id.card, -1);
		devices.push_back(id.device);
	}
	EXPECT_EQ(devices, (std::vector<int>{SNDRV_TIMER_GLOBAL_SYSTEM, SNDRV_TIMER_GLOBAL_HRTIMER}));

	struct {
		int32_t device;
		const char *name;
		unsigned long res;
	} want[] = {{SNDRV_TIMER_GLOBAL_SYSTEM, "system timer", 4000000}, {SNDRV_TIMER_GLOBAL_HRTIMER, "HR timer", 1}};
	for (const auto &w : want) {
		snd_timer_ginfo gi = {};
		gi.tid = hrw_tmr_global_id(w.device);
		ASSERT_EQ(request(f, SNDRV_TIMER_IOCTL_GINFO, &gi), 0);
		EXPECT_STREQ(gi.name, w.name);
		EXPECT_EQ(gi.resolution, w.res);
		EXPECT_EQ(gi.tid.device, w.device);
		snd_timer_gstatus gs = {};
		gs.tid = gi.tid;
		ASSERT_EQ(request(f, SNDRV_TIMER_IOCTL_GSTATUS, &gs), 0);
		EXPECT_EQ(gs.resolution, w.res);
		// The resolution is a fraction of a second: 4000000 / 1000000000 is 4 ms for the system
		// timer.
		EXPECT_EQ(gs.resolution_den, 1000000000ul);
		snd_timer_gparams gp = {};
		gp.tid = gi.tid;
		EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_GPARAMS, &gp), CUSE_ERR_NOT_SUPPORTED);
	}

	// A timer nobody offers; a card's timer.
	snd_timer_ginfo gi = {};
	gi.tid = hrw_tmr_global_id(1);
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_GINFO, &gi), CUSE_ERR_NO_DEVICE);
	gi.tid = {2, 0, 0, 0, 0};
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_GINFO, &gi), CUSE_ERR_NO_DEVICE);
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_SELECT, &gi.tid), CUSE_ERR_NO_DEVICE);

	// The clients bound to a timer are counted.
	test_file *g = open_file();
	snd_timer_select sel = {};
	sel.id = hrw_tmr_global_id(SNDRV_TIMER_GLOBAL_SYSTEM);
	ASSERT_EQ(request(g, SNDRV_TIMER_IOCTL_SELECT, &sel), 0);
	gi = {};
	gi.tid = sel.id;
	ASSERT_EQ(request(f, SNDRV_TIMER_IOCTL_GINFO, &gi), 0);
	// Only g has selected the timer; f asks about it without being bound, and is not counted.
	EXPECT_EQ(gi.clients, 1u);
}

TEST_F(TimerTest, RequestsOfAnOpenTimer)
{
	test_file *f = open_file();
	snd_timer_info info;
	snd_timer_params p = {};
	snd_timer_status st;
	// Nothing selected yet.
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_INFO, &info), CUSE_ERR_BAD_STATE);
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_PARAMS, &p), CUSE_ERR_BAD_STATE);
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_STATUS, &st), CUSE_ERR_BAD_STATE);
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_START), CUSE_ERR_BAD_STATE);
	// An unknown request is INVALID even with no timer selected, where the known ones above give
	// BAD_STATE.
	EXPECT_EQ(request(f, 0xdeadbeef), CUSE_ERR_INVALID);

	snd_timer_select sel = {};
	sel.id = hrw_tmr_global_id(SNDRV_TIMER_GLOBAL_SYSTEM);
	ASSERT_EQ(request(f, SNDRV_TIMER_IOCTL_SELECT, &sel), 0);
	ASSERT_EQ(request(f, SNDRV_TIMER_IOCTL_INFO, &info), 0);
	EXPECT_STREQ(info.name, "system timer");
	EXPECT_EQ(info.resolution, 4000000ul);
	int32_t on = 1;
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_TREAD, &on), CUSE_ERR_BUSY) << "the format comes before the timer";

	// The queue's limits, 32 and 1024, are themselves taken and one step beyond either is refused.
	// A size of 0 is taken too, but a period of 0 ticks is not.
	struct {
		uint32_t ticks, queue_size;
		int result;
	} cases[] = {
		{1, 0, 0},    {0, 0, CUSE_ERR_INVALID},  {1, 32, 0},
		{1, 1024, 0}, {1, 31, CUSE_ERR_INVALID}, {1, 1025, CUSE_ERR_INVALID},
	};
	for (const auto &c : cases) {
		p.ticks = c.ticks;
		p.queue_size = c.queue_size;
		EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_PARAMS, &p), c.result) << c.ticks << " " << c.queue_size;
	}
	// On the high-resolution timer a period under a millisecond is refused.
	sel.id = hrw_tmr_global_id(SNDRV_TIMER_GLOBAL_HRTIMER);
	// A second SELECT on the same file moves it to another timer.
	ASSERT_EQ(request(f, SNDRV_TIMER_IOCTL_SELECT, &sel), 0);
	// Cleared because the last case left a queue size of 1025, which would be refused whatever the
	// period.
	p = {};
	p.ticks = 999999;
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_PARAMS, &p), CUSE_ERR_INVALID);
	p.ticks = 1000000;
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_PARAMS, &p), 0);

	// STOP, PAUSE and CONTINUE by the state they find.
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_STOP), CUSE_ERR_BUSY);
	// The file has a timer and a period but was never started, so there is nothing to stop or
	// pause.
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_PAUSE), CUSE_ERR_BUSY);
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_START), 0);
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_CONTINUE), CUSE_ERR_BUSY);
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_START), 0) << "START on a running timer starts it again";
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_STOP), 0);
	EXPECT_EQ(request(f, SNDRV_TIMER_IOCTL_STOP), CUSE_ERR_BUSY);
}

TEST_F(TimerTest, EachPeriodGivesARecordAndUnreadTicksAddUp)
{
	for (bool tread : {false, true}) {
		SCOPED_TRACE(tread ? "tread" : "plain");
		test_file *f = running(1, tread);
		if (tread) {
			// Taken out here, so that the reads below find tick records only.
			ASSERT_EQ(read_tread(f).size(), 1u) << "the START event";
		}
		EXPECT_EQ(advance(MS / 2), MS / 2) << "the next period's end";
		// With nothing queued the answer is WOULDBLOCK and the null buffer is never written to.
		EXPECT_EQ(read(f, nullptr, 64), CUSE_ERR_WOULDBLOCK);
		advance(MS / 2);
		int unit = tread ? sizeof(snd_timer_tread) : sizeof(snd_timer_read);
		// A buffer too small for one record is refused and the record stays queued: the read below
		// still gets it.
		EXPECT_EQ(read(f, nullptr, unit - 1), CUSE_ERR_INVALID);
		if (tread) {
			auto r = read_tread(f);
			ASSERT_EQ(r.size(), 1u);
			EXPECT_EQ(r[0].event, SNDRV_TIMER_EVENT_TICK);
			EXPECT_EQ(r[0].val, 1000000u);
			// The pass ran exactly at the period's end, so the record's time is the present.
			EXPECT_EQ(uint64_t(r[0].tstamp.tv_sec) * 1000000000 + r[0].tstamp.tv_nsec, fake_now);
		} else {
			auto r = read_plain(f);
			ASSERT_EQ(r.size(), 1u);
			EXPECT_EQ(r[0].resolution, 1u);
			EXPECT_EQ(r[0].ticks, 1000000u);
		}
		// Unread periods join the record waiting; a late pass ends all
		// the periods it missed at once.
		advance(MS);
		// The three passes end 1, 1 and 10 periods, 12 in all, and stop half way through the next.
		// All of them wait in one record of 12 * 1000000 ticks, and joining a record is no
		// overrun.
		advance(MS);
		advance(10 * MS + MS / 2);
		snd_timer_status st = status(f);
		EXPECT_EQ(st.queue, 1u);
		EXPECT_EQ(st.overrun, 0u);
		uint32_t ticks = tread ? read_tread(f).at(0).val : read_plain(f).at(0).ticks;
		EXPECT_EQ(ticks, 12u * 1000000u);
		// A pass without moving the clock, to ask for the deadline. The late pass did not start a
		// period afresh, so half of one is left.
		EXPECT_EQ(advance(0), MS / 2) << "periods keep their phase";
	}
}

TEST_F(TimerTest, PauseKeepsWhatIsLeftOfThePeriodAndStopDoesNot)
{
	test_file *f = running(4, false);
	// One of the four milliseconds passes before the pause, which leaves 3; the 10 ms spent paused
	// take nothing from them.
	advance(MS);
	ASSERT_EQ(request(f, SNDRV_TIMER_IOCTL_PAUSE), 0);
	EXPECT_EQ(advance(10 * MS), UINT64_MAX) << "a paused timer has no deadline";
	EXPECT_TRUE(read_plain(f).empty());
	ASSERT_EQ(request(f, SNDRV_TIMER_IOCTL_CONTINUE), 0);
	EXPECT_EQ(advance(0), 3 * MS);

	ASSERT_EQ(request(f, SNDRV_TIMER_IOCTL_STOP), 0);
	// Stopped with 3 ms left, but they are not kept: CONTINUE starts from the full 4 ms.
	advance(MS);
	ASSERT_EQ(request(f, SNDRV_TIMER_IOCTL_CONTINUE), 0);
	EXPECT_EQ(advance(0), 4 * MS) << "after STOP a whole period";

	// Without auto start one period, then the timer stands.
	test_file *once = running(2, false, 0);
	advance(2 * MS);
	EXPECT_EQ(read_plain(once).size(), 1u);
	advance(10 * MS);
	EXPECT_TRUE(read_plain(once).empty());
	// The timer stopped by itself after its one period, so STOP finds nothing running.
	EXPECT_EQ(request(once, SNDRV_TIMER_IOCTL_STOP), CUSE_ERR_BUSY);
}

TEST_F(TimerTest, EventsOfTheExtendedFormatAndAFullQueue)
{
	test_file *f = running(1, true, SNDRV_TIMER_PSFLG_AUTO, 32);
	// START, then STOP and CONTINUE twenty times, with a period between:
	// tick records stand between the events, so nothing joins.
	for (int i = 0; i < 20; i++) {
		// CONTINUE after STOP begins a whole period, so each round ends exactly one.
		advance(MS);
		ASSERT_EQ(request(f, SNDRV_TIMER_IOCTL_STOP), 0);
		ASSERT_EQ(request(f, SNDRV_TIMER_IOCTL_CONTINUE), 0);
	}
	snd_timer_status st = status(f);
	// START takes one place and each round three, so ten rounds make 31 records and the next tick
	// fills the queue. Round 11 loses its STOP and CONTINUE, as do the nine after it: 2 + 18 = 20.
	EXPECT_EQ(st.queue, 32u);
	// The 32nd record is the eleventh tick; the later ticks join it, and
	// each STOP and CONTINUE after it is an overrun.
	EXPECT_EQ(st.overrun, 20u);
	auto r = read_tread(f);
	ASSERT_EQ(r.size(), 32u);
	int32_t want[] = {SNDRV_TIMER_EVENT_START, SNDRV_TIMER_EVENT_TICK, SNDRV_TIMER_EVENT_STOP,
	                  SNDRV_TIMER_EVENT_CONTINUE, SNDRV_TIMER_EVENT_TICK};
	for (size_t i = 0; i < 5; i++)
		EXPECT_EQ(r[i].event, want[i]) << i;
	EXPECT_EQ(r[0].val, 1u) << "START tells the resolution";
	EXPECT_EQ(r[2].val, 0u);
}

TEST_F(TimerTest, AKeptReadIsAnsweredByThePeriodsEnd)
{
	test_file *f = running(1, false);
	// Must outlive the read: when it is kept, the pass that ends the period writes the record
	// here.
	snd_timer_read r[4] = {};
	EXPECT_EQ(read(f, r, sizeof(r), 0), 0) << "a kept read answers nothing now";
	EXPECT_TRUE(f->kept);
	test_host_use(f);
	EXPECT_EQ(hrw_tmr_poll(test_host_dev(), CUSE_FFLAG_READ, CUSE_POLL_READ), 0);
	advance(MS);
	EXPECT_FALSE(f->kept);
	// The answer is the length of one record, though the buffer has room for four.
	EXPECT_EQ(f->answer, int(sizeof(snd_timer_read)));
	EXPECT_EQ(r[0].ticks, 1000000u);

	// A second read waiting meanwhile is refused; a signal ends one.
	EXPECT_EQ(read(f, r, sizeof(r), 0), 0);
	EXPECT_TRUE(f->kept);
	// A file has at most one read waiting, and the refused one leaves it in place: the signal
	// below still finds it.
	EXPECT_EQ(read(f, r, sizeof(r), 0), CUSE_ERR_BUSY);
	EXPECT_TRUE(test_host_interrupt(f));
	EXPECT_EQ(f->answer, CUSE_ERR_SIGNAL);
	advance(MS);
	test_host_use(f);
	// No read was waiting when this period ended, so its record stays in the queue and poll
	// reports it.
	EXPECT_EQ(hrw_tmr_poll(test_host_dev(), CUSE_FFLAG_READ, CUSE_POLL_READ), CUSE_POLL_READ);
}

}  // namespace

namespace {

// Card 0's control node answers as a card with nothing on it.
TEST(CardTest, ACardWithNothingOnIt)
{
	test_host_reset();
	test_file f;
	test_host_use(&f);
	cuse_dev *dev = test_host_dev();
	ASSERT_EQ(hrw_card_open(dev, CUSE_FFLAG_READ), 0);

	snd_ctl_card_info info;
	// Filled with a pattern, so that the zero card number and the empty mixer name must come from
	// the answer and not from a clean buffer.
	memset(&info, 0x55, sizeof(info));
	ASSERT_EQ(hrw_card_ioctl(dev, 0, SNDRV_CTL_IOCTL_CARD_INFO, &info), 0);
	EXPECT_EQ(info.card, 0);
	EXPECT_STREQ(info.id, "Harrowd");
	EXPECT_STREQ(info.mixername, "");
	for (unsigned long cmd : {SNDRV_CTL_IOCTL_PCM_NEXT_DEVICE, SNDRV_CTL_IOCTL_RAWMIDI_NEXT_DEVICE,
	                          SNDRV_CTL_IOCTL_HWDEP_NEXT_DEVICE, SNDRV_CTL_IOCTL_UMP_NEXT_DEVICE}) {
		int32_t device = -1;
		ASSERT_EQ(hrw_card_ioctl(dev, 0, cmd, &device), 0) << std::hex << cmd;
		EXPECT_EQ(device, -1);
	}
	snd_ctl_elem_list list = {};
	// Room for eight elements but no array to put them in: with none to list, only the counts are
	// written.
	list.space = 8;
	ASSERT_EQ(hrw_card_ioctl(dev, 0, SNDRV_CTL_IOCTL_ELEM_LIST, &list), 0);
	EXPECT_EQ(list.count, 0u);
	EXPECT_EQ(list.used, 0u);
	int32_t version = 0;
	ASSERT_EQ(hrw_card_ioctl(dev, 0, SNDRV_CTL_IOCTL_PVERSION, &version), 0);
	EXPECT_EQ(version >> 16, 2);
	// The size in this request word is 0x110, or 272 bytes, which fits the card's 376-byte frame.
	// The refusal thus comes from the request being unknown, not from its size.
	unsigned char big[512] = {};
	EXPECT_EQ(hrw_card_ioctl(dev, 0, 0xc1105511, big), CUSE_ERR_INVALID) << "ELEM_INFO: no element";

	char buf[64];
	// Without NONBLOCK the card would try to have the read kept, as no event ever comes to answer
	// it.
	EXPECT_EQ(hrw_card_read(dev, CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK, buf, sizeof(buf)), CUSE_ERR_WOULDBLOCK);
	EXPECT_EQ(hrw_card_poll(dev, CUSE_FFLAG_READ, CUSE_POLL_READ), CUSE_POLL_NONE);
	EXPECT_EQ(hrw_card_close(dev, CUSE_FFLAG_READ), 0);
}

}  // namespace
