// The -v report: nothing without -v; clients opening and closing, devices
// coming and going, and losses told once each, as counted since the last
// report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/lock.h"
#include "device/device.h"
#include "host/log.h"
#include "tests/support/seq_fixture.h"

namespace {

// At namespace scope because keep_line, a plain function, has no fixture to reach. SetUp empties
// it, since it outlives the test that filled it.
std::vector<std::string> lines;

void
keep_line(const char *line)
{
	lines.push_back(line);
}

class LogTest : public SeqTest {
protected:
	void
	SetUp() override
	{
		SeqTest::SetUp();
		lines.clear();
		hrw_log_sink = keep_line;
	}

	void
	TearDown() override
	{
		// The devices a test added go first, while the client list is still up; the sink and
		// hrw_verbose are globals and would leak into the next test.
		hrw_device_table_clear();
		hrw_log_sink = nullptr;
		hrw_verbose = 0;
		SeqTest::TearDown();
	}

	static void
	set_lost(hrw_client *c, int32_t lost)
	{
		// Writing the counter by hand, under the lock, stands in for real event loss.
		hrw_lock();
		c->event_lost = lost;
		hrw_unlock_quiet();
	}
};

TEST_F(LogTest, ClientsAndDevicesOnlyWithVerbose)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	ASSERT_GE(master, 0);
	ASSERT_EQ(grantpt(master), 0);
	ASSERT_EQ(unlockpt(master), 0);
	std::string slave = ptsname(master);
	ASSERT_EQ(hrw_add_device(slave.c_str(), slave.c_str()), 0);

	// Silent without -v.
	test_file *f = open_client();
	ASSERT_NE(f, nullptr);
	hrw_device_scan_pass();
	ASSERT_NE(hrw_devices.first->client, nullptr);
	set_lost(test_client(f), 5);
	hrw_log_losses();
	close_client(f);
	EXPECT_EQ(lines, std::vector<std::string>{});

	hrw_verbose = 1;
	// The first file is closed, so this one gets number 1 again; the device client took 2 in the
	// silent scan.
	f = open_client();
	ASSERT_NE(f, nullptr);
	set_lost(test_client(f), 2);
	close_client(f);
	// Closing the master hangs up the slave, which the next scan pass notices.
	close(master);
	hrw_device_scan_pass();
	EXPECT_EQ(lines, (std::vector<std::string>{
				 "client 1 opened",
				 "client 1 (Client-1) closed, 2 events lost in all",
				 "device " + slave + " gone: client 2 removed",
			 }));
}

TEST_F(LogTest, LossesToldOnceAsCountedSinceTheLastReport)
{
	hrw_verbose = 1;
	test_file *f = open_client();
	ASSERT_NE(f, nullptr);
	hrw_client *c = test_client(f);
	lines.clear();

	struct step {
		int32_t lost;
		const char *line;  // null: nothing told
	};
	// One client runs through the steps in order, so each depends on the one before: 10 after 3
	// tells 7. The drop to 1 is silent but becomes the new base, so 4 tells 3.
	const step steps[] = {
		{0, nullptr},
		{3, "client 1 (Client-1): 3 events lost"},
		{3, nullptr},
		{10, "client 1 (Client-1): 7 events lost"},
		// Reset by the client: counted afresh from there.
		{1, nullptr},
		{4, "client 1 (Client-1): 3 events lost"},
	};
	for (const step &s : steps) {
		lines.clear();
		set_lost(c, s.lost);
		hrw_log_losses();
		if (s.line == nullptr)
			EXPECT_EQ(lines, std::vector<std::string>{}) << s.lost;
		else
			EXPECT_EQ(lines, std::vector<std::string>{s.line}) << s.lost;
	}
	set_lost(c, 0);
}

}  // namespace
