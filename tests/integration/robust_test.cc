// The real daemon under garbage through its node: command words of every
// size and direction with random arguments, odd-sized and random reads and
// writes, opens and closes racing from several threads, and a fake MIDI
// device sending noise while clients subscribe and unsubscribe, whole
// SysEx and USR_VAR events up to the largest a pool holds beside SysEx7
// packet streams, broken ones among them, to readers of every protocol
// that read with buffers of any size and switch protocol.  Each bad
// request may fail, but afterwards the daemon must still run, answer a
// normal client correctly and stop cleanly on SIGTERM, leaving no mount.
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "tests/integration/device_fixture.h"
#include "tests/integration/ump_compat.h"
#include "tests/support/sysex_bytes.h"

namespace {

constexpr unsigned long IOC_DIR_SHIFT = 30;  // Linux: bit 30 write (copy in), bit 31 read
constexpr unsigned long IOC_SIZE_SHIFT = 16;
constexpr unsigned long IOC_SIZE_MASK = 0x3fff;
constexpr size_t ARG_ROOM = IOC_SIZE_MASK + 64;
constexpr int MAX_CLIENTS = 191;
constexpr size_t MAX_EXT = 1023 * 28;  // the data of one event: a pool less its record

// A small deterministic generator, so a failing run can be repeated.  Its
// seeds are the tests' own, shifted by HRW_ROBUST_SEED when that is set,
// so that a long run (a loop over seeds, by hand) tries other inputs.
uint64_t
seeded(uint64_t seed)
{
	const char *extra = getenv("HRW_ROBUST_SEED");
	return extra != nullptr ? seed ^ (strtoull(extra, nullptr, 10) * 0x9e3779b97f4a7c15ull) : seed;
}

struct rng {
	uint64_t s;
	uint32_t
	next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return static_cast<uint32_t>(s >> 16);
	}
	uint32_t
	below(uint32_t n)
	{
		return n != 0 ? next() % n : 0;
	}
	void
	fill(void *p, size_t n)
	{
		for (size_t i = 0; i < n; i++)
			static_cast<uint8_t *>(p)[i] = static_cast<uint8_t>(next());
	}
};

// The node's own request numbers; the kernel and the host see every other
// type too, but 'X' (freeze), 'T' (terminal) and 'f' (file) words belong to
// the kernel and are left alone.
unsigned long
garbage_word(rng &r)
{
	static constexpr uint8_t numbers[] = {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x20, 0x21, 0x22, 0x23, 0x30,
	                                      0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x40, 0x41, 0x42, 0x45, 0x46,
	                                      0x49, 0x4a, 0x4b, 0x4c, 0x4e, 0x4f, 0x50, 0x51, 0x52};
	unsigned long type = 'S';
	if (r.below(5) == 0) {
		do
			type = r.below(256);
		while (type == 'X' || type == 'T' || type == 'f' || type == 0x94);
	}
	unsigned long nr = r.below(4) != 0 ? numbers[r.below(sizeof numbers)] : r.below(256);
	unsigned long size;
	switch (r.below(4)) {
	case 0:
		size = r.below(IOC_SIZE_MASK + 1);
		break;
	case 1:
		size = r.below(256);
		break;
	default:  // the sizes of the real structures and their neighbours
		static constexpr unsigned long sizes[] = {4, 16, 48, 76, 80, 88, 92, 96, 140, 168, 188, 192, 193};
		size = sizes[r.below(sizeof sizes / sizeof sizes[0])] + r.below(3) - 1;
		break;
	}
	return (static_cast<unsigned long>(r.below(4)) << IOC_DIR_SHIFT) | (size << IOC_SIZE_SHIFT) | (type << 8) | nr;
}

// The data of a whole variable-length event of type `type`: a SysEx from
// F0 to F7, anything else random bytes.
std::vector<uint8_t>
whole_data(rng &r, unsigned char type, size_t len)
{
	if (type == SNDRV_SEQ_EVENT_SYSEX && len >= 2)
		return hrw_test_sysex(len);
	std::vector<uint8_t> data(len);
	r.fill(data.data(), len);
	return data;
}

