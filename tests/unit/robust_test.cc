// Robustness runs: long deterministic streams of random requests, events and
// device bytes through the real device methods, checking after each run
// that every record still agrees with itself, and after closing everything
// that nothing is left.  A bad request must fail that request only.
//
// Every call is made with non-blocking flags, so nothing waits; time moves
// only when a run advances the hand-driven clock and makes a timer pass.
#include <cstring>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/lock.h"
#include "core/port.h"
#include "device/device.h"
#include "device/input.h"
#include "frontend/io.h"
#include "frontend/ioctl.h"
#include "midi/parser.h"
#include "queue/clock.h"
#include "route/timer.h"
#include "tests/fuzz/robust_driver.h"
#include "tests/support/seq_fixture.h"

namespace {

constexpr int FLAGS = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE | CUSE_FFLAG_NONBLOCK;
constexpr int MAX_FILES = 8;
constexpr int CHECK_EVERY = 250;

// How a run spreads its steps, in percent; what is left makes valid ports,
// subscriptions, queues and queue uses, so that the noise meets live records.
struct robust_mix {
	const char *name;
	uint64_t seed;
	int steps;
	unsigned open_close, ioctl, write, read, device, timer;
};

constexpr robust_mix mixes[] = {
	{"mixed", 1, 4000, 6, 30, 25, 10, 10, 5},
	{"mixed", 2, 4000, 6, 30, 25, 10, 10, 5},
	{"requests", 3, 3000, 4, 70, 5, 5, 0, 2},
	{"events", 4, 3000, 3, 10, 55, 15, 5, 7},
	{"device", 5, 3000, 3, 10, 10, 10, 55, 5},
	{"churn", 6, 2000, 30, 25, 20, 10, 5, 5},
	// Nobody reads and time hardly moves: rings and pools run full.
	{"flood", 7, 4000, 0, 2, 80, 0, 2, 1},
};

class RobustTest : public SeqTest {
protected:
	void
	SetUp() override
	{
		SeqTest::SetUp();
		robust_clock_install();
	}

	void
	TearDown() override
	{
		if (device != nullptr)
			hrw_destroy_device_client(device);
		device = nullptr;
		test_host_use(nullptr);
		robust_clock_restore();
		SeqTest::TearDown();
	}

	// A device client without descriptors, whose port anyone may connect.
	void
	make_device()
	{
		device = hrw_create_device_client(-1, -1, "Robust device", 0);
		ASSERT_NE(device, nullptr);
		hrw_lock();
		device->ports.first->capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE |
		                                  SNDRV_SEQ_PORT_CAP_SUBS_READ | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
		hrw_unlock_quiet();
	}

	int32_t
	number(test_file *f)
	{
		return test_client(f)->number;
	}

	int
	ioctl(test_file *f, uint32_t word, void *arg)
	{
		test_host_use(f);
		return hrw_ioctl(test_host_dev(), FLAGS, word, arg);
	}

	// An existing port address, or 0:0 when there is none.
	snd_seq_addr
	some_port(robust_source &src)
	{
		std::vector<snd_seq_addr> all;
		hrw_lock();
		for (hrw_client *c = hrw_clients.first; c != nullptr; c = c->link.next)
			for (hrw_port *p = c->ports.first; p != nullptr; p = p->link.next)
				all.push_back(p->addr);
		hrw_unlock_quiet();
		return all.empty() ? snd_seq_addr{0, 0} : all[src.below(static_cast<uint32_t>(all.size()))];
	}

	// One well-formed request that builds state: a port, a subscription
	// between live ports, a queue, or the use of a queue.
	void
	build(robust_source &src, test_file *f)
	{
		switch (src.below(4)) {
		case 0: {
			snd_seq_port_info info = {};
			info.addr.client = static_cast<uint8_t>(number(f));
			info.capability = 0x7f;
			ioctl(f, SNDRV_SEQ_IOCTL_CREATE_PORT, &info);
			break;
		}
		case 1: {
			snd_seq_port_subscribe sub = {};
			sub.sender = some_port(src);
			sub.dest = some_port(src);
			static constexpr uint32_t flags[] = {
				0, 0, SNDRV_SEQ_PORT_SUBS_EXCLUSIVE, SNDRV_SEQ_PORT_SUBS_TIMESTAMP,
				SNDRV_SEQ_PORT_SUBS_TIMESTAMP | SNDRV_SEQ_PORT_SUBS_TIME_REAL};
			sub.flags = flags[src.below(5)];
			sub.queue = static_cast<uint8_t>(src.below(4));
			ioctl(f, src.chance(80) ? SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT : SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT,
			      &sub);
			break;
		}
		case 2: {
			snd_seq_queue_info info = {};
			ioctl(f, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &info);
			break;
		}
		default: {
			snd_seq_queue_client qc = {};
			qc.queue = static_cast<int32_t>(src.below(4));
			qc.client = number(f);
			qc.used = src.chance(70) ? 1 : 0;
			ioctl(f, SNDRV_SEQ_IOCTL_SET_QUEUE_CLIENT, &qc);
			break;
		}
		}
	}

