// The timer node through libasound's timer API (tests/support/
// timer_client.cc): the timers it lists, and the high-resolution timer at
// 1 ms in both read formats.  Counts are checked within ranges that a busy
// machine keeps; how precise the periods are is measured by the bench.
#include <map>
#include <sstream>

#include "tests/integration/node_fixture.h"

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
		long records = number(v, "second_records");
		EXPECT_GE(records, 500) << r.out;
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

}  // namespace
