// The device table: naming through a fake description source, the shape of
// a device client, and scan passes over pseudo-terminals and over a
// directory of character nodes standing in for /dev.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/port.h"
#include "device/device.h"
#include "device/input.h"
#include "device/os.h"
#include "device/part.h"
#include "midi/encoder.h"
#include "midi/parser.h"
#include "route/midi_out.h"
#include "tests/support/seq_fixture.h"
#include "tests/unit/midi_events.h"

namespace {

// What the fake description source answers, and what it was asked.
struct fake_desc {
	int err;
	std::string value;  // without its NUL
	std::string asked;
};
fake_desc fake;

int
fake_source(const char *name, char *buf, size_t len, size_t *outlen)
{
	fake.asked = name;
	if (fake.err != 0 && fake.err != ENOMEM)
		return fake.err;
	// The value and its NUL, as much as fits.
	size_t n = std::min(fake.value.size() + 1, len);
	memcpy(buf, fake.value.c_str(), n);
	*outlen = fake.err == ENOMEM ? n : fake.value.size() + 1;
	return fake.err;
}

// A pseudo-terminal in raw mode: the master is the far end of the device.
struct fake_midi {
	int master = -1;
	std::string slave;

	bool
	plug(void)
	{
		master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
			return false;
		slave = ptsname(master);
		termios t;
		tcgetattr(master, &t);
		cfmakeraw(&t);
		return tcsetattr(master, TCSANOW, &t) == 0;
	}

	void
	unplug(void)
	{
		if (master >= 0)
			close(master);
		master = -1;
	}
};

class DeviceTest : public SeqTest {
protected:
	void
	TearDown() override
	{
		hrw_device_table_clear();
		hrw_desc_source = hrw_os_sysctl_desc;
		for (fake_midi &m : midis)
			m.unplug();
		for (const std::string &n : nodes)
			unlink(n.c_str());
		if (!dir.empty())
			rmdir(dir.c_str());
		SeqTest::TearDown();
	}

