// The daemon with every client number in use and a client with every port
// number: programs and devices exchange events, the ALSA tools list them,
// and SYSTEM_INFO gives the limits programs size their tables by.
#include <sys/ioctl.h>

#include <string>
#include <vector>

#include "tests/integration/device_fixture.h"

namespace {

constexpr int kClients = 191;  // numbers 1..191
constexpr int kPorts = 254;    // numbers 0..253
constexpr int kDevices = 40;
constexpr unsigned kCaps = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_READ |
                           SNDRV_SEQ_PORT_CAP_SUBS_WRITE;

class RoomTest : public HrwDeviceTest {
protected:
	static snd_seq_event
	note(int port, int key)
	{
		snd_seq_event ev = hrw_fixture_detail::blank_event(SNDRV_SEQ_EVENT_NOTEON, port);
		ev.data.note.note = (unsigned char)key;
		ev.data.note.velocity = 64;
		return ev;
	}

	// The next `want` note-ons `c` reads, passing over the subscription
	// notices before them.
	static std::vector<snd_seq_event>
	read_notes(hrw_raw_client *c, size_t want, int timeout_ms)
	{
		std::vector<snd_seq_event> notes;
		const int64_t deadline = hrw_now_ms() + timeout_ms;
		while (notes.size() < want && hrw_now_ms() < deadline)
			for (const snd_seq_event &ev : raw_read(c, 1, 100))
				if (ev.type == SNDRV_SEQ_EVENT_NOTEON)
					notes.push_back(ev);
		return notes;
	}

