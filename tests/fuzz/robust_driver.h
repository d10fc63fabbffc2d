// What the robustness runs of the unit tests and the fuzz targets share: a
// source of choices (a seeded generator or the fuzzer's bytes), generators
// of command words, request arguments and event streams that stay near
// what the daemon serves, and the invariants of the sequencer's records.
//
// A run drives the real device methods through the in-process host with
// non-blocking file flags, so no call ever waits; after a run every record
// must still be consistent, and after the last close nothing may be left.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/alsa.h"
#include "core/client.h"
#include "core/lock.h"
#include "core/port.h"
#include "core/subscription.h"
#include "frontend/io.h"
#include "queue/clock.h"
#include "queue/queue.h"
#include "route/timer.h"
#include "tests/support/seq_init.h"

// Everything is inline: the unit binary and each fuzz target compile it in.

// Choices come from a xorshift generator, or, once bytes are given, from
// those bytes (zeros after the end), so a fuzzer steers every decision.
struct robust_source {
	uint64_t state = 0x9e3779b97f4a7c15ull;
	const uint8_t *data = nullptr;
	size_t size = 0;
	size_t pos = 0;

	static robust_source seeded(uint64_t seed);
	static robust_source bytes(const uint8_t *data, size_t size);

	uint32_t next();
	uint32_t below(uint32_t n);  // 0..n-1; 0 when n is 0
	bool chance(unsigned percent);
	bool
	exhausted() const
	{
		return data != nullptr && pos >= size;
	}
	// A number a field might hold: small valid ones, the edges around the
	// tables (31, 32, 253..255), negatives and extremes.
	int32_t interesting();
	void fill(void *dst, size_t len);
};

inline robust_source
robust_source::seeded(uint64_t seed)
{
	robust_source s;
	s.state = seed * 0x2545f4914f6cdd1dull + 1;
	return s;
}

inline robust_source
robust_source::bytes(const uint8_t *data, size_t size)
{
	robust_source s;
	s.data = data;
	s.size = size;
	return s;
}

inline uint32_t
robust_source::next()
{
	if (data != nullptr) {
		uint32_t v = 0;
		for (int i = 0; i < 4; i++)
			v = v << 8 | (pos < size ? data[pos++] : 0);
		return v;
	}
	state ^= state << 13;
	state ^= state >> 7;
	state ^= state << 17;
	return static_cast<uint32_t>(state >> 16);
}

inline uint32_t
robust_source::below(uint32_t n)
{
	if (n == 0)
		return 0;
	// Fuzzer bytes are spent one at a time where one byte is enough.
	if (data != nullptr && n <= 256)
		return (pos < size ? data[pos++] : 0) % n;
	return next() % n;
}

inline bool
robust_source::chance(unsigned percent)
{
	return below(100) < percent;
}

inline int32_t
robust_source::interesting()
{
	// clang-format off
	static constexpr int32_t edges[] = {
		0, 1, 2, 3, 4, 15, 16, 17, 31, 32, 33, 63, 64, 127, 128, 252, 253, 254, 255, 256,
		-1, -2, -128, 0x7fff, 0x10000, INT32_MAX, INT32_MIN, 1000000000, -1000000000,
	};
	// clang-format on
	switch (below(4)) {
	case 0:
	case 1:
		return static_cast<int32_t>(below(8));
	case 2:
		return edges[below(sizeof(edges) / sizeof(edges[0]))];
	default:
		return static_cast<int32_t>(next());
	}
}

inline void
robust_source::fill(void *dst, size_t len)
{
	uint8_t *p = static_cast<uint8_t *>(dst);
	for (size_t i = 0; i < len; i++)
		p[i] = static_cast<uint8_t>(below(256));
}

