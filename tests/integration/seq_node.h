// The fixture of the integration tests that talk to the sequencer node: each
// test (a process of its own) enters a private mount namespace, starts the
// daemon there and drives hrw_testclient children and real ALSA programs.
// Tear-down stops every client, then checks that the daemon survived the
// test before stopping it: a crash in the daemon fails the test that
// caused it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"
#include "tests/support/testclient.h"

// An ALSA program from alsa-utils, run to its end.
inline hrw_run_result
alsa(const std::string &prog, const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {"/usr/bin/" + prog};
	argv.insert(argv.end(), args.begin(), args.end());
	return hrw_run(argv);
}

class SeqNodeTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		std::string err;
		if (!hrw_sandbox_enter(&err))
			GTEST_SKIP() << "no private mount namespace: " << err;
		ASSERT_TRUE(hrw_daemon_start(&daemon, {})) << "daemon did not come up: " << daemon.err;
		started = true;
	}

	void
	TearDown() override
	{
		for (auto &c : clients)
			hrw_tc_stop(c.get());
		clients.clear();
		if (!started)
			return;
		// Looked at without reaping; hrw_proc_stop reaps.
		siginfo_t info = {};
		bool ended = waitid(P_PID, (id_t)daemon.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
		             info.si_pid == daemon.pid;
		hrw_proc_stop(&daemon, SIGTERM);
		EXPECT_FALSE(ended) << "the daemon ended during the test (status " << info.si_status
		                    << "): " << daemon.err;
	}

	// A running test client, owned by the fixture; null (with a failure
	// recorded) when it did not come up.
	hrw_tc *
	client(const std::string &name = "")
	{
		auto c = std::make_unique<hrw_tc>();
		std::string err;
		if (!hrw_tc_start(c.get(), name, &err)) {
			ADD_FAILURE() << err;
			hrw_tc_stop(c.get());
			return nullptr;
		}
		clients.push_back(std::move(c));
		return clients.back().get();
	}

	// Ends one client before the test does (its ports go with it).
	void
	stop(hrw_tc *c)
	{
		hrw_tc_stop(c);
	}

	// The host tells the daemon of a close after the closing process has
	// gone; waits (generously) until `observer` no longer sees client `id`.
	static bool
	wait_gone(hrw_tc *observer, int id)
	{
		std::string line = "client " + std::to_string(id) + " ";
		for (int64_t end = hrw_now_ms() + 5000; hrw_now_ms() < end; usleep(20000)) {
			std::string walk = hrw_tc_cmd(observer, "clients");
			if (walk.find("ok clients") != std::string::npos && hrw_tc_lines(walk, line).empty())
				return true;
		}
		return false;
	}

	static std::string
	addr(const hrw_tc *c, int port)
	{
		return std::to_string(c->id) + ":" + std::to_string(port);
	}

	// The event lines of a "read" reply whose kind is `kind`.
	static std::vector<std::string>
	events(const std::string &reply, const std::string &kind)
	{
		return hrw_tc_lines(reply, "ev " + kind + " ");
	}

	hrw_proc daemon;
	bool started = false;
	std::vector<std::unique_ptr<hrw_tc>> clients;
};
