// The control-request frame and the requests the dispatcher serves itself.
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>

#include "core/alsa.h"
#include "core/client.h"
#include "core/lock.h"
#include "frontend/io.h"
#include "frontend/ioctl.h"
#include "route/remove.h"
#include "tests/support/seq_fixture.h"

namespace {

class IoctlTest : public OneClientTest {
protected:
	int
	ioctl(unsigned long cmd, void *arg)
	{
		test_host_use(file);
		return hrw_ioctl(test_host_dev(), 0, cmd, arg);
	}
};

// A device client put on the list by hand, as the device scan would.
struct fake_device_client {
	hrw_client *c;

	fake_device_client()
	{
		c = static_cast<hrw_client *>(calloc(1, sizeof(hrw_client)));
		hrw_lock();
		c->number = hrw_next_client_number();
		c->type = hrw_client_type::device;
		hrw_tq_init(c->ports);
		hrw_client_insert(c);
		hrw_unlock_quiet();
	}

	~fake_device_client()
	{
		hrw_lock();
		hrw_client_remove(c);
		hrw_unlock_quiet();
		free(c);
	}
};

TEST_F(IoctlTest, OversizedArgumentIsRefusedUntouched)
{
	// The lock is held elsewhere: a frame that is refused must not wait for it.
	hrw_lock();
	uint8_t arg[256];
	memset(arg, 0x5a, sizeof(arg));
	// One byte over the largest argument of the table (520), and more.
	const unsigned long words[] = {0xc2095310, 0xc3ff5310, 0xdfff5302, 0x82095311};
	auto done = std::async(std::launch::async, [&] {
		int bad = 0;
		for (unsigned long w : words)
			if (ioctl(w, arg) != CUSE_ERR_INVALID)
				bad++;
		return bad;
	});
	bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
	hrw_unlock_quiet();
	ASSERT_TRUE(finished) << "an oversized request waited for the lock";
	EXPECT_EQ(done.get(), 0);
	EXPECT_EQ(test_host_copies(), 0);
	for (uint8_t b : arg)
		ASSERT_EQ(b, 0x5a);
}

TEST_F(IoctlTest, OnlyExactWordsAreServed)
{
	// clang-format off
	const unsigned long words[] = {
		0xc0305399,  // unknown number
		0x40305302,  // system info without copy-in
		0xc0315302,  // system info with another size
		0xc08c5333,  // queue deletion with both copy bits
		0x80045300,  // version with the copy bits of the other platform
		0x20005300,  // no data
		0x1c0305302ul,  // a listed word with bits above 31
	};
	// clang-format on
	for (unsigned long w : words) {
		test_host_reset();
		uint8_t arg[192];
		memset(arg, 0x5a, sizeof(arg));
		EXPECT_EQ(ioctl(w, arg), CUSE_ERR_INVALID) << std::hex << w;
		int in = (w & 0x80000000ul) ? 1 : 0;
		EXPECT_EQ(test_host_copies(), in) << std::hex << w << ": copied in first, never out";
		for (uint8_t b : arg)
			ASSERT_EQ(b, 0x5a) << std::hex << w;
	}
}

TEST_F(IoctlTest, FailedCopiesAreReturned)
{
	snd_seq_system_info info = {};
	test_host_fail_copies_after(0, CUSE_ERR_OTHER);
	EXPECT_EQ(ioctl(SNDRV_SEQ_IOCTL_SYSTEM_INFO, &info), CUSE_ERR_OTHER);
	EXPECT_EQ(info.queues, 0);

	int32_t version = 0;
	test_host_fail_copies_after(0, CUSE_ERR_NO_DEVICE);
	EXPECT_EQ(ioctl(SNDRV_SEQ_IOCTL_PVERSION, &version), CUSE_ERR_NO_DEVICE);

	// Copy-in succeeds, copy-out fails.
	test_host_fail_copies_after(1, CUSE_ERR_OTHER);
	EXPECT_EQ(ioctl(SNDRV_SEQ_IOCTL_SYSTEM_INFO, &info), CUSE_ERR_OTHER);
	EXPECT_EQ(info.queues, 0);
}

TEST_F(IoctlTest, VersionAndClientId)
{
	ASSERT_NE(open_client(), nullptr);
	test_file *third = open_client();
	ASSERT_NE(third, nullptr);

	int32_t value = -1;
	EXPECT_EQ(ioctl(SNDRV_SEQ_IOCTL_PVERSION, &value), 0);
	EXPECT_EQ(value, 0x10004);

	file = third;
	EXPECT_EQ(ioctl(SNDRV_SEQ_IOCTL_CLIENT_ID, &value), 0);
	EXPECT_EQ(value, 3);
}

TEST_F(IoctlTest, SystemInfoCountsEveryClientAndQueue)
{
	ASSERT_NE(open_client(), nullptr);
	ASSERT_NE(open_client(), nullptr);
	fake_device_client device;

	snd_seq_queue_info q = {};
	q.queue = -1;
	ASSERT_EQ(ioctl(SNDRV_SEQ_IOCTL_CREATE_QUEUE, &q), 0);
	ASSERT_EQ(ioctl(SNDRV_SEQ_IOCTL_CREATE_QUEUE, &q), 0);

	snd_seq_system_info info;
	memset(&info, 0x77, sizeof(info));
	EXPECT_EQ(ioctl(SNDRV_SEQ_IOCTL_SYSTEM_INFO, &info), 0);
	EXPECT_EQ(info.queues, 32);
	EXPECT_EQ(info.clients, 192);
	EXPECT_EQ(info.ports, 254);
	EXPECT_EQ(info.channels, 256);
	EXPECT_EQ(info.cur_clients, 5) << "two users, the caller, a device and the system client";
	EXPECT_EQ(info.cur_queues, 2);
	for (char b : info.reserved)
		ASSERT_EQ(static_cast<uint8_t>(b), 0x77) << "reserved bytes go back as they came";
}

TEST_F(IoctlTest, RunningModeIsCheckedOnly)
{
	test_file *other = open_client();
	ASSERT_NE(other, nullptr);
	struct {
		uint8_t client;
		uint8_t big_endian;
		uint8_t cpu_mode;
		int result;
	} cases[] = {
		{1, 0, 4, 0},
		{1, 0, 8, 0},
		{2, 0, 8, 0},  // another existing client
		{1, 0, 9, CUSE_ERR_INVALID},
		{1, 1, 4, CUSE_ERR_INVALID},
		{9, 0, 4, CUSE_ERR_NO_DEVICE},
		{0, 0, 4, 0},  // the system client
	};
	for (auto &k : cases) {
		snd_seq_running_info info;
		memset(&info, 0x33, sizeof(info));
		info.client = k.client;
		info.big_endian = k.big_endian;
		info.cpu_mode = k.cpu_mode;
		snd_seq_running_info sent = info;
		test_host_reset();
		EXPECT_EQ(ioctl(SNDRV_SEQ_IOCTL_RUNNING_MODE, &info), k.result)
			<< "client " << int(k.client) << " mode " << int(k.cpu_mode);
		EXPECT_EQ(memcmp(&info, &sent, sizeof(info)), 0);
		// Copied back only on success.
		EXPECT_EQ(test_host_copies(), k.result == 0 ? 2 : 1);
	}
}

TEST_F(IoctlTest, FileModeRequestsAreAccepted)
{
	int32_t on = 1;
	EXPECT_EQ(ioctl(HRW_FIOASYNC, &on), 0);
	EXPECT_EQ(ioctl(HRW_FIONBIO, &on), 0);
	EXPECT_EQ(test_host_copies(), 2);

	// Blocking is still decided per call.
	uint8_t buf[56];
	test_host_use(file);
	EXPECT_EQ(hrw_read(test_host_dev(), CUSE_FFLAG_READ | CUSE_FFLAG_NONBLOCK, buf, sizeof(buf)),
	          CUSE_ERR_WOULDBLOCK);
}

TEST_F(IoctlTest, HandlerErrorCopiesNothingBack)
{
	// Port information of a port that does not exist.
	snd_seq_port_info info;
	memset(&info, 0x44, sizeof(info));
	info.addr = {1, 9};
	snd_seq_port_info sent = info;
	EXPECT_LT(ioctl(SNDRV_SEQ_IOCTL_GET_PORT_INFO, &info), 0);
	EXPECT_EQ(memcmp(&info, &sent, sizeof(info)), 0);
	EXPECT_EQ(test_host_copies(), 1);
}

TEST_F(IoctlTest, RemoveEventsReachesTheQueues)
{
	snd_seq_queue_info q = {};
	q.queue = -1;
	ASSERT_EQ(ioctl(SNDRV_SEQ_IOCTL_CREATE_QUEUE, &q), 0);
	hrw_client *c = test_client(file);

	// A port to send from, and an event far in the future on the queue.
	snd_seq_port_info port = {};
	port.addr = {static_cast<uint8_t>(c->number), 0};
	port.capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE;
	strcpy(port.name, "out");
	ASSERT_EQ(ioctl(SNDRV_SEQ_IOCTL_CREATE_PORT, &port), 0);
	snd_seq_event ev = {};
	ev.type = SNDRV_SEQ_EVENT_NOTEON;
	ev.queue = static_cast<uint8_t>(q.queue);
	ev.time.tick = 1000000;
	ev.data.note.velocity = 100;
	test_host_use(file);
	ASSERT_EQ(hrw_write(test_host_dev(), CUSE_FFLAG_WRITE, &ev, sizeof(ev)), 28);
	hrw_lock();
	int32_t held = c->pool_used;
	hrw_unlock_quiet();
	ASSERT_EQ(held, 1);

	snd_seq_remove_events rm = {};
	rm.remove_mode = SNDRV_SEQ_REMOVE_OUTPUT;
	rm.queue = static_cast<uint8_t>(q.queue);
	EXPECT_EQ(ioctl(SNDRV_SEQ_IOCTL_REMOVE_EVENTS, &rm), 0);
	hrw_lock();
	held = c->pool_used;
	hrw_unlock_quiet();
	EXPECT_EQ(held, 0);
}

TEST_F(IoctlTest, NoRecordOnTheFile)
{
	test_file none;
	test_host_use(&none);
	int32_t value = 0;
	EXPECT_EQ(hrw_ioctl(test_host_dev(), 0, SNDRV_SEQ_IOCTL_PVERSION, &value), CUSE_ERR_INVALID);
	EXPECT_EQ(value, 0);
}

}  // namespace
