// The README's container recipe, with mount namespaces standing in for
// containers: programs in a namespace with a /dev of its own reach the node
// of a daemon elsewhere through a bind mount of it, and a daemon in such a
// namespace serves the outside through a directory shared both ways.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/integration/node_fixture.h"
#include "tests/support/sandbox.h"

namespace {

// Commands in a new mount namespace, as a container's own /dev starts:
// a tmpfs with the usual nodes and no /dev/fuse.
const std::string kContainerDev = "mount -t tmpfs dev /dev && mknod -m 666 /dev/null c 1 3 && "
				  "mknod -m 666 /dev/urandom c 1 9 && mkdir /dev/snd && : > /dev/snd/seq";

hrw_run_result
in_container(const std::string &script)
{
	return hrw_run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec", script});
}

class ContainerTest : public HrwNodeTest {};

// `-v /dev/snd/seq:/dev/snd/seq`: the node bound over an empty file of the
// container's /dev.  (By hand the bind is staged outside /dev first, which
// the container's tmpfs then hides.)
TEST_F(ContainerTest, ProgramsReachTheNodeThroughABindMount)
{
	ASSERT_TRUE(start_daemon({}));
	hrw_run_result r = in_container("stage=$(mktemp) && mount --bind /dev/snd/seq $stage && " + kContainerDev +
	                                " && mount --move $stage /dev/snd/seq && rm -f $stage && "
	                                "/usr/bin/aconnect -l && /usr/bin/aplaymidi -l");
	ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.out << r.err;
	EXPECT_NE(r.out.find("client 0: 'System' [type=kernel]"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(" Port    Client name"), std::string::npos) << r.out;
}

// A daemon in a container given the FUSE device and a shared directory on
// its /dev/snd: its node appears in that directory outside, where a bind
// puts it at /dev/snd/seq for the programs there.
TEST_F(ContainerTest, DaemonInAContainerServesTheOutside)
{
	char share[] = "/tmp/hrw-share-XXXXXX";
	ASSERT_NE(mkdtemp(share), nullptr);
	std::string dir = share;
	auto sh = [](const std::string &script) { return hrw_run({"/bin/sh", "-ec", script}); };
	ASSERT_EQ(sh("mount --bind " + dir + " " + dir + " && mount --make-shared " + dir).status, 0);

	// The namespace keeps the shared directory's propagation; its /dev is
	// its own.
	hrw_proc daemon_ns;
	ASSERT_TRUE(
		hrw_spawn(&daemon_ns, {"/usr/bin/unshare", "--mount", "--propagation", "unchanged", "/bin/sh", "-ec",
	                               "mount --make-rprivate /dev && mount -t tmpfs dev /dev && "
	                               "mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/fuse c 10 229 && "
	                               "mkdir /dev/snd && mount --bind " +
	                                       dir + " /dev/snd && exec " HRW_DAEMON}));
	EXPECT_TRUE(hrw_proc_wait_for(&daemon_ns, "stop it with", 10000, true)) << daemon_ns.err;
	EXPECT_TRUE(hrw_is_mount_point(dir + "/seq")) << "the node did not appear outside";

	ASSERT_EQ(sh("mkdir -p /dev/snd && : > /dev/snd/seq && mount --bind " + dir + "/seq /dev/snd/seq").status, 0);
	hrw_run_result r = hrw_run({"/usr/bin/aconnect", "-l"});
	EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
	EXPECT_NE(r.out.find("client 0: 'System' [type=kernel]"), std::string::npos) << r.out << r.err;

	EXPECT_EQ(umount2("/dev/snd/seq", MNT_DETACH), 0);
	int status = hrw_proc_stop(&daemon_ns, SIGTERM);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon_ns.err;
	EXPECT_FALSE(hrw_is_mount_point(dir + "/seq")) << "the node outlived its daemon outside";
	EXPECT_EQ(umount2(share, MNT_DETACH), 0);
	hrw_run({"/bin/rm", "-rf", dir});
}

}  // namespace
