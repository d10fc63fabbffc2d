// Open and close of user clients: the number rule, the limit of 191 clients,
// the initial record and the close of a file that has none.
#include <cstring>
#include <vector>

#include "core/client.h"
#include "core/lock.h"
#include "core/port.h"
#include "core/subscription.h"
#include "frontend/open.h"
#include "frontend/requests.h"
#include "tests/support/seq_fixture.h"

namespace {

// Adds two helpers to the SeqTest fixture: one reads the client number behind an open file, the
// other counts the records on the global client list.
class ClientTest : public SeqTest {
protected:
	int
	number(test_file *f)
	{
		return test_client(f)->number;
	}

	// Walks hrw_clients with the lock held, so it must not be called by a test that is already
	// inside hrw_lock.
	int
	count_clients()
	{
		int n = 0;
		hrw_lock();
		for (hrw_client *c = hrw_clients.first; c != nullptr; c = c->link.next)
			n++;
		hrw_unlock_quiet();
		return n;
	}
};

TEST_F(ClientTest, SmallestFreeNumberIsReused)
{
	std::vector<test_file *> f;
	for (int i = 1; i <= 5; i++) {
		f.push_back(open_client());
		ASSERT_NE(f.back(), nullptr);
		EXPECT_EQ(number(f.back()), i);
	}
	// f[2] holds client 3, so closing it leaves a gap below 4 and 5. The next open fills that gap,
	// and the one after it, with 1 to 5 taken again, gets 6.
	EXPECT_EQ(close_client(f[2]), 0);
	test_file *again = open_client();
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(number(again), 3);
	test_file *next = open_client();
	ASSERT_NE(next, nullptr);
	EXPECT_EQ(number(next), 6);

	// The list stays in order of creation, not of number.
	std::vector<int> order;
	hrw_lock();
	for (hrw_client *c = hrw_clients.first; c != nullptr; c = c->link.next)
		order.push_back(c->number);
	hrw_unlock_quiet();
	// The reopened 3 stands after 5 because a new record goes to the tail, whatever its number.
	EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 5, 3, 6}));
}

TEST_F(ClientTest, AtMost191Clients)
{
	std::vector<test_file *> f;
	for (int i = 1; i <= 191; i++) {
		f.push_back(open_client());
		ASSERT_NE(f.back(), nullptr) << "client " << i;
		ASSERT_EQ(number(f.back()), i);
	}

	// Calls hrw_open directly on a file of its own, so that both the exact error code and the
	// untouched handle can be checked.
	test_file extra;
	test_host_use(&extra);
	EXPECT_EQ(hrw_open(test_host_dev(), CUSE_FFLAG_READ), CUSE_ERR_NO_MEMORY);
	EXPECT_EQ(extra.handle, nullptr) << "a refused open leaves no record on the file";
	test_host_use(nullptr);
	EXPECT_EQ(count_clients(), 191);

	// Numbers freed across the words of the number set come back smallest
	// first.
	for (int n : {130, 64, 63, 191})
		ASSERT_EQ(close_client(f[n - 1]), 0);
	// The numbers were freed in the order 130, 64, 63, 191 but must come back ascending, so the
	// order of the closes has no influence.
	for (int n : {63, 64, 130, 191})
		EXPECT_EQ(number(open_client()), n);
}

TEST_F(ClientTest, NewRecordFollowsOpenFlags)
{
	struct {
		int fflags;
		uint8_t status;
	} cases[] = {
		{CUSE_FFLAG_READ, HRW_CAN_RECEIVE},
		{CUSE_FFLAG_WRITE, HRW_CAN_SEND},
		{CUSE_FFLAG_READ | CUSE_FFLAG_WRITE | CUSE_FFLAG_NONBLOCK, HRW_CAN_RECEIVE | HRW_CAN_SEND},
	};
	for (auto &k : cases) {
		test_file *f = open_client(k.fflags);
		ASSERT_NE(f, nullptr);
		hrw_client *c = test_client(f);
		EXPECT_EQ(c->status, k.status) << "fflags " << k.fflags;
		EXPECT_EQ(c->type, hrw_client_type::user);
		EXPECT_EQ(c->output_room, 1);
		EXPECT_EQ(c->pool_used, 0);
		EXPECT_EQ(c->ports.first, nullptr);
		EXPECT_EQ(hrw_ring_count(c), 0u);
		EXPECT_EQ(close_client(f), 0);
	}
}

