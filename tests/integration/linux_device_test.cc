// The devices Linux users own: ALSA raw MIDI nodes found by -F
// /dev/snd/midiC and named after a description tree (HRW_SYSROOT points the
// daemon at a fake one), a terminal given with -d left in raw mode, and the
// -v report of devices, clients and losses on standard error.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/device_fixture.h"

namespace {

constexpr unsigned kCapsIn = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;

class LinuxDeviceTest : public HrwDeviceTest {
protected:
	void
	TearDown() override
	{
		HrwDeviceTest::TearDown();
		unsetenv("HRW_SYSROOT");
		for (auto it = made.rbegin(); it != made.rend(); ++it)
			if (remove(it->c_str()) != 0)
				ADD_FAILURE() << "cannot remove " << *it;
	}

	// A file of the fake description tree below `root`, directories made.
	void
	put(const std::string &root, const std::string &path, const std::string &text)
	{
		for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; at++) {
			std::string d = root + path.substr(0, at);
			if (mkdir(d.c_str(), 0755) == 0)
				made.push_back(d);
		}
		std::string full = root + path;
		FILE *f = fopen(full.c_str(), "w");
		ASSERT_NE(f, nullptr) << full;
		fputs(text.c_str(), f);
		fclose(f);
		made.push_back(full);
	}

	std::string
	temp_root()
	{
		char tmpl[] = "/tmp/hrw-sysroot-XXXXXX";
		EXPECT_NE(mkdtemp(tmpl), nullptr);
		made.push_back(tmpl);
		return tmpl;
	}

	// Waits until the daemon's standard error holds `line`.
	bool
	wait_err_line(const std::string &line, int timeout_ms = 5000)
	{
		return hrw_proc_wait_for(&daemon, "harrowd: " + line + "\n", timeout_ms, true);
	}

	std::vector<std::string> made;  // removed last to first
};

TEST_F(LinuxDeviceTest, AlsaNodeIsFoundAndNamedAfterItsCardAndDevice)
{
	std::string root = temp_root();
	put(root, "/proc/asound/cards",
	    " 1 [Interface      ]: USB-Audio - Acme USB MIDI Interface\n"
	    "                      Acme Corp Acme USB MIDI Interface at usb-0000:00:14.0-2, full speed\n");
	put(root, "/proc/asound/card1/midi0", "Acme MIDI 1\n\nOutput 0\n  Tx bytes     : 0\n");
	setenv("HRW_SYSROOT", root.c_str(), 1);
	ASSERT_TRUE(start_daemon({"-F", "/dev/snd/midiC"}));
	// /dev/snd is the daemon's; the node comes after it, as a hot-plug.
	hrw_fake_midi *m = plug("/dev/snd/midiC1D0");
	ASSERT_NE(m, nullptr);
	int dev = wait_client("Acme USB MIDI Interface");
	ASSERT_GT(dev, 0);

	hrw_run_result list = hrw_run({"/usr/bin/aconnect", "-l"}, 20000);
	EXPECT_TRUE(WIFEXITED(list.status) && WEXITSTATUS(list.status) == 0) << list.err;
	EXPECT_NE(list.out.find("client " + std::to_string(dev) + ": 'Acme USB MIDI Interface'"), std::string::npos)
		<< list.out;
	EXPECT_NE(list.out.find("0 'Acme MIDI 1"), std::string::npos) << list.out;

	hrw_fake_midi_unplug(m);
	EXPECT_TRUE(wait_client_gone("Acme USB MIDI Interface"));
}

// aconnect -l tells who is who: the card of each ALSA device client, the
// port names the system gives two devices, and the pid of a program.
TEST_F(LinuxDeviceTest, ClientsShowTheirCardOrPidAndDevicesTheirPortNames)
{
	std::string root = temp_root();
	put(root, "/proc/asound/cards",
	    " 1 [Interface      ]: USB-Audio - Acme USB MIDI Interface\n"
	    "                      Acme Corp Acme USB MIDI Interface at usb-0000:00:14.0-2, full speed\n"
	    " 2 [Keys           ]: USB-Audio - Bolt Keys\n"
	    "                      Bolt Bolt Keys at usb-0000:00:14.0-3, full speed\n");
	put(root, "/proc/asound/card1/midi0", "Acme MIDI 1\n\nOutput 0\n  Tx bytes     : 0\n");
	put(root, "/proc/asound/card2/midi0", "Bolt Keys MIDI\n\nInput 0\n  Rx bytes     : 0\n");
	setenv("HRW_SYSROOT", root.c_str(), 1);
	ASSERT_TRUE(start_daemon({"-F", "/dev/snd/midiC"}));
	ASSERT_NE(plug("/dev/snd/midiC1D0"), nullptr);
	ASSERT_NE(plug("/dev/snd/midiC2D0"), nullptr);
	int acme = wait_client("Acme USB MIDI Interface");
	int bolt = wait_client("Bolt Keys");
	ASSERT_GT(acme, 0);
	ASSERT_GT(bolt, 0);
	hrw_raw_client *c = open_raw();
	ASSERT_NE(c, nullptr);
	ASSERT_GE(raw_port(c, "in", kCapsIn), 0);  // aconnect lists clients with ports

	hrw_run_result list = hrw_run({"/usr/bin/aconnect", "-l"}, 20000);
	EXPECT_TRUE(WIFEXITED(list.status) && WEXITSTATUS(list.status) == 0) << list.err;
	for (const std::string &line :
	     {"client " + std::to_string(acme) + ": 'Acme USB MIDI Interface' [type=kernel,card=1]\n    0 'Acme MIDI 1",
	      "client " + std::to_string(bolt) + ": 'Bolt Keys' [type=kernel,card=2]\n    0 'Bolt Keys MIDI",
	      "client " + std::to_string(c->number) + ": 'Client-" + std::to_string(c->number) +
	              "' [type=user,pid=" + std::to_string(getpid()) + "]"})
		EXPECT_NE(list.out.find(line), std::string::npos) << line << " in\n" << list.out;
}