namespace robust_detail {

// clang-format off
inline constexpr uint32_t words[] = {
	SNDRV_SEQ_IOCTL_PVERSION, SNDRV_SEQ_IOCTL_CLIENT_ID, SNDRV_SEQ_IOCTL_SYSTEM_INFO,
	SNDRV_SEQ_IOCTL_RUNNING_MODE, SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, SNDRV_SEQ_IOCTL_SET_CLIENT_INFO,
	SNDRV_SEQ_IOCTL_CREATE_PORT, SNDRV_SEQ_IOCTL_DELETE_PORT, SNDRV_SEQ_IOCTL_GET_PORT_INFO,
	SNDRV_SEQ_IOCTL_SET_PORT_INFO, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT,
	SNDRV_SEQ_IOCTL_CREATE_QUEUE, SNDRV_SEQ_IOCTL_DELETE_QUEUE, SNDRV_SEQ_IOCTL_GET_QUEUE_INFO,
	SNDRV_SEQ_IOCTL_SET_QUEUE_INFO, SNDRV_SEQ_IOCTL_GET_NAMED_QUEUE, SNDRV_SEQ_IOCTL_GET_QUEUE_STATUS,
	SNDRV_SEQ_IOCTL_GET_QUEUE_TEMPO, SNDRV_SEQ_IOCTL_SET_QUEUE_TEMPO, SNDRV_SEQ_IOCTL_GET_QUEUE_TIMER,
	SNDRV_SEQ_IOCTL_SET_QUEUE_TIMER, SNDRV_SEQ_IOCTL_GET_QUEUE_CLIENT, SNDRV_SEQ_IOCTL_SET_QUEUE_CLIENT,
	SNDRV_SEQ_IOCTL_GET_CLIENT_POOL, SNDRV_SEQ_IOCTL_SET_CLIENT_POOL, SNDRV_SEQ_IOCTL_REMOVE_EVENTS,
	SNDRV_SEQ_IOCTL_QUERY_SUBS, SNDRV_SEQ_IOCTL_GET_SUBSCRIPTION, SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT,
	SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT, HRW_FIOASYNC, HRW_FIONBIO, SNDRV_SEQ_IOCTL_USER_PVERSION,
	SNDRV_SEQ_IOCTL_GET_CLIENT_UMP_INFO, SNDRV_SEQ_IOCTL_SET_CLIENT_UMP_INFO,
};
// clang-format on
inline constexpr size_t nwords = sizeof(words) / sizeof(words[0]);

template <typename T>
void
put(uint8_t *arg, size_t len, size_t off, T v)
{
	if (off + sizeof(v) <= len)
		memcpy(arg + off, &v, sizeof(v));
}

// An address: mostly the caller, the system client or a neighbour.
inline void
put_addr(robust_source &src, int32_t self, uint8_t *arg, size_t len, size_t off)
{
	uint8_t client = src.chance(50) ? static_cast<uint8_t>(self) : static_cast<uint8_t>(src.interesting());
	uint8_t port = src.chance(70) ? static_cast<uint8_t>(src.below(4)) : static_cast<uint8_t>(src.interesting());
	put<uint8_t>(arg, len, off, client);
	put<uint8_t>(arg, len, off + 1, port);
}

// Names that fill their field to the last byte, unterminated.
inline void
put_name(robust_source &src, uint8_t *arg, size_t len, size_t off)
{
	if (off + 64 > len)
		return;
	if (src.chance(50))
		memset(arg + off, 'A' + static_cast<int>(src.below(26)), 64);
	else if (src.chance(50))
		arg[off] = '\0';
}

// Number of events waiting on a list (`any`), or the pool cells those of
// one source hold.
inline int32_t
cells(const hrw_tq_head<hrw_sched_event> &list, int32_t source, bool any)
{
	int32_t n = 0;
	for (const hrw_sched_event *e = list.first; e != nullptr; e = e->link.next)
		if (any)
			n++;
		else if (e->event.source.client == source)
			n += static_cast<int32_t>(e->cells);
	return n;
}

// Walks a list checking that each element's back link points at the link
// that leads to it and that `last` is the final next link.  Returns the
// length, or -1 when the links disagree.
template <auto L, typename T>
int32_t
walk(const hrw_tq_head<T> &h)
{
	int32_t n = 0;
	T *const *expect = &h.first;
	for (T *e = h.first; e != nullptr; e = (e->*L).next) {
		if ((e->*L).prev != expect || n > 100000)
			return -1;
		expect = &(e->*L).next;
		n++;
	}
	return h.last == expect ? n : -1;
}

inline bool
fail(std::string *why, const std::string &what)
{
	if (why != nullptr)
		*why = what;
	return false;
}

inline bool
check_side(const hrw_port *p, const hrw_subs_list &side, bool src, std::string *why)
{
	std::string at = "port " + std::to_string(p->addr.client) + ":" + std::to_string(p->addr.port) +
	                 (src ? " c_src" : " c_dst");
	int32_t n = src ? walk<&hrw_subscription::src_link>(side.head) : walk<&hrw_subscription::dst_link>(side.head);
	if (n < 0)
		return fail(why, at + ": broken links");
	if (n != side.count)
		return fail(why, at + ": count " + std::to_string(side.count) + ", list " + std::to_string(n));
	for (hrw_subscription *s = side.head.first; s != nullptr; s = src ? s->src_link.next : s->dst_link.next) {
		if (s->links != 2)
			return fail(why, at + ": a subscription with links " + std::to_string(s->links));
		snd_seq_addr other = src ? s->info.dest : s->info.sender;
		hrw_client *oc = hrw_find_client(other.client);
		hrw_port *op = oc != nullptr ? hrw_find_port(oc, other.port) : nullptr;
		if (op == nullptr)
			return fail(why, at + ": a subscription whose other end is gone");
		bool there = src ? hrw_tq_contains<&hrw_subscription::dst_link>(op->c_dst.head, s)
		                 : hrw_tq_contains<&hrw_subscription::src_link>(op->c_src.head, s);
		if (!there)
			return fail(why, at + ": a subscription missing from its other end");
	}
	return true;
}

inline bool
check_client(const hrw_client *c, std::string *why)
{
	std::string at = "client " + std::to_string(c->number);
	int32_t n = walk<&hrw_port::link>(c->ports);
	if (n < 0)
		return fail(why, at + ": broken port list");
	if (n != c->num_ports || n > HRW_MAX_PORTS)
		return fail(why, at + ": num_ports " + std::to_string(c->num_ports) + ", list " + std::to_string(n));
	for (const hrw_port *p = c->ports.first; p != nullptr; p = p->link.next) {
		if (p->addr.client != c->number || p->addr.port >= HRW_MAX_PORTS)
			return fail(why, at + ": port with address " + std::to_string(p->addr.client) + ":" +
			                         std::to_string(p->addr.port));
		if (!check_side(p, p->c_src, true, why) || !check_side(p, p->c_dst, false, why))
			return false;
	}
	if (hrw_ring_count(c) > HRW_IN_RING_SIZE)
		return fail(why, at + ": ring count " + std::to_string(hrw_ring_count(c)));
	if (c->pool_used < 0 || c->pool_used > HRW_POOL_SIZE)
		return fail(why, at + ": pool_used " + std::to_string(c->pool_used));
	int32_t held = 0;
	for (const hrw_queue &q : hrw_queues)
		held += cells(q.time_events, c->number, false) + cells(q.tick_events, c->number, false);
	held += cells(hrw_direct_offs.time_events, c->number, false);
	if (held != c->pool_used)
		return fail(why,
		            at + ": pool_used " + std::to_string(c->pool_used) + ", cells " + std::to_string(held));
	// Its own list holds exactly those cells.
	if (walk<&hrw_sched_event::writer_link>(c->cells) < 0)
		return fail(why, at + ": broken cell list");
	int32_t listed = 0;
	for (const hrw_sched_event *e = c->cells.first; e != nullptr; e = e->writer_link.next) {
		if (e->writer != c || e->event.source.client != c->number)
			return fail(why, at + ": another's cell on its list");
		listed += static_cast<int32_t>(e->cells);
	}
	if (listed != held)
		return fail(why,
		            at + ": its cell list holds " + std::to_string(listed) + " of " + std::to_string(held));
	return true;
}

inline bool
check_queue(int n, const hrw_queue &q, std::string *why)
{
	std::string at = "queue " + std::to_string(n);
	int32_t t = walk<&hrw_sched_event::link>(q.time_events);
	int32_t k = walk<&hrw_sched_event::link>(q.tick_events);
	if (t < 0 || k < 0)
		return fail(why, at + ": broken cell list");
	if (t + k != q.event_count)
		return fail(why,
		            at + ": event_count " + std::to_string(q.event_count) + ", cells " + std::to_string(t + k));
	if (q.user_count != hrw_bit_count(q.users))
		return fail(why, at + ": user_count " + std::to_string(q.user_count) + ", users " +
		                         std::to_string(hrw_bit_count(q.users)));
	if (!(q.flags & HRW_Q_ALLOCATED) && t + k != 0)
		return fail(why, at + ": free but holding cells");
	for (int pass = 0; pass < 2; pass++)
		for (const hrw_sched_event *e = (pass ? q.tick_events : q.time_events).first; e != nullptr;
		     e = e->link.next)
			if (hrw_find_client(e->event.source.client) == nullptr)
				return fail(why, at + ": a cell of the departed client " +
				                         std::to_string(e->event.source.client));
	return true;
}

// Clock of the runs, in ns; starts well away from zero.
inline uint64_t clock_ns = 5000 * 1000000000ull;
inline hrw_clock_source_t *saved_clock;

inline void
fake_clock(struct timespec *ts)
{
	ts->tv_sec = static_cast<time_t>(clock_ns / 1000000000ull);
	ts->tv_nsec = static_cast<long>(clock_ns % 1000000000ull);
}

}  // namespace robust_detail