	// A directory of character nodes (all of them /dev/null) for the scan.
	void
	make_dir(std::vector<std::string> names)
	{
		char tmpl[] = "/tmp/hrw-devscan-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = std::string(tmpl) + "/";
		for (const std::string &n : names) {
			nodes.push_back(dir + n);
			ASSERT_EQ(mknod(nodes.back().c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
		}
	}

	fake_midi &
	plug(void)
	{
		midis.emplace_back();
		EXPECT_TRUE(midis.back().plug());
		return midis.back();
	}

	std::vector<std::string>
	device_paths(void)
	{
		std::vector<std::string> out;
		for (hrw_device *d = hrw_devices.first; d != nullptr; d = d->link.next)
			out.push_back(d->read_path);
		return out;
	}

	std::string dir;
	std::vector<std::string> nodes;
	std::deque<fake_midi> midis;   // never moves: the table borrows slave paths
	std::deque<std::string> keep;  // path strings the table borrows
};

TEST_F(DeviceTest, Naming)
{
	hrw_desc_source = fake_source;
	const std::string long64(70, 'x');
	struct row {
		const char *read_path, *write_path;
		int err;
		const char *value;
		const char *asked;  // "" when the source must not be asked
		const char *desc;
		int unit, subunit;
	};
	// clang-format off
	const row rows[] = {
		{"/dev/umidi1.0", "/dev/umidi1.0", 0, "Acme USB MIDI Interface 2x2, addr 3", "dev.uaudio.1.%desc",
		 "Acme USB MIDI In", 1, 0},
		{"/dev/umidi1.0", nullptr, ENOENT, "", "dev.uaudio.1.%desc", "umidi1.0", 1, 0},
		{nullptr, "/dev/umidi0.1", EPERM, "", "dev.uaudio.0.%desc", "umidi0.1", 0, 1},
		{"/dev/umidi2.3", nullptr, 0, "Tiny, more", "dev.uaudio.2.%desc", "Tiny", 2, 3},
		{"/dev/umidi2", nullptr, 0, "Sixteen chars ok", "dev.uaudio.2.%desc", "Sixteen chars ok", 2, 0},
		{"/dev/umidi2", nullptr, 0, "Seventeen chars!!", "dev.uaudio.2.%desc", "Seventeen chars!", 2, 0},
		{"/dev/umidi4.0", nullptr, ENOMEM, long64.c_str(), "dev.uaudio.4.%desc", "xxxxxxxxxxxxxxxx", 4, 0},
		{"/dev/umidi4.0", nullptr, ENOMEM, "Long, but cut", "dev.uaudio.4.%desc", "Long", 4, 0},
		{"/tmp/midi-in", nullptr, 0, "never", "", "/tmp/midi-in", -1, 0},
		{"/dev/rmidi0", nullptr, 0, "never", "", "rmidi0", -1, 0},
		{"/dev/umidiX", nullptr, 0, "never", "", "umidiX", -1, 0},
	};
	// clang-format on
	for (const row &r : rows) {
		hrw_device dev = {};
		dev.read_path = r.read_path;
		dev.write_path = r.write_path;
		fake = {r.err, r.value, ""};
		hrw_device_name(&dev);
		const char *what = r.read_path ? r.read_path : r.write_path;
		EXPECT_STREQ(dev.desc, r.desc) << what << " " << r.value;
		EXPECT_EQ(fake.asked, r.asked) << what;
		EXPECT_EQ(dev.unit, r.unit) << what;
		EXPECT_EQ(dev.subunit, r.subunit) << what;
	}
}

TEST_F(DeviceTest, ClientShape)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	struct row {
		int read_fd, write_fd, port_number;
		uint32_t capability;
		uint8_t status;
		const char *port_name;
		uint8_t direction;
	};
	const row rows[] = {
		{p[0], p[1], 0, 127, HRW_CAN_SEND | HRW_CAN_RECEIVE, "port-0", SNDRV_SEQ_PORT_DIR_BIDIRECTION},
		{p[0], -1, 3, 37, HRW_CAN_SEND, "port-3", SNDRV_SEQ_PORT_DIR_INPUT},
		{-1, p[1], 1, 74, HRW_CAN_RECEIVE, "port-1", SNDRV_SEQ_PORT_DIR_OUTPUT},
	};
	for (const row &r : rows) {
		hrw_client *c = hrw_create_device_client(r.read_fd, r.write_fd, "Acme USB MIDI In", r.port_number);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->type, hrw_client_type::device);
		EXPECT_EQ(c->number, 1);
		EXPECT_STREQ(c->name, "Acme USB MIDI In");
		EXPECT_EQ(c->status, r.status);
		EXPECT_EQ(c->device->read_fd, r.read_fd);
		EXPECT_EQ(c->midi_out != nullptr ? c->midi_out->fd : -1, r.write_fd);
		hrw_port *port = c->ports.first;
		ASSERT_NE(port, nullptr);
		EXPECT_EQ(port->link.next, nullptr);
		EXPECT_EQ(port->addr.port, 0);
		EXPECT_EQ(port->capability, r.capability);
		EXPECT_EQ(port->type,
		          SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC | SNDRV_SEQ_PORT_TYPE_HARDWARE | SNDRV_SEQ_PORT_TYPE_PORT);
		EXPECT_EQ(port->midi_channels, 16);
		EXPECT_EQ(port->direction, r.direction);
		EXPECT_STREQ(port->name, r.port_name);
		hrw_destroy_device_client(c);
	}
	close(p[0]);
	close(p[1]);
}

TEST_F(DeviceTest, LongNameIsCut)
{
	const std::string name(100, 'n');
	hrw_client *c = hrw_create_device_client(-1, -1, name.c_str(), 0);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(std::string(c->name), name.substr(0, 63));
	hrw_destroy_device_client(c);
}

TEST_F(DeviceTest, PlugAndUnplug)
{
	// A user client that takes announcements on its port 0.
	test_file *f = open_client();
	ASSERT_NE(f, nullptr);
	hrw_client *user = test_client(f);
	ASSERT_NE(midi_listen_port(user), nullptr);

	fake_midi &m = plug();
	ASSERT_EQ(hrw_add_device(m.slave.c_str(), m.slave.c_str()), 0);
	hrw_device *dev = hrw_devices.first;
	ASSERT_EQ(dev->read_fd, -1);  // nothing is opened when it is added

	hrw_device_scan_pass();
	hrw_client *c = dev->client;
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->number, 2);
	EXPECT_EQ(c->ports.first->capability, 127u);
	EXPECT_EQ(std::string(c->name), m.slave.substr(5));  // "pts/N"
	EXPECT_NE(fcntl(dev->read_fd, F_GETFL) & O_NONBLOCK, 0);
	EXPECT_NE(fcntl(dev->write_fd, F_GETFL) & O_NONBLOCK, 0);

