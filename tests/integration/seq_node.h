// The fixture of the integration tests that talk to the sequencer node
// through libasound: the daemon is started for every test, which drives
// hrw_testclient children and real ALSA programs.  Tear-down stops every
// client before HrwNodeTest checks that the daemon survived.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/node_fixture.h"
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

class SeqNodeTest : public HrwNodeTest {
protected:
	void
	SetUp() override
	{
		HrwNodeTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		ASSERT_TRUE(start_daemon({}));
	}

	void
	TearDown() override
	{
		for (auto &c : clients)
			hrw_tc_stop(c.get());
		clients.clear();
		HrwNodeTest::TearDown();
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
		return hrw_wait_until(
			[&] {
				std::string walk = hrw_tc_cmd(observer, "clients");
				return walk.find("ok clients") != std::string::npos && hrw_tc_lines(walk, line).empty();
			},
			5000, 20);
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

	std::vector<std::unique_ptr<hrw_tc>> clients;
};