// A UMP writer's SysEx7 message of `len` bytes from `port` in 32-byte
// records, 6 bytes a packet; with `broken`, one packet is damaged: another
// status, a count above 6, a byte with its top bit set, or the end gone.
std::vector<snd_seq_ump_event>
sysex7_stream(rng &r, int port, size_t len, bool broken)
{
	const size_t packets = len / 6 + 1;
	const size_t bad = broken ? r.below(static_cast<uint32_t>(packets)) : packets;
	const unsigned group = r.below(16);
	std::vector<snd_seq_ump_event> out;
	for (size_t k = 0; k < packets; k++) {
		snd_seq_ump_event ev;
		memset(&ev, 0, sizeof ev);
		ev.flags = SNDRV_SEQ_EVENT_UMP;
		ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
		ev.source.port = static_cast<unsigned char>(port);
		ev.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
		unsigned count = k + 1 < packets ? 6 : static_cast<unsigned>(len - k * 6);
		unsigned status = packets == 1 ? 0 : k == 0 ? 1 : k + 1 < packets ? 2 : 3;
		unsigned char b[6];
		r.fill(b, sizeof b);
		for (unsigned char &x : b)
			x &= 0x7f;
		if (k == bad) {
			switch (r.below(4)) {
			case 0:
				status = r.below(16);
				break;
			case 1:
				count = 7 + r.below(9);
				break;
			case 2:
				b[r.below(6)] |= 0x80;
				break;
			default:
				return out;
			}
		}
		ev.ump[0] = 0x30000000u | group << 24 | status << 20 | count << 16 | unsigned(b[0]) << 8 | b[1];
		ev.ump[1] = unsigned(b[2]) << 24 | unsigned(b[3]) << 16 | unsigned(b[4]) << 8 | b[5];
		out.push_back(ev);
	}
	return out;
}

class RobustNodeTest : public HrwDeviceTest {
protected:
	// The daemon is stopped here, with whatever the test left open, so that
	// its own exit status is seen; the fixture then undoes the rest.
	void
	TearDown() override
	{
		if (daemon.pid > 0 && !HasFailure()) {
			expect_healthy();
			int status = hrw_proc_stop(&daemon, SIGTERM);
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
				<< "status " << status << ": " << daemon.err;
			EXPECT_FALSE(hrw_is_mount_point(kNode)) << "the node is still mounted";
		}
		HrwDeviceTest::TearDown();
	}

	// A fresh client gets the version, a port, its own echo back, and
	// aconnect lists it.
	void
	expect_healthy()
	{
		ASSERT_TRUE(daemon_alive()) << "the daemon ended: " << daemon.err;
		hrw_raw_client *c = nullptr;
		// Clients closed just before may still hold their numbers a moment.
		hrw_wait_until(
			[&] {
				int fd = open(kNode, O_RDWR | O_NONBLOCK);
				if (fd >= 0) {
					close(fd);
					c = open_raw();
				}
				return c != nullptr;
			},
			5000, 20);
		ASSERT_NE(c, nullptr);
		int version = 0;
		ASSERT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_PVERSION, &version), 0) << strerror(errno);
		EXPECT_EQ(version, SNDRV_PROTOCOL_VERSION(1, 0, 4));
		int port = raw_port(c, "robust", SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE);
		ASSERT_GE(port, 0) << strerror(errno);
		snd_seq_event ev = hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_ECHO, port);
		ev.data.raw32.d[0] = 0x5eed;
		ASSERT_TRUE(raw_send(c, ev)) << strerror(errno);
		// Announcements may come first; the echo must come back unchanged.
		bool echoed = false;
		for (int64_t end = hrw_now_ms() + 5000; !echoed && hrw_now_ms() < end;)
			for (const snd_seq_event &e : raw_read(c, 1, 500))
				echoed |= e.type == SNDRV_SEQ_EVENT_ECHO && e.source.client == c->number &&
				          e.data.raw32.d[0] == 0x5eedu;
		EXPECT_TRUE(echoed) << "no echo came back";
		hrw_run_result ls = hrw_run({"/usr/bin/aconnect", "-l"});
		EXPECT_EQ(ls.status, 0) << ls.err;
		EXPECT_NE(ls.out.find("client " + std::to_string(c->number) + ": "), std::string::npos) << ls.out;
		close_raw(c);
	}
};

