// Fixture of the MIDI 2.0 tests: the programs of a Debian 13 root
// (libasound 1.2.14, alsa-utils 1.2.14) run against the daemon of the
// sandbox.  scripts/trixie-root.sh makes the root once (make test calls
// it); here its /dev is the sandbox's own, bound in after the daemon and the
// fake devices are up, with a private /tmp and /proc, and the programs are
// started through chroot.  All of these mounts belong to the test's mount
// namespace; TearDown detaches them after the programs are stopped.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/integration/device_fixture.h"

#ifndef HRW_TRIXIE_ROOT
#define HRW_TRIXIE_ROOT "/var/cache/harrowd/trixie"
#endif

class HrwTrixieTest : public HrwDeviceTest {
protected:
	void
	SetUp() override
	{
		struct stat st;
		if (stat((root + "/.harrowd-packages").c_str(), &st) != 0)
			GTEST_SKIP() << "no Debian 13 root at " << root
				     << ": make test makes it with scripts/trixie-root.sh";
		HrwDeviceTest::SetUp();
	}

	void
	TearDown() override
	{
		stop_procs();
		for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
			EXPECT_EQ(umount2(it->c_str(), MNT_DETACH), 0) << *it << ": " << strerror(errno);
		mounts.clear();
		HrwDeviceTest::TearDown();
	}

	// Binds the sandbox's /dev (with the node and the devices plugged so
	// far) into the root; a private /tmp and /proc beside it.
	bool
	enter_root()
	{
		return mount_at("/dev", "/dev", nullptr, MS_BIND | MS_REC) && mount_at("tmpfs", "/tmp", "tmpfs", 0) &&
		       mount_at("proc", "/proc", "proc", 0);
	}

	// A program of the root, started through chroot.
	hrw_proc *
	trixie(std::vector<std::string> argv)
	{
		argv.insert(argv.begin(), {"/usr/sbin/chroot", root});
		return spawn(argv);
	}

	hrw_run_result
	trixie_run(std::vector<std::string> argv, int timeout_ms = 20000)
	{
		argv.insert(argv.begin(), {"/usr/sbin/chroot", root});
		return hrw_run(argv, timeout_ms);
	}

	// aseqdump of the root, line-buffered, once it waits for data.
	hrw_proc *
	trixie_aseqdump(const std::vector<std::string> &args)
	{
		std::vector<std::string> argv = {"/usr/bin/stdbuf", "-oL", "/usr/bin/aseqdump"};
		argv.insert(argv.end(), args.begin(), args.end());
		hrw_proc *p = trixie(argv);
		if (p != nullptr && !hrw_proc_wait_for(p, "Waiting for data", 5000)) {
			ADD_FAILURE() << "aseqdump did not start: " << p->out << p->err;
			return nullptr;
		}
		return p;
	}

	// A file in the root's private /tmp, as the test sees it.
	std::string
	in_root(const std::string &path) const
	{
		return root + path;
	}

	std::vector<uint8_t>
	read_file(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	}

	const std::string root = HRW_TRIXIE_ROOT;
	std::vector<std::string> mounts;

private:
	bool
	mount_at(const char *src, const std::string &inside, const char *fstype, unsigned long flags)
	{
		std::string target = root + inside;
		if (mount(src, target.c_str(), fstype, flags, nullptr) != 0) {
			ADD_FAILURE() << "cannot mount " << src << " on " << target << ": " << strerror(errno);
			return false;
		}
		mounts.push_back(target);
		return true;
	}
};