// In a container /proc/asound is hidden and sysfs names only the cards:
// each device's port is named after its card and device, never "port-0"
// twice.
TEST_F(LinuxDeviceTest, WithOnlySysfsPortsAreNamedAfterTheirCards)
{
	std::string root = temp_root();
	put(root, "/sys/class/sound/card1/id", "Interface\n");
	put(root, "/sys/class/sound/card2/id", "Keys\n");
	setenv("HRW_SYSROOT", root.c_str(), 1);
	ASSERT_TRUE(start_daemon({"-F", "/dev/snd/midiC"}));
	ASSERT_NE(plug("/dev/snd/midiC1D0"), nullptr);
	ASSERT_NE(plug("/dev/snd/midiC2D1"), nullptr);
	ASSERT_GT(wait_client("Interface"), 0);
	ASSERT_GT(wait_client("Keys"), 0);

	hrw_run_result list = hrw_run({"/usr/bin/aconnect", "-l"}, 20000);
	EXPECT_TRUE(WIFEXITED(list.status) && WEXITSTATUS(list.status) == 0) << list.err;
	EXPECT_NE(list.out.find("'Interface' [type=kernel,card=1]\n    0 'Interface MIDI 1"), std::string::npos)
		<< list.out;
	EXPECT_NE(list.out.find("'Keys' [type=kernel,card=2]\n    0 'Keys MIDI 2"), std::string::npos) << list.out;
}

TEST_F(LinuxDeviceTest, TerminalGivenWithDIsLeftInRawMode)
{
	hrw_fake_midi *m = plug("/dev/ttyACM0");
	ASSERT_NE(m, nullptr);
	// As a serial line comes up: cooked, echoing, at 38400 baud.
	termios t;
	ASSERT_EQ(tcgetattr(m->master, &t), 0);
	t.c_iflag |= ICRNL | IXON;
	t.c_oflag |= OPOST | ONLCR;
	t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
	cfsetispeed(&t, B38400);
	cfsetospeed(&t, B38400);
	ASSERT_EQ(tcsetattr(m->master, TCSANOW, &t), 0);

	ASSERT_TRUE(start_daemon({"-d", "/dev/ttyACM0"}));
	ASSERT_GT(wait_client("ttyACM0"), 0);
	ASSERT_EQ(tcgetattr(m->master, &t), 0);
	EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
	EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
	EXPECT_EQ(t.c_oflag & OPOST, 0u);
	EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
}

TEST_F(LinuxDeviceTest, VerboseTellsDevicesClientsAndLosses)
{
	ASSERT_TRUE(start_daemon({"-v", "-F", "/dev/umidi"}));
	hrw_fake_midi *m = plug("/dev/umidi0.0");
	ASSERT_NE(m, nullptr);
	EXPECT_TRUE(wait_err_line("device /dev/umidi0.0: client 1 \"umidi0.0\"")) << daemon.err;

	// A listener that never reads: what the device sends past its ring is
	// lost, and counted for the device's client.
	hrw_raw_client *c = open_raw();
	ASSERT_NE(c, nullptr);
	EXPECT_TRUE(wait_err_line("client " + std::to_string(c->number) + " opened")) << daemon.err;
	int port = raw_port(c, "in", kCapsIn);
	ASSERT_GE(port, 0);
	ASSERT_TRUE(raw_subscribe(c, {1, 0}, {(unsigned char)c->number, (unsigned char)port}));
	std::vector<uint8_t> notes;
	for (int i = 0; i < 1100; i++)
		notes.insert(notes.end(), {0x90, (uint8_t)(i % 128), 0x40});
	ASSERT_TRUE(hrw_fake_midi_write(m, notes));
	EXPECT_TRUE(hrw_proc_wait_for(&daemon, " events lost\n", 10000, true)) << daemon.err;
	EXPECT_NE(daemon.err.find("harrowd: client 1 (umidi0.0): "), std::string::npos) << daemon.err;

	std::string number = std::to_string(c->number);
	close_raw(c);
	EXPECT_TRUE(hrw_proc_wait_for(&daemon, "harrowd: client " + number + " (Client-" + number + ") closed, ", 5000,
	                              true))
		<< daemon.err;
	hrw_fake_midi_unplug(m);
	EXPECT_TRUE(wait_err_line("device /dev/umidi0.0 gone: client 1 removed")) << daemon.err;
}