TEST_F(RobustNodeTest, GarbageControlRequestsFailOnlyThemselves)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *a = open_raw();
	hrw_raw_client *b = open_raw();
	ASSERT_TRUE(a && b);
	ASSERT_GE(raw_port(a, "a", 0x7f), 0);
	rng r{seeded(0x1234567)};
	std::vector<uint8_t> arg(ARG_ROOM);
	for (int i = 0; i < 4000; i++) {
		hrw_raw_client *c = r.below(2) ? a : b;
		unsigned long word = garbage_word(r);
		r.fill(arg.data(), r.below(2) ? 256 : arg.size());
		if (r.below(2))  // name ourselves or a neighbour in the leading field
			arg[0] = static_cast<uint8_t>(c->number + r.below(3) - 1);
		(void)ioctl(c->fd, word, arg.data());
		if (i % 500 == 0) {
			ASSERT_TRUE(daemon_alive()) << "after request " << i << " word " << std::hex << word;
		}
	}
	int id = -1;
	EXPECT_EQ(ioctl(a->fd, SNDRV_SEQ_IOCTL_CLIENT_ID, &id), 0) << strerror(errno);
	EXPECT_EQ(id, a->number);
}

TEST_F(RobustNodeTest, OddReadsAndRandomWritesFailOnlyThemselves)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *c = open_raw();
	ASSERT_NE(c, nullptr);
	int port = raw_port(c, "loop", 0x7f);
	ASSERT_GE(port, 0);
	ASSERT_TRUE(raw_subscribe(c, {static_cast<unsigned char>(c->number), static_cast<unsigned char>(port)},
	                          {static_cast<unsigned char>(c->number), static_cast<unsigned char>(port)}));
	rng r{seeded(0xfeedbeef)};
	std::vector<uint8_t> buf(64 * 1024);
	static constexpr size_t odd[] = {0, 1, 27, 29, 55, 57, 83};
	for (int i = 0; i < 3000; i++) {
		size_t len = r.below(3) == 0 ? odd[r.below(sizeof odd / sizeof odd[0])] : r.below(600);
		if (r.below(50) == 0)
			len = buf.size();
		if (r.below(2)) {
			r.fill(buf.data(), len);
			// Well-formed direct events now and then, so some get through.
			for (size_t at = 0; at + 28 <= len && r.below(2); at += 28) {
				buf[at + 2] = 0;
				buf[at + 3] = SNDRV_SEQ_QUEUE_DIRECT;
				buf[at + 12] = static_cast<uint8_t>(c->number);
				buf[at + 13] = static_cast<uint8_t>(port);
				buf[at + 1] &= ~SNDRV_SEQ_EVENT_LENGTH_MASK;
			}
			(void)!write(c->fd, buf.data(), len);
		} else {
			(void)!read(c->fd, buf.data(), len);
		}
		if (i % 500 == 0) {
			ASSERT_TRUE(daemon_alive()) << "after call " << i;
		}
	}
}

TEST_F(RobustNodeTest, RacingOpensAndClosesLeaveNoClientBehind)
{
	ASSERT_TRUE(start_daemon({}));
	std::atomic<int> opened{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++) {
		threads.emplace_back([t, &opened] {
			rng r{seeded(static_cast<uint64_t>(t) * 7919 + 1)};
			for (int i = 0; i < 150; i++) {
				int fd = open(kNode, O_RDWR | O_NONBLOCK | O_CLOEXEC);
				if (fd < 0)
					continue;  // every number may be taken for a moment
				opened++;
				int id = 0;
				(void)ioctl(fd, SNDRV_SEQ_IOCTL_CLIENT_ID, &id);
				if (r.below(2)) {
					snd_seq_port_info pi = {};
					pi.addr.client = static_cast<unsigned char>(id);
					pi.capability = 0x7f;
					(void)ioctl(fd, SNDRV_SEQ_IOCTL_CREATE_PORT, &pi);
					snd_seq_queue_info qi = {};
					(void)ioctl(fd, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &qi);
				}
				close(fd);
			}
		});
	}
	for (std::thread &th : threads)
		th.join();
	EXPECT_GT(opened.load(), 0);

	// Once the releases have come in, every number is free again.
	std::vector<int> fds;
	for (int64_t end = hrw_now_ms() + 10000; hrw_now_ms() < end && fds.size() < MAX_CLIENTS;) {
		int fd = open(kNode, O_RDWR | O_NONBLOCK | O_CLOEXEC);
		if (fd >= 0)
			fds.push_back(fd);
		else
			usleep(20000);
	}
	EXPECT_EQ(fds.size(), static_cast<size_t>(MAX_CLIENTS)) << "clients were left behind";
	for (int fd : fds)
		close(fd);
}

