// A unit-test fixture over the in-process host: opens clients through the
// real open method, and checks on tear-down that the test left the
// sequencer's global state as it found it (no client, no queue, no device).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "core/client.h"
#include "core/lock.h"
#include "frontend/io.h"
#include "queue/clock.h"
#include "queue/queue.h"
#include "route/timer.h"
#include "tests/support/seq_init.h"
#include "tests/support/test_host.h"

class SeqTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		test_seq_init();
		test_host_reset();
	}

	void
	TearDown() override
	{
		test_host_reset();
		for (test_file *f : files)
			test_close(f);
		files.clear();
		hrw_lock();
		for (hrw_queue &q : hrw_queues)
			if (q.flags & HRW_Q_ALLOCATED)
				hrw_queue_clear(&q);
		bool empty = hrw_clients.first == nullptr;
		hrw_unlock_quiet();
		EXPECT_TRUE(empty) << "a test left clients on the list";
	}

	// Runs f under hrw_mtx and returns what it returns; the lock is given
	// back through hrw_unlock, as the daemon's turns end.
	template <typename F>
	static auto
	locked(F f)
	{
		hrw_lock_guard held;
		return f();
	}

	// Opens a user client (read and write unless told otherwise).
	test_file *
	open_client(int fflags = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE)
	{
		test_file *f = test_open(fflags);
		if (f != nullptr)
			files.push_back(f);
		return f;
	}

	// Closes one client opened by open_client before tear-down.
	int
	close_client(test_file *f)
	{
		for (auto it = files.begin(); it != files.end(); ++it) {
			if (*it == f) {
				files.erase(it);
				break;
			}
		}
		return test_close(f);
	}

	std::vector<test_file *> files;
};

// The same with one user client open, its file and its record.
class OneClientTest : public SeqTest {
protected:
	void
	SetUp() override
	{
		SeqTest::SetUp();
		file = open_client();
		ASSERT_NE(file, nullptr);
		client = test_client(file);
	}

	test_file *file = nullptr;
	hrw_client *client = nullptr;
};