	// The client's start, then its port's, to the subscriber of 0:1.
	hrw_lock();
	EXPECT_EQ(hrw_ring_count(user), 2u);
	snd_seq_event ann = user->program->in_ring[user->program->in_read++ % HRW_IN_RING_SIZE];
	EXPECT_EQ(ann.type, SNDRV_SEQ_EVENT_CLIENT_START);
	EXPECT_EQ(ann.data.addr.client, 2);
	ann = user->program->in_ring[user->program->in_read++ % HRW_IN_RING_SIZE];
	EXPECT_EQ(ann.type, SNDRV_SEQ_EVENT_PORT_START);
	EXPECT_EQ(ann.data.addr.client, 2);
	EXPECT_EQ(ann.data.addr.port, 0);

	// Output reaches the far end of the device.
	snd_seq_event ev = {};
	ev.type = SNDRV_SEQ_EVENT_CLOCK;
	hrw_midi_out(user, c, &ev);
	hrw_midi_write_pass(0);
	hrw_unlock_quiet();
	uint8_t b = 0;
	EXPECT_EQ(read(m.master, &b, 1), 1);
	EXPECT_EQ(b, 0xF8);
	EXPECT_EQ(user->event_lost, 0);

	// A pass with nothing changed keeps the client.
	hrw_device_scan_pass();
	EXPECT_EQ(dev->client, c);

	// Unplugged: the client goes with a port-exit, both sides are closed,
	// and the node (gone with its master) stays closed.
	m.unplug();
	hrw_device_scan_pass();
	EXPECT_EQ(dev->client, nullptr);
	EXPECT_EQ(dev->read_fd, -1);
	EXPECT_EQ(dev->write_fd, -1);
	hrw_lock();
	EXPECT_EQ(hrw_clients.first, user);
	EXPECT_EQ(user->link.next, nullptr);
	EXPECT_EQ(hrw_ring_count(user), 2u);
	ann = user->program->in_ring[user->program->in_read++ % HRW_IN_RING_SIZE];
	snd_seq_event gone = user->program->in_ring[user->program->in_read++ % HRW_IN_RING_SIZE];
	hrw_unlock_quiet();
	EXPECT_EQ(ann.type, SNDRV_SEQ_EVENT_PORT_EXIT);
	EXPECT_EQ(ann.data.addr.client, 2);
	EXPECT_EQ(gone.type, SNDRV_SEQ_EVENT_CLIENT_EXIT);
	EXPECT_EQ(gone.data.addr.client, 2);
}

TEST_F(DeviceTest, CaptureAndPlaybackOnly)
{
	fake_midi &in = plug();
	fake_midi &out = plug();
	ASSERT_EQ(hrw_add_device(in.slave.c_str(), nullptr), 0);
	ASSERT_EQ(hrw_add_device(nullptr, out.slave.c_str()), 0);
	hrw_device_scan_pass();
	hrw_device *din = hrw_devices.first;
	hrw_device *dout = din->link.next;
	ASSERT_NE(din->client, nullptr);
	ASSERT_NE(dout->client, nullptr);
	EXPECT_EQ(din->write_fd, -1);
	EXPECT_EQ(dout->read_fd, -1);
	EXPECT_EQ(din->client->ports.first->capability, 37u);
	EXPECT_EQ(din->client->status, HRW_CAN_SEND);
	EXPECT_EQ(dout->client->ports.first->capability, 74u);
	EXPECT_EQ(dout->client->status, HRW_CAN_RECEIVE);
}

TEST_F(DeviceTest, MissingNodeIsRetried)
{
	keep.push_back("/tmp/hrw-no-such-midi-node");
	ASSERT_EQ(hrw_add_device(keep[0].c_str(), keep[0].c_str()), 0);
	hrw_device_scan_pass();
	hrw_device_scan_pass();
	EXPECT_EQ(hrw_devices.first->client, nullptr);
	EXPECT_EQ(hrw_devices.first->read_fd, -1);
}