// A command word: mostly from the daemon's table, else one of its words with
// other copy bits or another size, a neighbouring number, or anything.
inline uint32_t
robust_ioctl_word(robust_source &src)
{
	using namespace robust_detail;
	uint32_t w = words[src.below(nwords)];
	switch (src.below(8)) {
	case 0:  // other copy bits
		return (w & 0x1fffffff) | (src.below(8) << 29);
	case 1:  // another size
		return (w & ~(0x1fffu << 16)) | (((w >> 16) + src.below(17) - 8) & 0x1fff) << 16;
	case 2:  // any size
		return (w & ~(0x1fffu << 16)) | src.below(0x2000) << 16;
	case 3:  // a neighbouring request number
		return (w & ~0xffu) | src.below(256);
	case 4:
		return src.next();
	default:
		return w;
	}
}

// Argument bytes for `word` into arg[len]: random, with the fields that name
// clients, ports and queues set to interesting numbers.  `self` is the
// caller's number, used often so that requests get past the first checks.
inline void
robust_ioctl_arg(robust_source &src, uint32_t word, int32_t self, uint8_t *arg, size_t len)
{
	using namespace robust_detail;
	src.fill(arg, len < 256 ? len : 256);
	if (len > 256)
		memset(arg + 256, 0, len - 256);
	if (src.chance(10))
		return;  // pure noise
	int32_t head = src.chance(40) ? self : src.interesting();
	switch (word & 0xff) {
	case 0x03:  // running mode
		put<uint8_t>(arg, len, 0, static_cast<uint8_t>(head));
		put<uint8_t>(arg, len, 1, static_cast<uint8_t>(src.chance(80) ? 0 : src.interesting()));
		put<uint8_t>(arg, len, 2, static_cast<uint8_t>(src.interesting()));
		break;
	case 0x10:  // client info, pools, the next client
	case 0x11:
	case 0x4b:
	case 0x4c:
	case 0x51:
		put<int32_t>(arg, len, 0, head);
		put<int32_t>(arg, len, 4, src.chance(70) ? USER_CLIENT : src.interesting());
		if ((word & 0xff) == 0x11)
			put_name(src, arg, len, 8);
		if ((word & 0xff) == 0x4c)
			put<int32_t>(arg, len, offsetof(snd_seq_client_pool, output_room), src.interesting());
		break;
	case 0x20:  // ports
	case 0x21:
	case 0x22:
	case 0x23:
	case 0x52:
		put_addr(src, self, arg, len, 0);
		put_name(src, arg, len, 2);
		if (src.chance(70))
			put<uint64_t>(arg, len, offsetof(snd_seq_port_info, kernel), 0);
		if (src.chance(60))
			put<uint32_t>(arg, len, offsetof(snd_seq_port_info, capability),
			              src.chance(70) ? 0x7f : src.next());
		put<uint32_t>(arg, len, offsetof(snd_seq_port_info, flags), src.below(8));
		put<uint8_t>(arg, len, offsetof(snd_seq_port_info, time_queue),
		             static_cast<uint8_t>(src.interesting()));
		break;
	case 0x30:  // subscriptions
	case 0x31:
	case 0x50:
		put_addr(src, self, arg, len, 0);
		put_addr(src, self, arg, len, 2);
		put<uint32_t>(arg, len, 8, src.chance(50) ? 0 : src.below(8));
		put<uint8_t>(arg, len, 12, static_cast<uint8_t>(src.interesting()));
		break;
	case 0x4f:  // query subs
		put_addr(src, self, arg, len, 0);
		put<int32_t>(arg, len, 4, src.chance(80) ? static_cast<int32_t>(src.below(2)) : src.interesting());
		put<int32_t>(arg, len, 8, src.interesting());
		break;
	case 0x4e: {  // remove events
		put<uint32_t>(arg, len, 0, src.below(0x400));
		put<uint8_t>(arg, len, 12, static_cast<uint8_t>(src.interesting()));
		put_addr(src, self, arg, len, 13);
		put<int32_t>(arg, len, 16, src.interesting());
		break;
	}
	default:  // the queue requests: a queue number first
		if ((word & 0xff) >= 0x32 && (word & 0xff) <= 0x4a) {
			put<int32_t>(arg, len, 0,
			             src.chance(60) ? static_cast<int32_t>(src.below(4)) : src.interesting());
			put<int32_t>(arg, len, 4, src.chance(60) ? self : src.interesting());
			put<int32_t>(arg, len, 8, src.interesting());
			if ((word & 0xff) == 0x35 || (word & 0xff) == 0x36 || (word & 0xff) == 0x32)
				put_name(src, arg, len, 9);
		}
		break;
	}
}

