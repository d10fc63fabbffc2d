// The base of every integration fixture: each test (a process of its own)
// enters a private mount namespace and may start the real daemon there.
// Tear-down checks that a daemon still running did not end during the test
// before stopping it, so a crash in the daemon fails the test that caused
// it.  Fixtures derived from this one undo their own clients, children and
// devices first and call HrwNodeTest::TearDown last.
//
// A sandbox that cannot be made fails the test with the reason: a run that
// skipped the whole suite must not look green.  HRW_SKIP_INTEGRATION=1 in
// the environment asks for the skip instead (the README names it).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.h"

class HrwNodeTest : public ::testing::Test {
protected:
	static constexpr const char *kNode = "/dev/snd/seq";

	void
	SetUp() override
	{
		std::string err;
		if (hrw_sandbox_enter(&err))
			return;
		const char *skip = getenv("HRW_SKIP_INTEGRATION");
		if (skip != nullptr && strcmp(skip, "1") == 0)
			GTEST_SKIP() << "HRW_SKIP_INTEGRATION=1, and no private mount namespace: " << err;
		FAIL() << "no private mount namespace: " << err
		       << " (run as root, with / a mount point; HRW_SKIP_INTEGRATION=1 skips these tests)";
	}

	void
	TearDown() override
	{
		if (daemon.pid <= 0)
			return;
		bool alive = daemon_alive();
		int status = hrw_proc_stop(&daemon, SIGTERM);
		EXPECT_TRUE(alive) << "the daemon ended during the test (wait status " << status << "): " << daemon.err;
	}

	// The daemon with `args`, serving /dev/<node>; fails the test when it
	// does not come up.
	bool
	start_daemon(const std::vector<std::string> &args, const std::string &node = "snd/seq")
	{
		bool up = hrw_daemon_start(&daemon, args, node);
		EXPECT_TRUE(up) << "daemon did not come up\nout: " << daemon.out << "\nerr: " << daemon.err;
		return up;
	}

	// Looked at without reaping; hrw_proc_stop reaps and gives the status.
	bool
	daemon_alive() const
	{
		return daemon.pid > 0 && !hrw_proc_ended(&daemon);
	}

	hrw_proc daemon;
};