	static int
	count_lines_starting(const std::string &text, const std::string &prefix)
	{
		int n = 0;
		for (size_t at = 0; at < text.size();) {
			size_t end = text.find('\n', at);
			if (end == std::string::npos)
				end = text.size();
			n += text.compare(at, prefix.size(), prefix) == 0;
			at = end + 1;
		}
		return n;
	}
};

// Devices and programs hold every number but one between them; each program
// passes a note to the next in a ring and each device plays one program's
// note and sends it one of its own.  aconnect -l takes the last number.
TEST_F(RoomTest, EveryClientNumberInUseAtOnce)
{
	std::vector<hrw_fake_midi *> devs;
	for (int i = 0; i < kDevices; i++) {
		devs.push_back(plug("/dev/umidi" + std::to_string(i) + ".0"));
		ASSERT_NE(devs.back(), nullptr);
	}
	ASSERT_TRUE(start_daemon({"-F", "/dev/umidi"}));
	auto device_clients = [&] {
		int k = 0;
		for (const snd_seq_client_info &ci : clients())
			k += ci.type == KERNEL_CLIENT && ci.client != SNDRV_SEQ_CLIENT_SYSTEM;
		return k;
	};
	ASSERT_TRUE(hrw_wait_until([&] { return device_clients() == kDevices; }, 20000, 50))
		<< device_clients() << " device clients";

	std::vector<hrw_raw_client *> progs;
	for (int i = kDevices; i < kClients - 1; i++) {
		hrw_raw_client *c = open_raw();
		ASSERT_NE(c, nullptr) << "program " << i;
		ASSERT_EQ(raw_port(c, "room", kCaps), 0);
		progs.push_back(c);
	}
	const int n = static_cast<int>(progs.size());
	for (int i = 0; i < n; i++)
		ASSERT_TRUE(raw_subscribe(progs[i], {(unsigned char)progs[i]->number, 0},
		                          {(unsigned char)progs[(i + 1) % n]->number, 0}));
	std::vector<int> dev_number(kDevices);
	for (int j = 0; j < kDevices; j++) {
		dev_number[j] = find_client("umidi" + std::to_string(j) + ".0", progs[0]);
		ASSERT_GT(dev_number[j], 0) << "device " << j;
		const snd_seq_addr dev = {(unsigned char)dev_number[j], 0};
		const snd_seq_addr prog = {(unsigned char)progs[j]->number, 0};
		ASSERT_TRUE(raw_subscribe(progs[j], dev, prog));
		ASSERT_TRUE(raw_subscribe(progs[j], prog, dev));
	}

	snd_seq_system_info si;
	memset(&si, 0, sizeof si);
	ASSERT_EQ(ioctl(progs[0]->fd, SNDRV_SEQ_IOCTL_SYSTEM_INFO, &si), 0);
	EXPECT_EQ(si.clients, 192);
	EXPECT_EQ(si.ports, 254);
	EXPECT_EQ(si.cur_clients, kClients) << "190 and the system client";

	hrw_run_result ls = hrw_run({"/usr/bin/aconnect", "-l"});
	ASSERT_EQ(ls.status, 0) << ls.err;
	EXPECT_EQ(count_lines_starting(ls.out, "client "), kClients) << ls.out;
	for (hrw_raw_client *c : progs)
		EXPECT_NE(ls.out.find("client " + std::to_string(c->number) + ": 'Client-" + std::to_string(c->number) +
		                      "'"),
		          std::string::npos)
			<< c->number;
	for (int j = 0; j < kDevices; j++)
		EXPECT_NE(
			ls.out.find("client " + std::to_string(dev_number[j]) + ": 'umidi" + std::to_string(j) + ".0'"),
			std::string::npos)
			<< "device " << j;

	for (int i = 0; i < n; i++)
		ASSERT_TRUE(raw_send(progs[i], note(0, i % 128))) << strerror(errno);
	for (int j = 0; j < kDevices; j++)
		ASSERT_TRUE(hrw_fake_midi_write(devs[j], {0x91, (uint8_t)(100 + j % 20), 0x7f}));
	for (int i = 0; i < n; i++) {
		const int from = (i + n - 1) % n;
		std::vector<snd_seq_event> got = read_notes(progs[i], i < kDevices ? 2 : 1, 5000);
		ASSERT_EQ(got.size(), i < kDevices ? 2u : 1u) << "program " << progs[i]->number;
		bool ring = false, device = false;
		for (const snd_seq_event &ev : got) {
			ring |= ev.source.client == progs[from]->number && ev.data.note.note == from % 128;
			device |=
				i < kDevices && ev.source.client == dev_number[i] && ev.data.note.note == 100 + i % 20;
		}
		EXPECT_TRUE(ring) << "program " << progs[i]->number << " missed its neighbour's note";
		EXPECT_EQ(device, i < kDevices) << "program " << progs[i]->number;
	}
	for (int j = 0; j < kDevices; j++)
		EXPECT_EQ(hrw_fake_midi_read(devs[j], 3, 5000), (std::vector<uint8_t>{0x90, (uint8_t)(j % 128), 64}))
			<< "device " << j;

	// The last number, then none.
	hrw_raw_client *last = open_raw();
	ASSERT_NE(last, nullptr);
	EXPECT_EQ(last->number, kClients);
	EXPECT_LT(open(kNode, O_RDWR | O_NONBLOCK | O_CLOEXEC), 0);
	EXPECT_EQ(errno, ENOMEM);
}

// A client with every port number: each of its ports sends over a
// subscription of its own, and a walk of its ports finds them all.
TEST_F(RoomTest, ClientWithEveryPortNumberRoutesOnEach)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_raw_client *a = open_raw();
	hrw_raw_client *b = open_raw();
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	for (int p = 0; p < kPorts; p++) {
		ASSERT_EQ(raw_port(a, "out", kCaps), p);
		ASSERT_EQ(raw_port(b, "in", kCaps), p);
	}
	EXPECT_EQ(raw_port(a, "one too many", kCaps), -1);
	EXPECT_EQ(errno, ENOMEM);

	snd_seq_port_info pi;
	memset(&pi, 0, sizeof pi);
	pi.addr = {(unsigned char)a->number, 255};
	int walked = 0;
	while (ioctl(a->fd, SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT, &pi) == 0)
		EXPECT_EQ(pi.addr.port, walked++);
	EXPECT_EQ(walked, kPorts);

	// Port p of a reaches port 253 - p of b.
	for (int p = 0; p < kPorts; p++)
		ASSERT_TRUE(raw_subscribe(a, {(unsigned char)a->number, (unsigned char)p},
		                          {(unsigned char)b->number, (unsigned char)(kPorts - 1 - p)}))
			<< p;
	std::vector<snd_seq_event> all;
	for (int p = 0; p < kPorts; p++)
		all.push_back(note(p, p % 128));
	ASSERT_EQ(write(a->fd, all.data(), all.size() * sizeof(snd_seq_event)),
	          ssize_t(all.size() * sizeof(snd_seq_event)));
	std::vector<snd_seq_event> got = read_notes(b, kPorts, 5000);
	ASSERT_EQ(got.size(), size_t(kPorts));
	for (int p = 0; p < kPorts; p++) {
		EXPECT_EQ(got[p].source.port, p);
		EXPECT_EQ(got[p].dest.port, kPorts - 1 - p);
		EXPECT_EQ(got[p].data.note.note, p % 128);
	}
}

}  // namespace