TEST_F(ClientTest, NameCarriesTheNumber)
{
	test_file *f = nullptr;
	for (int i = 1; i <= 7; i++)
		f = open_client();
	ASSERT_NE(f, nullptr);
	EXPECT_STREQ(test_client(f)->name, "Client-7");
}

// Nothing becomes readable for anyone when a client opens.
TEST_F(ClientTest, OpenWakesNobody)
{
	// Only the difference counts, so wakeups from earlier activity do not matter.
	int before = test_host_poll_wakeups();
	ASSERT_NE(open_client(), nullptr);
	EXPECT_EQ(test_host_poll_wakeups(), before);
}

TEST_F(ClientTest, CloseWithoutRecordIsInvalid)
{
	// This file never went through hrw_open, so it carries no client record.
	test_file none;
	test_host_use(&none);
	EXPECT_EQ(hrw_close(test_host_dev(), 0), CUSE_ERR_INVALID);
	test_host_use(nullptr);
}

TEST_F(ClientTest, CloseDeletesPortsAndAnnouncesEachExit)
{
	test_file *owner = open_client();
	test_file *watcher = open_client();
	ASSERT_NE(owner, nullptr);
	ASSERT_NE(watcher, nullptr);
	hrw_client *o = test_client(owner);
	hrw_client *w = test_client(watcher);

	// The results are kept in locals and asserted only after the unlock: a failing ASSERT returns
	// from the test at once and would leave the lock held.
	hrw_lock();
	hrw_port *listen = hrw_create_port(w, 0);
	int listening = CUSE_ERR_OTHER;
	if (listen != nullptr) {
		listen->capability = SNDRV_SEQ_PORT_CAP_WRITE;
		snd_seq_port_subscribe req = {};
		req.sender = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE};
		req.dest = listen->addr;
		listening = hrw_ioctl_subscribe_port(w, &req);
	}
	bool made = hrw_create_port(o, -1) != nullptr && hrw_create_port(o, -1) != nullptr;
	// Taken after the subscription and the port creations, so that whatever these put in the
	// watcher's ring stays out of the count below.
	uint32_t before = w->program->in_write;
	// Copied now because the checks need it after the close of the owner.
	int owner_number = o->number;
	hrw_unlock_quiet();
	ASSERT_NE(listen, nullptr);
	ASSERT_EQ(listening, 0);
	ASSERT_TRUE(made);

	EXPECT_EQ(close_client(owner), 0);

	// Each port's exit, then the client's, from the announce port 0:1.
	hrw_lock();
	EXPECT_EQ(w->program->in_write - before, 3u);
	// in_write is a running count, reduced to a slot only here. Entries 0 and 1 are the exits of
	// ports 0 and 1; entry 2 is the client's, with port 0.
	for (uint32_t i = 0; i < 3; i++) {
		const snd_seq_event &ev = w->program->in_ring[(before + i) % HRW_IN_RING_SIZE];
		EXPECT_EQ(ev.type, i < 2 ? SNDRV_SEQ_EVENT_PORT_EXIT : SNDRV_SEQ_EVENT_CLIENT_EXIT);
		EXPECT_EQ(ev.source.client, SNDRV_SEQ_CLIENT_SYSTEM);
		EXPECT_EQ(ev.source.port, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE);
		EXPECT_EQ(ev.data.addr.client, owner_number);
		EXPECT_EQ(ev.data.addr.port, i < 2 ? i : 0);
	}
	hrw_unlock_quiet();
}

}  // namespace