TEST_F(RobustNodeTest, DeviceNoiseWhileClientsSubscribe)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-d", "/dev/umidi0.0"}, &dev);
	ASSERT_NE(m, nullptr);
	hrw_raw_client *a = open_raw();
	hrw_raw_client *b = open_raw();
	ASSERT_TRUE(a && b);
	int pa = raw_port(a, "in", 0x7f);
	int pb = raw_port(b, "in", 0x7f);
	ASSERT_TRUE(pa >= 0 && pb >= 0);
	snd_seq_addr device = {static_cast<unsigned char>(dev), 0};
	snd_seq_addr to_a = {static_cast<unsigned char>(a->number), static_cast<unsigned char>(pa)};
	snd_seq_addr to_b = {static_cast<unsigned char>(b->number), static_cast<unsigned char>(pb)};

	std::atomic<bool> done{false};
	std::thread noise([m, &done] {
		rng r{seeded(42)};
		std::vector<uint8_t> bytes(64);
		while (!done) {
			bytes.resize(1 + r.below(64));
			r.fill(bytes.data(), bytes.size());
			hrw_fake_midi_write(m, bytes);
			usleep(200);
		}
	});
	rng r{seeded(7)};
	uint8_t buf[56 * 32];
	for (int i = 0; i < 600; i++) {
		hrw_raw_client *c = r.below(2) ? a : b;
		snd_seq_port_subscribe s = {};
		s.sender = device;
		s.dest = c == a ? to_a : to_b;
		s.flags = r.below(3) == 0 ? SNDRV_SEQ_PORT_SUBS_EXCLUSIVE : 0;
		(void)ioctl(c->fd, r.below(2) ? SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT : SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT, &s);
		(void)!read(c->fd, buf, sizeof buf);
		if (r.below(20) == 0)  // and the daemon's output towards the device
			(void)raw_subscribe(c, s.dest, device);
	}
	done = true;
	noise.join();
	// The device client is still there and still routes: a note from it
	// reaches a fresh subscription.  Both old ones go first: either may be
	// exclusive, and would then refuse the new one.
	for (snd_seq_addr to : {to_a, to_b}) {
		snd_seq_port_subscribe s = {};
		s.sender = device;
		s.dest = to;
		(void)ioctl((to.client == a->number ? a : b)->fd, SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT, &s);
	}
	ASSERT_TRUE(raw_subscribe(a, device, to_a)) << strerror(errno);
	while (read(a->fd, buf, sizeof buf) > 0)
		;
	ASSERT_TRUE(hrw_fake_midi_write(m, {0xf7, 0x90, 0x3c, 0x40}));
	bool seen = false;
	// The noise still in the device's buffer comes first: on a busy
	// machine that takes a while.
	for (int64_t end = hrw_now_ms() + 30000; !seen && hrw_now_ms() < end;)
		for (const snd_seq_event &ev : raw_read(a, 1, 500))
			seen |= ev.type == SNDRV_SEQ_EVENT_NOTEON && ev.data.note.note == 0x3c &&
			        ev.source.client == dev;
	EXPECT_TRUE(seen) << "a note from the device did not arrive after the noise";
}