TEST_F(LinuxDeviceTest, NothingButTheStartUpReportWithoutVerbose)
{
	ASSERT_TRUE(start_daemon({"-F", "/dev/umidi"}));
	hrw_fake_midi *m = plug("/dev/umidi0.0");
	ASSERT_NE(m, nullptr);
	ASSERT_GT(wait_client("umidi0.0"), 0);
	hrw_raw_client *c = open_raw();
	ASSERT_NE(c, nullptr);
	close_raw(c);
	hrw_fake_midi_unplug(m);
	EXPECT_TRUE(wait_client_gone("umidi0.0"));
	pid_t pid = daemon.pid;
	hrw_proc_stop(&daemon, SIGTERM);
	EXPECT_EQ(daemon.err, "harrowd: serving /dev/snd/seq (owner root:root, mode 0666)\n"
	                      "harrowd: looking for devices /dev/umidi* once a second\n"
	                      "harrowd: stop it with Ctrl-C, or: kill " +
	                              std::to_string(pid) + "\n")
		<< "only the start-up report";
}

// The daemons of this mount namespace (a detached one is no child of the
// test), ended with SIGTERM; other tests' daemons run in other namespaces.
void
stop_namespace_daemons(void)
{
	char self_ns[64] = {}, ns[64], exe[4096];
	if (readlink("/proc/self/ns/mnt", self_ns, sizeof self_ns - 1) < 0)
		return;
	DIR *d = opendir("/proc");
	if (d == nullptr)
		return;
	std::vector<pid_t> pids;
	for (dirent *e; (e = readdir(d)) != nullptr;) {
		pid_t pid = atoi(e->d_name);
		if (pid <= 0)
			continue;
		std::string base = std::string("/proc/") + e->d_name;
		ssize_t n = readlink((base + "/ns/mnt").c_str(), ns, sizeof ns - 1);
		ssize_t m = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
		if (n < 0 || m < 0)
			continue;
		ns[n] = exe[m] = '\0';
		if (strcmp(ns, self_ns) == 0 && strcmp(exe, HRW_DAEMON) == 0)
			pids.push_back(pid);
	}
	closedir(d);
	for (pid_t pid : pids)
		kill(pid, SIGTERM);
	for (pid_t pid : pids)
		hrw_wait_until([pid] { return kill(pid, 0) != 0; }, 5000);
}

// Detached, the daemon tells syslog: a datagram socket at /dev/log (this
// namespace's own /dev) stands in for the system's logger.
TEST_F(LinuxDeviceTest, DetachedDaemonTellsSyslog)
{
	int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(log, 0);
	sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	strcpy(sa.sun_path, "/dev/log");
	ASSERT_EQ(bind(log, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << strerror(errno);

	hrw_run_result r = hrw_run({HRW_DAEMON, "-B", "-v"});
	EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
	EXPECT_EQ(r.out + r.err, "");
	struct statfs sf;
	EXPECT_TRUE(hrw_wait_until([&] { return statfs(kNode, &sf) == 0 && sf.f_type == 0x65735546; }));
	int fd = open(kNode, O_RDWR);
	EXPECT_GE(fd, 0);
	if (fd >= 0)
		close(fd);

	std::string got;
	hrw_wait_until([&] {
		char buf[512];
		ssize_t n;
		while ((n = recv(log, buf, sizeof buf, MSG_DONTWAIT)) > 0)
			got.append(buf, n).push_back('\n');
		return got.find(" closed, ") != std::string::npos;
	});
	stop_namespace_daemons();
	close(log);
	unlink("/dev/log");
	// LOG_DAEMON | LOG_INFO, the name and the pid, the line.
	EXPECT_TRUE(std::regex_search(got, std::regex("<30>.*harrowd\\[[0-9]+\\]: client 1 opened\n"))) << got;
	EXPECT_TRUE(std::regex_search(got, std::regex("harrowd\\[[0-9]+\\]: client 1 \\(Client-1\\) closed, "))) << got;
}

}  // namespace
