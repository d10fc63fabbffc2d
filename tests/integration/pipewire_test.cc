// PipeWire's ALSA MIDI bridge through the real node, headless: pipewire and
// wireplumber on a private runtime directory and session bus, with
// pw-mididump and pw-cat linked to the bridge's ports of a fake device (a
// pty on /dev/umidi0.0).  Each test runs twice: with this machine's
// PipeWire, and with Debian 13's (1.4, whose bridge speaks MIDI 2.0 to the
// node) from the root of trixie_fixture.h.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include "tests/integration/trixie_fixture.h"
#include "tests/support/midifile.h"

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
		if (pw_shell > 0)
			stop_stack();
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
	// on the runtime directory `run` (as the stack sees it), under a shell
	// that stop_stack ends; back when the socket is there.
	hrw_proc *
	start_stack(const std::string &run)
	{
		const std::string script = "export XDG_RUNTIME_DIR=" + run +
		                           "; trap 'kill $pw $wp $md 2>/dev/null; wait; exit 0' TERM; echo shell $$; "
		                           "/usr/bin/pipewire & pw=$!; "
		                           "while [ ! -S $XDG_RUNTIME_DIR/pipewire-0 ]; do sleep 0.05; done; "
		                           "echo pipewire up; /usr/bin/wireplumber & wp=$!; "
		                           "/usr/bin/stdbuf -oL /usr/bin/pw-mididump & md=$!; wait";
		hrw_proc *pw = spawn(cmd({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script}));
		if (pw == nullptr)
			return nullptr;
		stack = pw;
		// Programs that the test starts beside the stack need its socket.
		if (!hrw_proc_wait_for(pw, "\n", 5000) || sscanf(pw->out.c_str(), "shell %d", &pw_shell) != 1 ||
		    !hrw_proc_wait_for(pw, "pipewire up\n", 10000)) {
			ADD_FAILURE() << "the PipeWire stack did not start: " << pw->out << pw->err;
			return nullptr;
		}
		return pw;
	}

	// The daemon with a device, then the stack; false when a step failed.
	bool
	device_and_stack(hrw_fake_midi **m, int *dev, hrw_proc **pw)
	{
		*m = device_and_daemon("/dev/umidi0.0", {"-F", "/dev/umidi"}, dev);
		if (*m == nullptr)
			return false;
		run = scratch_dir() + "/run";
		if (from_root()) {
			if (!enter_root())
				return false;
			run = "/tmp/run";
		}
		if (mkdir(path(run).c_str(), 0700) != 0) {
			ADD_FAILURE() << "mkdir " << path(run) << ": " << strerror(errno);
			return false;
		}
		*pw = start_stack(run);
		return *pw != nullptr;
	}

	// A path of the stack's file system as the test sees it.
	std::string
	path(const std::string &p) const
	{
		return from_root() ? in_root(p) : p;
	}

	hrw_run_result
	pw_link(const std::vector<std::string> &args)
	{
		std::vector<std::string> argv = {"/usr/bin/env", "XDG_RUNTIME_DIR=" + run, "/usr/bin/pw-link"};
		argv.insert(argv.end(), args.begin(), args.end());
		return hrw_run(cmd(argv), 5000);
	}

	// Waits until the bridge has a capture and a playback port for the
	// device and PipeWire has a port whose name starts with `other`.
	// Only the device has ports the bridge exports (PipeWire's own clients
	// it leaves out): "(capture_0)" and "(playback_0)" in the names of
	// PipeWire before 1.0, "(capture)" and "(playback)" since.
	bool
	wait_ports(const std::string &other, std::string *capture, std::string *playback, std::string *found)
	{
		std::string listed;
		bool ok = hrw_wait_until(
			[&] {
				listed = pw_link({"-o"}).out + pw_link({"-i"}).out;
				std::istringstream lines(listed);
				for (std::string l; std::getline(lines, l);) {
					if (l.rfind(other, 0) == 0)
						*found = l;
					if (l.rfind("Midi-Bridge:", 0) != 0)
						continue;
					if (l.find("(capture") != std::string::npos)
						*capture = l;
					if (l.find("(playback") != std::string::npos)
						*playback = l;
				}
				return !capture->empty() && !playback->empty() && !found->empty();
			},
			20000, 100);
		if (!ok)
			ADD_FAILURE() << "no bridge ports for the device, or no " << other << "; pw-link lists:\n"
				      << listed;
		return ok;
	}

	// Ends the stack and gives the wait status of dbus-run-session.  The
	// shell takes its programs down with it, and dbus-run-session then
	// ends its bus, but only if it is not stopped first: a bus it leaves
	// outlives the test.
	int
	stop_stack()
	{
		kill(pw_shell, SIGTERM);
		pw_shell = -1;
		return hrw_proc_stop(stack, 0, 10000);
	}

	hrw_proc *stack = nullptr;  // dbus-run-session
	pid_t pw_shell = -1;
	std::string run;  // XDG_RUNTIME_DIR as the stack sees it
};

