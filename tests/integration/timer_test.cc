// The timer node through libasound's timer API (tests/support/
// timer_client.cc): the timers it lists, and the high-resolution timer at
// 1 ms in both read formats.  Counts are checked within ranges that a busy
// machine keeps; how precise the periods are is measured by the bench.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "tests/integration/device_fixture.h"
#include "tests/support/midifile.h"

namespace {

class TimerNodeTest : public HrwNodeTest {
protected:
	// The client's "key=value" lines.
	static std::map<std::string, std::string>
	values(const std::string &out)
	{
		std::map<std::string, std::string> m;
		std::istringstream in(out);
		for (std::string line; std::getline(in, line);) {
			size_t eq = line.find('=');
			if (eq != std::string::npos)
				m[line.substr(0, eq)] = line.substr(eq + 1);
		}
		return m;
	}

	static long
	number(const std::map<std::string, std::string> &m, const char *key)
	{
		auto it = m.find(key);
		EXPECT_NE(it, m.end()) << key;
		return it != m.end() ? std::stol(it->second) : -1;
	}
};

TEST_F(TimerNodeTest, QueryListsTheGlobalTimers)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_run_result r = hrw_run({HRW_TIMERCLIENT, "list"});
	EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
	EXPECT_EQ(r.out, "timer 1 0 -1 0 0 res=4000000 name=system timer\n"
	                 "timer 1 0 -1 3 0 res=1 name=HR timer\n");
}

// About a thousand records in a second, none while stopped, the periods
// again after CONTINUE, and the periods a reader left unread counted in
// the records it reads afterwards.
TEST_F(TimerNodeTest, HighResolutionTimerAtOneMillisecond)
{
	ASSERT_TRUE(start_daemon({}));
	for (const char *format : {"plain", "tread"}) {
		SCOPED_TRACE(format);
		hrw_run_result r = hrw_run({HRW_TIMERCLIENT, "run", format});
		ASSERT_EQ(WEXITSTATUS(r.status), 0) << r.out << r.err;
		auto v = values(r.out);
		EXPECT_EQ(v["name"], "HR timer");
		EXPECT_EQ(number(v, "short_period"), -EINVAL);
		long periods = number(v, "second_periods");
		EXPECT_GE(periods, 900) << r.out;
		EXPECT_LE(periods, 1100) << r.out;
		// A reader that a busy machine keeps waiting gets the periods it
		// missed counted in fewer records: how many it reads is its
		// scheduler's business, not the timer's.
		long records = number(v, "second_records");
		EXPECT_GE(records, 1) << r.out;
		EXPECT_LE(records, periods) << r.out;
		EXPECT_EQ(number(v, "stop"), 0);
		EXPECT_EQ(number(v, "stopped_records"), 0);
		EXPECT_EQ(number(v, "stop_again"), -EBUSY);
		EXPECT_EQ(number(v, "continue"), 0);
		EXPECT_GE(number(v, "resumed_periods"), 100);
		// Unread periods are not lost: they add up in what waits.
		long slept = number(v, "slept_ms");
		long late = number(v, "late_periods");
		EXPECT_GE(late, slept * 8 / 10) << r.out;
		EXPECT_LE(late, slept + 20) << r.out;
		EXPECT_GE(number(v, "late_records"), 1);
		EXPECT_EQ(number(v, "overrun"), 0);
	}
}

// A signal ends a read that waits for the next period at once, with EINTR,
// and the file serves on.
TEST_F(TimerNodeTest, ASignalEndsAWaitingRead)
{
	ASSERT_TRUE(start_daemon({}));
	struct sigaction sa = {};
	sa.sa_handler = [](int) {};
	ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);  // no SA_RESTART
	int fd = open("/dev/snd/timer", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	snd_timer_select sel = {};
	sel.id = {SNDRV_TIMER_CLASS_GLOBAL, SNDRV_TIMER_SCLASS_NONE, -1, SNDRV_TIMER_GLOBAL_HRTIMER, 0};
	ASSERT_EQ(ioctl(fd, SNDRV_TIMER_IOCTL_SELECT, &sel), 0);

	std::atomic<int> result{0};
	std::thread reader([&] {
		snd_timer_read r;
		result = read(fd, &r, sizeof r) < 0 ? -errno : 1;
	});
	// The timer never starts: only the signal can end the read.
	bool ended = false;
	for (int i = 0; i < 50 && !ended; i++) {
		pthread_kill(reader.native_handle(), SIGUSR1);
		ended = hrw_wait_until([&] { return result != 0; }, 100, 5);
	}
	if (!ended) {
		// Unstick the reader before failing: a period ends its read.
		snd_timer_params p = {};
		p.ticks = 1000000;
		ioctl(fd, SNDRV_TIMER_IOCTL_PARAMS, &p);
		ioctl(fd, SNDRV_TIMER_IOCTL_START);
	}
	reader.join();
	EXPECT_TRUE(ended);
	EXPECT_EQ(result, -EINTR);
	snd_timer_status st = {};
	EXPECT_EQ(ioctl(fd, SNDRV_TIMER_IOCTL_STATUS, &st), 0);
	close(fd);
}

}  // namespace