// Whole SysEx and USR_VAR0-4 events from a classic writer, from a byte to
// the largest a pool holds and now and then just past it, beside SysEx7
// streams of a UMP writer, some broken and some split over several
// writes, to a classic and a UMP reader.  The readers read with buffers of
// any size, now and then not at all, and the UMP one switches protocol
// now and then.  A whole event up to the limit is taken whole, one past it
// is refused with ENOMEM; afterwards a SysEx of the largest size still
// reaches the classic reader whole, byte for byte.
TEST_F(RobustNodeTest, WholeEventsAndSysEx7StreamsFailOnlyThemselves)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *w = open_raw();
	hrw_raw_client *u = open_raw();
	hrw_raw_client *rc = open_raw();
	hrw_raw_client *ru = open_raw();
	ASSERT_TRUE(w && u && rc && ru);
	auto set_version = [](hrw_raw_client *c, unsigned version) {
		snd_seq_client_info ci;
		memset(&ci, 0, sizeof ci);
		ci.client = c->number;
		EXPECT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, &ci), 0) << strerror(errno);
		set_midi_version(ci, version);
		EXPECT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_SET_CLIENT_INFO, &ci), 0) << strerror(errno);
	};
	int ver = SNDRV_PROTOCOL_VERSION(1, 0, 4);
	for (hrw_raw_client *c : {u, ru})
		ASSERT_EQ(ioctl(c->fd, SNDRV_SEQ_IOCTL_USER_PVERSION, &ver), 0) << strerror(errno);
	set_version(u, SNDRV_SEQ_CLIENT_UMP_MIDI_2_0);
	set_version(ru, SNDRV_SEQ_CLIENT_UMP_MIDI_1_0);
	const int pw = raw_port(w, "whole", 0x7f), pu = raw_port(u, "sysex7", 0x7f);
	const int prc = raw_port(rc, "classic", 0x7f), pru = raw_port(ru, "ump", 0x7f);
	ASSERT_TRUE(pw >= 0 && pu >= 0 && prc >= 0 && pru >= 0);
	auto addr = [](hrw_raw_client *c, int port) {
		return snd_seq_addr{static_cast<unsigned char>(c->number), static_cast<unsigned char>(port)};
	};
	for (snd_seq_addr from : {addr(w, pw), addr(u, pu)})
		for (snd_seq_addr to : {addr(rc, prc), addr(ru, pru)})
			ASSERT_TRUE(raw_subscribe(w, from, to)) << strerror(errno);

	rng r{seeded(0x5e5e5e)};
	static constexpr size_t read_sizes[] = {27, 28, 32, 100, 1000, 14000, 32 * 1024, 64 * 1024};
	std::vector<uint8_t> buf(64 * 1024);
	for (int i = 0; i < 400; i++) {
		if (r.below(2)) {
			static constexpr unsigned char types[] = {
				SNDRV_SEQ_EVENT_SYSEX,        SNDRV_SEQ_EVENT_USR_VAR0,
				SNDRV_SEQ_EVENT_USR_VAR0 + 1, SNDRV_SEQ_EVENT_USR_VAR0 + 2,
				SNDRV_SEQ_EVENT_USR_VAR0 + 3, SNDRV_SEQ_EVENT_USR_VAR4};
			const unsigned char type = types[r.below(sizeof types)];
			size_t len;
			switch (r.below(8)) {
			case 0:
				len = MAX_EXT - r.below(3);
				break;
			case 1:
				len = MAX_EXT + 1 + r.below(100);
				break;
			case 2:
				len = r.below(MAX_EXT + 1);
				break;
			default:
				len = 1 + r.below(2000);
				break;
			}
			snd_seq_event ev = hrw_fixture_detail::blank_event(type, pw);
			ev.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
			ev.data.ext.len = static_cast<unsigned>(len);
			const std::vector<uint8_t> data = whole_data(r, type, len);
			struct iovec iov[2] = {{&ev, sizeof ev}, {const_cast<uint8_t *>(data.data()), len}};
			const ssize_t n = writev(w->fd, iov, 2);
			if (len > MAX_EXT)
				EXPECT_TRUE(n < 0 && errno == ENOMEM)
					<< len << " bytes: " << n << " " << strerror(errno);
			else
				EXPECT_TRUE(n == ssize_t(sizeof ev + len) || (n < 0 && errno == EAGAIN))
					<< len << " bytes: " << n << " " << strerror(errno);
		} else {
			const std::vector<snd_seq_ump_event> stream =
				sysex7_stream(r, pu, r.below(3000), r.below(4) == 0);
			// In one write, or cut into several at packets.
			for (size_t at = 0; at < stream.size();) {
				size_t k = r.below(2) ? stream.size() - at : 1 + r.below(uint32_t(stream.size() - at));
				(void)!write(u->fd, stream.data() + at, k * sizeof stream[0]);
				at += k;
			}
		}
		for (hrw_raw_client *c : {rc, ru})
			for (int k = r.below(4); k > 0; k--)
				(void)!read(c->fd, buf.data(),
				            read_sizes[r.below(sizeof read_sizes / sizeof read_sizes[0])]);
		if (r.below(40) == 0)
			set_version(ru, r.below(3));
		if (i % 100 == 0) {
			ASSERT_TRUE(daemon_alive()) << "after step " << i;
		}
	}

	while (read(rc->fd, buf.data(), buf.size()) > 0 || errno == ENOSPC)
		;
	const std::vector<uint8_t> big = hrw_test_sysex(MAX_EXT);
	snd_seq_event ev = hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_SYSEX, pw);
	ev.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	ev.data.ext.len = static_cast<unsigned>(big.size());
	ASSERT_TRUE(raw_send(w, ev, big)) << strerror(errno);
	std::vector<std::vector<uint8_t>> data;
	bool whole = false;
	for (int64_t end = hrw_now_ms() + 5000; !whole && hrw_now_ms() < end;) {
		data.clear();
		for (const snd_seq_event &e : raw_read(rc, 1, 500, &data))
			whole |= e.type == SNDRV_SEQ_EVENT_SYSEX && data.back() == big;
	}
	EXPECT_TRUE(whole) << "the largest SysEx did not arrive whole";
}

}  // namespace