	// Copies of a call fail now and then, after a random number of good ones.
	void
	maybe_fault(robust_source &src)
	{
		if (src.chance(3))
			test_host_fail_copies_after(static_cast<int>(src.below(3)), CUSE_ERR_FAULT);
	}

	void
	step(robust_source &src, const robust_mix &mix)
	{
		// Keep a few clients about, so events have somewhere to go.
		unsigned open_chance = files.size() < 3 ? 20 : mix.open_close / 2;
		if (files.empty() || (files.size() < MAX_FILES && src.chance(open_chance))) {
			open_client(FLAGS);
			return;
		}
		test_file *f = files[src.below(static_cast<uint32_t>(files.size()))];
		unsigned pick = src.below(100);
		maybe_fault(src);
		if (pick < mix.open_close) {
			close_client(f);
		} else if ((pick -= mix.open_close) < mix.ioctl) {
			uint32_t word = robust_ioctl_word(src);
			robust_ioctl_arg(src, word, number(f), arg, sizeof(arg));
			ioctl(f, word, arg);
		} else if ((pick -= mix.ioctl) < mix.write) {
			size_t len = robust_event_stream(src, number(f), stream, sizeof(stream));
			test_host_use(f);
			hrw_write(test_host_dev(), FLAGS, stream, static_cast<int>(len));
		} else if ((pick -= mix.write) < mix.read) {
			test_host_use(f);
			int len = src.chance(5) ? src.interesting() : static_cast<int>(src.below(sizeof(stream)));
			if (len > static_cast<int>(sizeof(stream)))
				len = sizeof(stream);
			hrw_read(test_host_dev(), FLAGS, stream, len);
			hrw_poll(test_host_dev(), FLAGS, static_cast<int>(src.below(8)));
		} else if ((pick -= mix.read) < mix.device) {
			unsigned n = 1 + src.below(32);
			hrw_lock();
			for (unsigned i = 0; i < n; i++)
				hrw_midi_parse(device, static_cast<uint8_t>(src.chance(30) ? 0xf0 | src.below(16)
				                                                           : src.below(256)));
			hrw_unlock_quiet();
		} else if ((pick -= mix.device) < mix.timer) {
			robust_clock_advance(src.chance(10) ? src.next() * 1000ull : src.below(100000000));
			hrw_lock();
			hrw_clock_now();
			hrw_timer_run_pass();
			hrw_unlock_quiet();
		} else {
			build(src, f);
		}
		test_host_reset();
	}

	hrw_client *device = nullptr;
	alignas(8) uint8_t arg[0x2000];
	alignas(8) uint8_t stream[1024];
};

TEST_F(RobustTest, RandomRunsKeepEveryRecordConsistent)
{
	for (const robust_mix &mix : mixes) {
		SCOPED_TRACE(std::string(mix.name) + " seed " + std::to_string(mix.seed));
		make_device();
		robust_source src = robust_source::seeded(mix.seed);
		std::string why;
		for (int i = 1; i <= mix.steps; i++) {
			step(src, mix);
			if (i % CHECK_EVERY == 0 || i == mix.steps) {
				ASSERT_TRUE(robust_check(&why)) << "after step " << i << ": " << why;
			}
		}
		while (!files.empty())
			close_client(files.back());
		ASSERT_TRUE(robust_check(&why)) << "with the clients closed: " << why;
		hrw_destroy_device_client(device);
		device = nullptr;
		EXPECT_TRUE(robust_empty(&why)) << why;
	}
}

}  // namespace