// pw-mididump, linked to the bridge's capture port, shows the device's
// SysEx as one message: the bridge passes what each event holds as one
// message, in MIDI 1.0 bytes from a bridge of MIDI 1.0 and as one complete
// 7-bit packet from one of MIDI 2.0, so a SysEx reaches PipeWire's programs
// whole only as one event.
TEST_P(PipeWireTest, BridgeShowsDeviceSysExWhole)
{
	int dev = -1;
	hrw_fake_midi *m = nullptr;
	hrw_proc *pw = nullptr;
	ASSERT_TRUE(device_and_stack(&m, &dev, &pw));
	std::string capture, playback, dump;
	ASSERT_TRUE(wait_ports("midi-dump:input", &capture, &playback, &dump)) << pw->out << pw->err;

	hrw_run_result link = pw_link({capture, dump});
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

	int status = stop_stack();
	EXPECT_TRUE(WIFEXITED(status)) << "the PipeWire stack did not end: " << pw->err;
}

// A file that pw-cat plays into the bridge's playback port reaches the
// device as its MIDI bytes (from a bridge of MIDI 2.0 as packets that the
// daemon turns back into bytes).
TEST_P(PipeWireTest, BridgePlaysFileToDevice)
{
	int dev = -1;
	hrw_fake_midi *m = nullptr;
	hrw_proc *pw = nullptr;
	ASSERT_TRUE(device_and_stack(&m, &dev, &pw));
	// PipeWire 1.4's bridge sends each period's events on a queue of its
	// own, up to a period ahead, and stops that queue when pw-cat's stream
	// ends with the file, so the events of the last period may never
	// leave it: the last event, a beat after the others, is not looked
	// for.
	const std::string file = from_root() ? "/tmp/play.mid" : scratch_dir() + "/play.mid";
	ASSERT_TRUE(hrw_smf_write_file(
		path(file),
		{{0, 0x90, 60, 100}, {24, 0xB0, 7, 80}, {48, 0xE0, 0, 0x40}, {72, 0x80, 60, 64}, {168, 0xB0, 123, 0}}));
	// Nothing plays until the stream is linked.
	hrw_proc *cat = spawn(cmd({"/usr/bin/env", "XDG_RUNTIME_DIR=" + run, "/usr/bin/pw-cat", "--playback", "--midi",
	                           "-P", "{ node.autoconnect = false }", file}));
	ASSERT_NE(cat, nullptr);
	std::string capture, playback, cat_port;
	ASSERT_TRUE(wait_ports("pw-cat:", &capture, &playback, &cat_port)) << pw->err << cat->err;

	hrw_run_result link = pw_link({cat_port, playback});
	EXPECT_EQ(link.status, 0) << link.err;
	EXPECT_EQ(hrw_fake_midi_read(m, 12, 10000),
	          (std::vector<uint8_t>{0x90, 60, 100, 0xB0, 7, 80, 0xE0, 0, 0x40, 0x80, 60, 64}))
		<< cat->out << cat->err;
}

INSTANTIATE_TEST_SUITE_P(, PipeWireTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
				 return std::string(info.param ? "Debian13" : "ThisMachine");
			 });

}  // namespace