// A stream of events as a client writes it into buf[cap]: all types, direct
// and queued, absolute and relative times, variable-length ones with data of
// random length (and now and then a huge one); sometimes cut short.
inline size_t
robust_event_stream(robust_source &src, int32_t self, uint8_t *buf, size_t cap)
{
	// clang-format off
	static constexpr uint8_t types[] = {
		0, 1, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 20, 21, 22, 23, 24, 30, 31, 32, 33, 34, 35, 36,
		37, 38, 40, 41, 42, 50, 63, 64, 65, 66, 67, 90, 130, 131, 135, 150, 200, 255,
	};
	// clang-format on
	size_t len = 0;
	unsigned count = 1 + src.below(8);
	for (unsigned i = 0; i < count && len + sizeof(snd_seq_event) <= cap; i++) {
		snd_seq_event ev;
		src.fill(&ev, sizeof(ev));
		ev.type = src.chance(90) ? types[src.below(sizeof(types))] : static_cast<uint8_t>(src.next());
		ev.flags = static_cast<uint8_t>(src.below(16));
		ev.queue = src.chance(50) ? SNDRV_SEQ_QUEUE_DIRECT
		                          : static_cast<uint8_t>(src.chance(80) ? src.below(4) : src.interesting());
		if (src.chance(60))
			ev.time.tick = src.below(200);
		ev.source.port = static_cast<uint8_t>(src.chance(80) ? src.below(3) : src.interesting());
		switch (src.below(4)) {
		case 0:  // the system timer port: queue control
			ev.dest.client = 0;
			ev.dest.port = 0;
			ev.data.queue.queue = static_cast<uint8_t>(src.chance(80) ? src.below(4) : src.interesting());
			break;
		case 1:
			ev.dest.client = static_cast<uint8_t>(self);
			ev.dest.port = static_cast<uint8_t>(src.below(3));
			break;
		case 2:  // to the subscribers
			ev.dest.client = 254;
			break;
		default:
			ev.dest.client = static_cast<uint8_t>(src.interesting());
			ev.dest.port = static_cast<uint8_t>(src.interesting());
			break;
		}
		uint32_t ext = 0;
		if ((ev.flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE) {
			if (src.chance(5)) {
				ext = static_cast<uint32_t>(src.interesting());  // huge and negative lengths
			} else {
				if (src.chance(80))
					ev.type = SNDRV_SEQ_EVENT_SYSEX;
				ext = src.chance(10) ? src.below(700) : src.below(40);  // whole events of many cells
				if (len + sizeof(ev) + ext > cap)
					ext = 0;
			}
			ev.data.ext.len = ext | (src.chance(20) ? src.next() & SNDRV_SEQ_EXT_MASK : 0);
		}
		memcpy(buf + len, &ev, sizeof(ev));
		len += sizeof(ev);
		if (ext <= cap - len) {
			src.fill(buf + len, ext);
			len += ext;
		}
	}
	if (len > 0 && src.chance(10))
		len -= 1 + src.below(static_cast<uint32_t>(len));  // cut inside an event
	return len;
}

// Checks every invariant of the clients, ports, subscriptions and queues
// (takes hrw_mtx).  False with the first broken one in *why.
inline bool
robust_check(std::string *why)
{
	using namespace robust_detail;
	bool ok = true;
	hrw_lock();
	int32_t nclients = walk<&hrw_client::link>(hrw_clients);
	if (nclients < 0 || nclients >= HRW_MAX_CLIENTS)
		ok = fail(why, "client list broken or too long");
	for (const hrw_client *c = ok ? hrw_clients.first : nullptr; c != nullptr && ok; c = c->link.next)
		ok = check_client(c, why);
	for (int n = 0; n < HRW_MAX_QUEUES && ok; n++)
		ok = check_queue(n, hrw_queues[n], why);
	if (ok)
		ok = check_queue(-1, hrw_direct_offs, why);  // the direct notes' offs
	hrw_unlock_quiet();
	return ok;
}

// True when no client is on the list and no queue is allocated or holds
// anything (takes hrw_mtx).
inline bool
robust_empty(std::string *why)
{
	using namespace robust_detail;
	bool ok = true;
	hrw_lock();
	if (hrw_clients.first != nullptr)
		ok = fail(why, "client " + std::to_string(hrw_clients.first->number) + " is left");
	for (int n = 0; n < HRW_MAX_QUEUES && ok; n++) {
		const hrw_queue &q = hrw_queues[n];
		if ((q.flags & HRW_Q_ALLOCATED) || q.event_count != 0 || !hrw_tq_empty(q.time_events) ||
		    !hrw_tq_empty(q.tick_events))
			ok = fail(why, "queue " + std::to_string(n) + " is left");
	}
	hrw_unlock_quiet();
	return ok;
}

// A hand-driven clock in place of CLOCK_MONOTONIC, and the way back.
inline void
robust_clock_install(void)
{
	robust_detail::saved_clock = hrw_clock_source;
	hrw_clock_source = robust_detail::fake_clock;
}

inline void
robust_clock_restore(void)
{
	hrw_clock_source = robust_detail::saved_clock;
}

inline void
robust_clock_advance(uint64_t ns)
{
	robust_detail::clock_ns += ns;
}

// Set-up of the fuzz targets, which have no fixture: the lock, the queue
// table without its thread, and the hand-driven clock, once per process.
inline void
robust_fuzz_init(void)
{
	static bool once = [] {
		test_seq_init();
		robust_clock_install();
		return true;
	}();
	(void)once;
}

// Ends a fuzz run: a broken invariant is a crash the fuzzer must report.
inline void
robust_fuzz_require(bool ok, const char *when, const std::string &why)
{
	if (!ok) {
		fprintf(stderr, "robust: %s: %s\n", when, why.c_str());
		abort();
	}
}

// Moves the clock on and releases whatever fell due.
inline void
robust_timer_pass(uint64_t ns)
{
	robust_clock_advance(ns);
	hrw_lock();
	hrw_clock_now();
	hrw_timer_run_pass();
	hrw_unlock_quiet();
}
