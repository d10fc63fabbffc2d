// A fixture for the queue, clock and scheduling tests: a hand-driven clock
// in place of CLOCK_MONOTONIC, queue requests called under hrw_mtx as the
// dispatcher calls them, and events built for scheduling.
//
// Tear-down puts the real clock back and checks that no queue still holds
// cells or counts after SeqTest has cleared the allocated ones.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/client.h"
#include "core/port.h"
#include "frontend/requests.h"
#include "queue/clock.h"
#include "queue/queue.h"
#include "queue/schedule.h"
#include "route/route.h"
#include "route/timer.h"
#include "tests/support/seq_fixture.h"

constexpr uint64_t NSEC = 1000000000u;

class QueueTest : public SeqTest {
protected:
	static inline uint64_t fake_sec;
	static inline uint64_t fake_nsec;

	static void
	fake_clock(struct timespec *ts)
	{
		ts->tv_sec = static_cast<time_t>(fake_sec);
		ts->tv_nsec = static_cast<long>(fake_nsec);
	}

	void
	SetUp() override
	{
		SeqTest::SetUp();
		saved_source = hrw_clock_source;
		hrw_clock_source = fake_clock;
		set_clock(1000, 0);
	}

	void
	TearDown() override
	{
		SeqTest::TearDown();
		hrw_clock_source = saved_source;
		hrw_lock();
		for (int n = 0; n < HRW_MAX_QUEUES; n++) {
			const hrw_queue &q = hrw_queues[n];
			EXPECT_FALSE(q.flags & HRW_Q_ALLOCATED) << "queue " << n;
			EXPECT_TRUE(hrw_tq_empty(q.time_events) && hrw_tq_empty(q.tick_events)) << "queue " << n;
			EXPECT_EQ(q.event_count, 0) << "queue " << n;
		}
		hrw_unlock_quiet();
	}

	// Moves the fake clock and makes it the cached one.
	void
	set_clock(uint64_t sec, uint64_t nsec)
	{
		fake_sec = sec;
		fake_nsec = nsec;
		locked([] { hrw_clock_now(); });
	}

	void
	advance(uint64_t ns)
	{
		uint64_t t = fake_sec * NSEC + fake_nsec + ns;
		set_clock(t / NSEC, t % NSEC);
	}

	// Calls a request handler under the lock, as the dispatcher does.
	template <typename T>
	static int
	request(int (*handler)(hrw_client *, void *), test_file *f, T &arg)
	{
		return locked([&] { return handler(test_client(f), &arg); });
	}

	// A client with port 0 that accepts its own echoes.
	test_file *
	open_echo_client()
	{
		test_file *f = open_client();
		locked([&] {
			hrw_port *p = hrw_create_port(test_client(f), 0);
			if (p != nullptr)
				p->capability |= SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_READ;
		});
		return f;
	}

	// Creates a queue owned by f; returns its number or the error.
	int
	create_queue(test_file *f, bool lock = false, const char *name = "")
	{
		snd_seq_queue_info info{};
		info.locked = lock ? 1 : 0;
		// A long name fills the field without a terminator, as a client may send it.
		memcpy(info.name, name, std::min(strlen(name), sizeof(info.name)));
		int r = request(hrw_ioctl_create_queue, f, info);
		return r != 0 ? r : info.queue;
	}

	// An echo event on tick (or at real time ns) of queue q, tagged `tag`.
	static snd_seq_event
	event_at(uint8_t q, uint32_t tick, int8_t tag = 0)
	{
		snd_seq_event ev{};
		ev.type = SNDRV_SEQ_EVENT_ECHO;
		ev.queue = q;
		ev.tag = tag;
		ev.time.tick = tick;
		return ev;
	}

	static snd_seq_event
	event_real(uint8_t q, uint64_t ns, int8_t tag = 0)
	{
		snd_seq_event ev = event_at(q, 0, tag);
		ev.flags = SNDRV_SEQ_TIME_STAMP_REAL;
		ev.time.time.tv_sec = static_cast<uint32_t>(ns / NSEC);
		ev.time.time.tv_nsec = static_cast<uint32_t>(ns % NSEC);
		return ev;
	}

	// Schedules as the write method does: source set to the writer.
	static void
	schedule(test_file *f, snd_seq_event ev)
	{
		locked([&] {
			hrw_client *c = test_client(f);
			ev.source.client = static_cast<uint8_t>(c->number);
			hrw_schedule_event(c, &ev);
		});
	}

	// Tags of a list, in order.
	static std::vector<int>
	tags(const hrw_tq_head<hrw_sched_event> &list)
	{
		std::vector<int> out;
		for (hrw_sched_event *e = list.first; e != nullptr; e = e->link.next)
			out.push_back(e->event.tag);
		return out;
	}

	// Tags of the events that reached f's input ring so far, taken out.
	static std::vector<int>
	received(test_file *f)
	{
		return locked([&] {
			hrw_client *c = test_client(f);
			std::vector<int> out;
			for (; c->program->in_read != c->program->in_write; c->program->in_read++)
				out.push_back(c->program->in_ring[c->program->in_read % HRW_IN_RING_SIZE].tag);
			return out;
		});
	}

	static uint64_t
	pass()
	{
		return locked([] { return hrw_timer_run_pass(); });
	}

	static void
	control(test_file *f, uint8_t type, uint8_t q, uint32_t p0 = 0, uint32_t p1 = 0)
	{
		snd_seq_event ev = control_event(f, type, q, p0, p1);
		locked([&] { hrw_steer_queue(&ev); });
	}

	static snd_seq_event
	control_event(test_file *f, uint8_t type, uint8_t q, uint32_t p0 = 0, uint32_t p1 = 0)
	{
		snd_seq_event ev{};
		ev.type = type;
		ev.source.client = static_cast<uint8_t>(test_client(f)->number);
		ev.data.queue.queue = q;
		ev.data.queue.param.d32[0] = p0;
		ev.data.queue.param.d32[1] = p1;
		return ev;
	}

	hrw_clock_source_t *saved_source = nullptr;
};