namespace {

class TimerProgramsTest : public HrwDeviceTest {};

// drumstick-sysinfo asks for the sequencer's figures and then opens every
// timer it lists by its name, card 0 included.
TEST_F(TimerProgramsTest, DrumstickSysinfoListsTheTimers)
{
	ASSERT_TRUE(start_daemon({}));
	setenv("QT_QPA_PLATFORM", "offscreen", 1);
	setenv("HOME", scratch_dir().c_str(), 1);
	hrw_run_result r = hrw_run({"/usr/bin/drumstick-sysinfo"});
	EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out << r.err;
	// Each timer by its name; the columns differ between releases.
	EXPECT_NE(r.out.find("system timer"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("HR timer"), std::string::npos) << r.out;
	EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
}

// MusE needs a timer before it opens the sequencer.  Under Xvfb with a
// dummy jackd it starts, takes the fake device among its MIDI ports (it
// subscribes to it) and shows the note the device plays in its input
// trace (-m).
TEST_F(TimerProgramsTest, MuseStartsAndHearsADevice)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);
	const std::string home = scratch_dir();
	const std::string server = "hrw-" + std::to_string(getpid());
	const std::string display = ":" + std::to_string(1000 + getpid() % 20000);
	setenv("HOME", home.c_str(), 1);
	setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
	setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
	setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
	setenv("DISPLAY", display.c_str(), 1);
	hrw_proc *x = spawn({"/usr/bin/Xvfb", display, "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
	ASSERT_NE(x, nullptr);
	hrw_proc *jackd = spawn({"/usr/bin/jackd", "-n", server, "-r", "-d", "dummy"});
	ASSERT_NE(jackd, nullptr);
	hrw_run_result up = hrw_run({"/usr/bin/jack_wait", "-w", "-t", "10"});
	ASSERT_EQ(WEXITSTATUS(up.status), 0) << up.out << up.err << jackd->err;

	hrw_proc *muse = spawn({"/usr/bin/muse", "-j", "-A", "-m", "-p", "-S", "-N", "-I", "-2"});
	ASSERT_NE(muse, nullptr);
	ASSERT_TRUE(hrw_proc_wait_for(muse, "best available ALSA timer: HR timer", 20000, true))
		<< muse->out << muse->err;
	hrw_raw_client *watch = open_raw();
	ASSERT_NE(watch, nullptr);
	ASSERT_TRUE(wait_readers(watch, dev, 1, 20000)) << "MusE did not take the device: " << muse->err;
	EXPECT_EQ(muse->err.find("Failed to start timer"), std::string::npos) << muse->err;

	ASSERT_TRUE(hrw_fake_midi_write(m, {0x90, 0x40, 0x70}));
	EXPECT_TRUE(hrw_proc_wait_for(muse, "NoteOn", 10000, true)) << muse->out << muse->err;
	EXPECT_NE(muse->err.find("(0x40) 112"), std::string::npos) << muse->err;
}

// A queue that SET_QUEUE_TIMER moved to the system timer keeps its clock:
// aplaymidi, whose queue a preloaded library moves so, plays a file to the
// device with its notes 500 ms apart.
TEST_F(TimerProgramsTest, AQueueOnTheSystemTimerPlaysAtItsTimes)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);
	std::vector<hrw_smf_event> notes;
	for (int i = 0; i < 4; i++) {
		notes.push_back({uint32_t(i) * 96, 0x90, uint8_t(60 + i), 100});
		notes.push_back({uint32_t(i) * 96 + 48, 0x80, uint8_t(60 + i), 64});
	}
	const std::string file = scratch_dir() + "/four.mid";
	ASSERT_TRUE(hrw_smf_write_file(file, notes, 96, 500000));

	setenv("LD_PRELOAD", HRW_QUEUE_TIMER_PRELOAD, 1);
	const int64_t start = hrw_now_ms();
	hrw_proc *play = spawn({"/usr/bin/aplaymidi", "-p", std::to_string(dev) + ":0", file});
	unsetenv("LD_PRELOAD");
	ASSERT_NE(play, nullptr);
	std::vector<hrw_fixture_detail::arrival> got = hrw_fixture_detail::collect(m, 8, 5000);
	std::vector<int64_t> note_ons;
	for (size_t i = 0; i < got.size(); i++) {
		EXPECT_EQ(got[i].bytes[1], 60 + i / 2) << "message " << i;
		if (got[i].bytes[0] == 0x90)
			note_ons.push_back(got[i].ms);
	}
	EXPECT_EQ(WEXITSTATUS(hrw_proc_stop(play, 0, 10000)), 0) << play->err;
	EXPECT_NE(play->err.find("timer 1 0 -1 0 0"), std::string::npos) << play->err;
	ASSERT_EQ(note_ons.size(), 4u);
	// Note i is due half a second * i after the queue starts, which is
	// after aplaymidi started: none comes early, however late a busy
	// machine makes the one before it.  And the clock runs: the last comes
	// within twice the song's time of the first.
	for (size_t i = 0; i < note_ons.size(); i++)
		EXPECT_GE(note_ons[i] - start, int64_t(500 * i)) << "note " << i << " came early";
	EXPECT_LT(note_ons.back() - note_ons.front(), 3000);
}

}  // namespace