TEST_F(DeviceTest, FilterScanNumbersInDescendingOrder)
{
	make_dir({"umidi0.0", "umidi1.0", "other0.0"});
	keep.push_back(dir + "plain");  // a regular file never matches
	int fd = open(keep.back().c_str(), O_CREAT | O_WRONLY, 0644);
	close(fd);
	nodes.push_back(keep.back());
	hrw_add_filter("/dev/umidi");
	EXPECT_STREQ(hrw_filters.first->prefix, "umidi");

	hrw_device_find_new(dir.c_str());
	EXPECT_EQ(device_paths(), (std::vector<std::string>{dir + "umidi1.0", dir + "umidi0.0"}));
	hrw_device_open_all();
	EXPECT_EQ(hrw_devices.first->client->number, 1);
	EXPECT_EQ(hrw_devices.first->link.next->client->number, 2);

	// A second pass finds nothing new.
	hrw_device_find_new(dir.c_str());
	EXPECT_EQ(device_paths().size(), 2u);
}

TEST_F(DeviceTest, DeviceGivenAndFoundIsAddedOnce)
{
	make_dir({"umidi0.0", "umidi1.0"});
	keep.push_back(dir + "umidi1.0");  // its own string, equal to the found path
	ASSERT_EQ(hrw_add_device(keep[0].c_str(), keep[0].c_str()), 0);
	hrw_add_filter("umidi");
	hrw_device_find_new(dir.c_str());
	EXPECT_EQ(device_paths(), (std::vector<std::string>{dir + "umidi1.0", dir + "umidi0.0"}));
}

TEST_F(DeviceTest, EmptyPrefixMatchesEveryNode)
{
	make_dir({"a", "b"});
	hrw_add_filter("/dev/");
	hrw_device_find_new(dir.c_str());
	EXPECT_EQ(device_paths(), (std::vector<std::string>{dir + "b", dir + "a"}));
}

// An open device that found no free number keeps its descriptors and
// tries again every pass, so it gets a client once a number comes free.
TEST_F(DeviceTest, DeviceWithoutNumberTriesAgainEachPass)
{
	for (int i = 0; i < HRW_MAX_CLIENTS - 1; i++)
		ASSERT_NE(open_client(), nullptr);
	fake_midi &m = plug();
	ASSERT_EQ(hrw_add_device(m.slave.c_str(), m.slave.c_str()), 0);
	hrw_device_scan_pass();
	hrw_device *dev = hrw_devices.first;
	EXPECT_EQ(dev->client, nullptr);
	EXPECT_GE(dev->read_fd, 0);  // it keeps its descriptors
	EXPECT_GE(dev->write_fd, 0);
	hrw_device_scan_pass();
	EXPECT_EQ(dev->client, nullptr);

	close_client(files.back());
	hrw_device_scan_pass();
	ASSERT_NE(dev->client, nullptr);
	EXPECT_EQ(dev->client->number, HRW_MAX_CLIENTS - 1);
}

// Device clients leave 8 numbers to programs: with 183 device clients the
// next device waits although numbers are free.
TEST_F(DeviceTest, DevicesLeaveNumbersForPrograms)
{
	std::vector<std::string> names;
	for (int i = 0; i < 185; i++)
		names.push_back("umidi" + std::to_string(i) + ".0");
	make_dir(names);
	hrw_add_filter("umidi");
	hrw_device_find_new(dir.c_str());
	hrw_device_open_all();
	int with_client = 0, waiting = 0;
	for (hrw_device *d = hrw_devices.first; d != nullptr; d = d->link.next) {
		with_client += d->client != nullptr;
		waiting += d->client == nullptr && d->read_fd >= 0;
	}
	EXPECT_EQ(with_client, 183);
	EXPECT_EQ(waiting, 2);
	for (int i = 0; i < 8; i++)
		EXPECT_NE(open_client(), nullptr) << "program " << i + 1;
}

