// PipeWire's ALSA MIDI bridge through the real node, headless: pipewire and
// wireplumber on a private runtime directory and session bus, pw-mididump
// linked to the bridge's port of a fake device (a pty on /dev/umidi0.0).
// The stack runs twice: this machine's PipeWire, and Debian 13's (1.4,
// whose bridge speaks MIDI 2.0 to the node) from the root of
// trixie_fixture.h.  The bridge passes what each event holds as one
// message, so a SysEx reaches PipeWire's programs whole only as one event.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include "tests/integration/trixie_fixture.h"

namespace {

class PipeWireTest : public HrwTrixieTest, public ::testing::WithParamInterface<bool> {
protected:
	void
	SetUp() override
	{
		if (from_root())
			HrwTrixieTest::SetUp();
		else
			HrwDeviceTest::SetUp();
	}

	void
	TearDown() override
	{
		// The shell that runs the PipeWire stack takes it down with it.
		if (pw_shell > 0)
			kill(pw_shell, SIGTERM);
		HrwTrixieTest::TearDown();
	}

	bool
	from_root() const
	{
		return GetParam();
	}

	// A program of the stack's release: through chroot for the root's.
	std::vector<std::string>
	cmd(std::vector<std::string> argv) const
	{
		if (from_root())
			argv.insert(argv.begin(), {"/usr/sbin/chroot", root});
		return argv;
	}

	// pipewire, then wireplumber and pw-mididump once its socket is there,
	// on the runtime directory `run` (as the stack sees it).  The shell
	// takes them down with it when it is told to end; dbus-run-session
	// then ends its bus.
	hrw_proc *
	start_stack(const std::string &run)
	{
		const std::string script = "export XDG_RUNTIME_DIR=" + run +
		                           "; trap 'kill $pw $wp $md 2>/dev/null; wait; exit 0' TERM; echo shell $$; "
		                           "/usr/bin/pipewire & pw=$!; "
		                           "while [ ! -S $XDG_RUNTIME_DIR/pipewire-0 ]; do sleep 0.05; done; "
		                           "/usr/bin/wireplumber & wp=$!; "
		                           "/usr/bin/stdbuf -oL /usr/bin/pw-mididump & md=$!; wait";
		hrw_proc *pw = spawn(cmd({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script}));
		if (pw == nullptr)
			return nullptr;
		if (!hrw_proc_wait_for(pw, "\n", 5000) || sscanf(pw->out.c_str(), "shell %d", &pw_shell) != 1) {
			ADD_FAILURE() << "the PipeWire stack did not start: " << pw->out << pw->err;
			return nullptr;
		}
		return pw;
	}

	pid_t pw_shell = -1;
};

// The bridge makes a capture and a playback port for the device, and
// pw-mididump, linked to the capture port, shows the device's SysEx as one
// message: in MIDI 1.0 bytes from a bridge of MIDI 1.0, as one complete
// 7-bit packet from one of MIDI 2.0.
TEST_P(PipeWireTest, BridgeShowsDeviceSysExWhole)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-F", "/dev/umidi"}, &dev);
	ASSERT_NE(m, nullptr);
	std::string run = scratch_dir() + "/run";
	if (from_root()) {
		ASSERT_TRUE(enter_root());
		run = "/tmp/run";
	}
	ASSERT_EQ(mkdir((from_root() ? in_root(run) : run).c_str(), 0700), 0);
	hrw_proc *pw = start_stack(run);
	ASSERT_NE(pw, nullptr);

	auto pw_link = [&](const std::vector<std::string> &args) {
		std::vector<std::string> argv = {"/usr/bin/env", "XDG_RUNTIME_DIR=" + run, "/usr/bin/pw-link"};
		argv.insert(argv.end(), args.begin(), args.end());
		return hrw_run(cmd(argv), 5000);
	};
	// The bridge's ports of the device, once wireplumber made the bridge.
	// Only the device has ports the bridge exports (PipeWire's own clients
	// it leaves out): "(capture_0)" and "(playback_0)" in the names of
	// PipeWire before 1.0, "(capture)" and "(playback)" since.
	std::string out_port, in_port, listed;
	bool ports = hrw_wait_until(
		[&] {
			listed = pw_link({"-o"}).out + pw_link({"-i"}).out;
			std::istringstream lines(listed);
			for (std::string l; std::getline(lines, l);) {
				if (l.rfind("Midi-Bridge:", 0) != 0)
					continue;
				if (l.find("(capture") != std::string::npos)
					out_port = l;
				if (l.find("(playback") != std::string::npos)
					in_port = l;
			}
			return !out_port.empty() && !in_port.empty() &&
		               listed.find("midi-dump:input") != std::string::npos;
		},
		20000, 100);
	ASSERT_TRUE(ports) << "the bridge made no port for the device; pw-link lists:\n"
			   << listed << "\n"
			   << pw->out << pw->err;

	hrw_run_result link = pw_link({out_port, "midi-dump:input"});
	EXPECT_EQ(link.status, 0) << link.err;
	hrw_raw_client *watch = open_raw();
	ASSERT_NE(watch, nullptr);
	EXPECT_TRUE(wait_readers(watch, dev, 1)) << "the bridge did not subscribe to the device";
	// On a busy machine PipeWire's bridge (0.3) now and then loses a
	// message the daemon delivered (a second reader had it, the bridge's
	// input was read, nothing was counted lost), so the message goes again
	// until pw-mididump shows it.  A SysEx split on its way never shows
	// whole, however often it goes.
	auto whole = [&] {
		return pw->out.find("SysEx: f0 7e 7f 06 01 f7") != std::string::npos ||
		       pw->out.find("SysEx7 (Complete) : 7e 7f 06 01") != std::string::npos;
	};
	EXPECT_TRUE(hrw_wait_until(
		[&] {
			return hrw_fake_midi_write(m, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7, 0x90, 0x3C, 0x64}) &&
		               hrw_proc_wait_for(pw, "Note On", 1000) && whole();
		},
		30000, 500))
		<< pw->out;

	kill(pw_shell, SIGTERM);
	pw_shell = -1;
	int status = hrw_proc_stop(pw, 0, 10000);
	EXPECT_TRUE(WIFEXITED(status)) << "the PipeWire stack did not end: " << pw->err;
}

INSTANTIATE_TEST_SUITE_P(, PipeWireTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
				 return std::string(info.param ? "Debian13" : "ThisMachine");
			 });

}  // namespace