// A device whose node leaves the directory is gone even when it never
// hangs up: one the scan found leaves the table with its client and
// descriptors; one from the command line keeps its record, closed, and
// comes back with its node.
TEST_F(DeviceTest, NodeThatLeavesItsDirectoryTakesTheDevice)
{
	make_dir({"umidi0.0", "umidi1.0"});
	keep.push_back(dir + "umidi1.0");
	ASSERT_EQ(hrw_add_device(keep[0].c_str(), keep[0].c_str()), 0);
	hrw_add_filter("umidi");
	hrw_device_scan_pass();
	hrw_device_find_new(dir.c_str());
	hrw_device_open_all();
	ASSERT_EQ(device_paths(), (std::vector<std::string>{dir + "umidi1.0", dir + "umidi0.0"}));
	for (hrw_device *d = hrw_devices.first; d != nullptr; d = d->link.next)
		ASSERT_NE(d->client, nullptr);

	for (const std::string &n : nodes)
		ASSERT_EQ(unlink(n.c_str()), 0);
	hrw_device_find_new(dir.c_str());
	hrw_device_open_all();
	ASSERT_EQ(device_paths(), std::vector<std::string>{dir + "umidi1.0"});
	hrw_device *given = hrw_devices.first;
	EXPECT_EQ(given->client, nullptr);
	EXPECT_EQ(given->read_fd, -1);
	EXPECT_EQ(given->write_fd, -1);
	hrw_lock();
	EXPECT_EQ(hrw_clients.first, nullptr) << "a device client was left";
	hrw_unlock_quiet();

	// Another node under the name: a different file, opened afresh.
	ASSERT_EQ(mknod(keep[0].c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
	hrw_device_open_all();
	EXPECT_NE(given->client, nullptr);
}

// A read that fails with anything but "nothing now" (a directory given as
// a capture device fails with EISDIR) counts as the device gone.
TEST_F(DeviceTest, FailingReadTakesTheDevice)
{
	make_dir({});
	keep.push_back(dir);
	ASSERT_EQ(hrw_add_device(keep[0].c_str(), nullptr), 0);
	hrw_device_scan_pass();
	hrw_device *dev = hrw_devices.first;
	ASSERT_NE(dev->client, nullptr);
	hrw_lock();
	EXPECT_FALSE(hrw_midi_read(dev->client));
	EXPECT_TRUE(dev->client->device->hung_up);
	hrw_unlock_quiet();
	hrw_device_scan_pass();
	EXPECT_EQ(dev->client, nullptr);
	EXPECT_EQ(dev->read_fd, -1);
}

}  // namespace

namespace {

// A tree of files standing in for /proc and /sys below a temporary root.
struct fake_tree {
	std::string root;
	std::vector<std::string> files, dirs;

	fake_tree()
	{
		char tmpl[] = "/tmp/hrw-systree-XXXXXX";
		if (mkdtemp(tmpl) != nullptr)
			root = tmpl;
	}

	~fake_tree()
	{
		for (const std::string &f : files)
			unlink(f.c_str());
		for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
			rmdir(it->c_str());
		rmdir(root.c_str());
	}

	void
	put(const std::string &path, const std::string &text)
	{
		std::string full = root;
		for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; at++) {
			std::string d = root + path.substr(0, at);
			if (mkdir(d.c_str(), 0755) == 0)
				dirs.push_back(d);
		}
		full += path;
		FILE *f = fopen(full.c_str(), "w");
		ASSERT_NE(f, nullptr) << full;
		fputs(text.c_str(), f);
		fclose(f);
		files.push_back(full);
	}
};

const char kCards[] = " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
		      "                      HDA Intel PCH at 0xf7f10000 irq 32\n"
		      " 1 [Interface      ]: USB-Audio - Acme USB MIDI Interface\n"
		      "                      Acme Corp Acme USB MIDI Interface at usb-0000:00:14.0-2, full speed\n";

}  // namespace

// ALSA raw MIDI nodes take the card's short name for the client and the
// device's name for the port, from whichever description says it.
TEST_F(DeviceTest, AlsaNodesNamedAsTheSystemNamesThem)
{
	struct row {
		std::vector<std::pair<std::string, std::string>> files;
		const char *path;
		const char *desc, *port;
	};
	// clang-format off
	const row rows[] = {
		{{{"/proc/asound/cards", kCards}, {"/proc/asound/card1/midi0", "Acme MIDI 1\n\nOutput 0\n"}},
		 "/dev/snd/midiC1D0", "Acme USB MIDI Interface", "Acme MIDI 1"},
		// No device description: the port after the card and the device.
		{{{"/proc/asound/cards", kCards}}, "/dev/snd/midiC1D2", "Acme USB MIDI Interface",
		 "Acme USB MIDI Interface MIDI 3"},
		// Card missing from the list: its id, from /proc, then from sysfs.
		{{{"/proc/asound/cards", kCards}, {"/proc/asound/card3/id", "Keys\n"}}, "/dev/snd/midiC3D0", "Keys",
		 "Keys MIDI 1"},
		{{{"/sys/class/sound/card3/id", "Pads\n"}}, "/dev/snd/midiC3D1", "Pads", "Pads MIDI 2"},
		// Nothing describes it, or the name is not a raw MIDI node's.
		{{}, "/dev/snd/midiC1D0", "snd/midiC1D0", ""},
		{{{"/proc/asound/cards", kCards}}, "/dev/snd/midiC1D0x", "snd/midiC1D0x", ""},
		{{{"/proc/asound/cards", kCards}}, "/dev/snd/pcmC1D0p", "snd/pcmC1D0p", ""},
	};
	// clang-format on
	for (const row &r : rows) {
		fake_tree tree;
		for (const auto &f : r.files)
			tree.put(f.first, f.second);
		hrw_sys_root = tree.root.c_str();
		hrw_device dev = {};
		dev.read_path = r.path;
		hrw_device_name(&dev);
		hrw_sys_root = "";
		EXPECT_STREQ(dev.desc, r.desc) << r.path;
		EXPECT_STREQ(dev.port_name, r.port) << r.path;
	}

	hrw_client *c = hrw_create_device_client(-1, -1, "Acme USB MIDI Interface", 2, "Acme MIDI 1");
	ASSERT_NE(c, nullptr);
	EXPECT_STREQ(c->ports.first->name, "Acme MIDI 1");
	hrw_destroy_device_client(c);
	c = hrw_create_device_client(-1, -1, "Acme USB MIDI Interface", 2, "");
	ASSERT_NE(c, nullptr);
	EXPECT_STREQ(c->ports.first->name, "port-2");
	hrw_destroy_device_client(c);
}

// A filter's directory part names a directory below the scanned one; its
// name part matches there only, and top-level filters only at the top.
TEST_F(DeviceTest, FilterNamesASubdirectory)
{
	make_dir({"umidi0.0", "midiC9D0"});
	std::string snd = dir + "snd";
	ASSERT_EQ(mkdir(snd.c_str(), 0755), 0);
	for (const char *n : {"midiC1D0", "midiC0D0", "umidi5.0", "seq"}) {
		nodes.push_back(snd + "/" + n);
		ASSERT_EQ(mknod(nodes.back().c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
	}
	hrw_add_filter("/dev/snd/midiC");
	hrw_add_filter("/dev/umidi");
	hrw_add_filter("snd/midiC1");  // the same directory is read once
	EXPECT_STREQ(hrw_filters.first->prefix, "snd/midiC");

	hrw_device_find_new(dir.c_str());
	EXPECT_EQ(device_paths(), (std::vector<std::string>{dir + "umidi0.0", snd + "/midiC1D0", snd + "/midiC0D0"}));
	hrw_device_find_new(dir.c_str());
	EXPECT_EQ(device_paths().size(), 3u);
	for (const std::string &n : nodes)
		unlink(n.c_str());
	nodes.clear();
	rmdir(snd.c_str());
}

// A terminal given as a device passes bytes unchanged afterwards: raw mode,
// with the speed the user set.
TEST_F(DeviceTest, TerminalIsPutInRawModeSpeedKept)
{
	fake_midi &m = plug();
	termios t;
	ASSERT_EQ(tcgetattr(m.master, &t), 0);
	t.c_iflag |= ICRNL | IXON;
	t.c_oflag |= OPOST | ONLCR;
	t.c_lflag |= ICANON | ECHO | ISIG;
	cfsetispeed(&t, B9600);
	cfsetospeed(&t, B9600);
	ASSERT_EQ(tcsetattr(m.master, TCSANOW, &t), 0);
	ASSERT_EQ(hrw_add_device(m.slave.c_str(), m.slave.c_str()), 0);
	hrw_device_scan_pass();
	ASSERT_NE(hrw_devices.first->client, nullptr);

	ASSERT_EQ(tcgetattr(m.master, &t), 0);
	EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
	EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
	EXPECT_EQ(t.c_oflag & OPOST, 0u);
	EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
	EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
	EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));

	// A carriage return (note 13) reaches the parser as itself.
	const uint8_t bytes[] = {0x90, 0x0D, 0x40};
	ASSERT_EQ(write(m.master, bytes, 3), 3);
	uint8_t got[3] = {};
	ssize_t n = -1;
	for (int i = 0; i < 200 && n != 3; i++) {
		usleep(5000);
		n = read(hrw_devices.first->read_fd, got, sizeof got);
	}
	ASSERT_EQ(n, 3);
	EXPECT_EQ(memcmp(got, bytes, 3), 0);
}
