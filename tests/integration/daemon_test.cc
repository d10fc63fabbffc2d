// The daemon as a process: its node (path, owner, mode, removal on
// termination, replacement of a dead mount), its start-up failures, the
// client limit seen through open, and what the FUSE host layer hands to the
// device methods (per-request file flags, signals, error codes, command-word
// sizes).  Each test runs in a private mount namespace with a /dev of its own.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "core/alsa.h"
#include "tests/integration/node_fixture.h"
#include "tests/support/sandbox.h"

namespace {

constexpr unsigned long LINUX_CLIENT_ID = 0x80045301;  // read 4 bytes
constexpr int MAX_OPEN = 191;

class DaemonTest : public HrwNodeTest {
protected:
	void
	TearDown() override
	{
		for (int fd : fds)
			close(fd);
		HrwNodeTest::TearDown();
	}

	void
	start(const std::vector<std::string> &args = {}, const std::string &node = "snd/seq")
	{
		ASSERT_TRUE(start_daemon(args, node));
	}

	int
	open_node(int flags = O_RDWR, const char *path = "/dev/snd/seq")
	{
		int fd = open(path, flags | O_CLOEXEC);
		if (fd >= 0)
			fds.push_back(fd);
		return fd;
	}

	// Opens as many clients as the daemon takes.
	void
	open_all(std::vector<int> *mine)
	{
		for (int i = 0; i < MAX_OPEN; i++) {
			int fd = open_node();
			ASSERT_GE(fd, 0) << "open " << i + 1 << ": " << strerror(errno);
			mine->push_back(fd);
		}
	}

	void
	close_node(int fd)
	{
		std::erase(fds, fd);
		close(fd);
	}

	std::vector<int> fds;
};

bool
exists(const char *path)
{
	struct stat st;
	return lstat(path, &st) == 0 || errno != ENOENT;
}

int
client_id(int fd)
{
	int id = -1;
	return ioctl(fd, LINUX_CLIENT_ID, &id) == 0 ? id : -1;
}

// Waits until thread `tid` of this process sleeps in a system call (the
// request it made waits in the daemon), however busy the machine is.
bool
asleep(const std::atomic<pid_t> &tid)
{
	return hrw_wait_until([&] { return tid != 0 && hrw_task_state(getpid(), tid) == 'S'; }, 20000);
}

// Runs `fn` in a child under uid/gid and returns its exit code.
int
as_user(uid_t uid, gid_t gid, const std::function<int()> &fn)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
			_exit(99);
		_exit(fn());
	}
	int status;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DaemonTest, UsageOnStandardErrorWithStatusZero)
{
	for (const char *opt : {"-h", "-x"}) {
		hrw_run_result r = hrw_run({HRW_DAEMON, opt});
		ASSERT_TRUE(WIFEXITED(r.status)) << opt;
		EXPECT_EQ(WEXITSTATUS(r.status), 0) << opt;
		EXPECT_EQ(r.out, "") << opt;
		// For an unknown option getopt's own complaint comes first.
		size_t at = r.err.find("harrowd - RAW USB/socket to ALSA SEQ server\n\t-F /dev/umidi");
		EXPECT_EQ(at, opt[1] == 'h' ? 0u : r.err.find('\n') + 1) << r.err;
		EXPECT_TRUE(r.err.ends_with("\t-B (run in background)\n"
		                            "\t-v (report devices, clients and lost events; repeat for more)\n"
		                            "\t-h (show help)\n"))
			<< r.err;
	}
	EXPECT_FALSE(exists("/dev/snd"));
}

// Owner and mode come from the options, the node is a plain file to its
// users, the kernel enforces the mode, and termination removes the mount,
// the file and every directory that start-up made.
TEST_F(DaemonTest, NodeOwnerModeAndRemoval)
{
	struct node_case {
		std::vector<std::string> args;
		std::string node;
		std::string timer;  // the timer node beside it, or ""
		std::string made_dir;
		mode_t mode;
		uid_t uid;
		gid_t gid;
		int other_err;  // open by an account that is neither owner nor in the group
	};
	// clang-format off
	const node_case cases[] = {
		{{}, "snd/seq", "snd/timer", "/dev/snd", 0666, 0, 0, 0},
		{{"-s", "midi/seq2", "-T", "midi/timer2", "-m", "640", "-U", "1000", "-G", "1000"}, "midi/seq2", "midi/timer2", "/dev/midi", 0640, 1000, 1000, EACCES},
		{{"-T", "none"}, "snd/seq", "", "/dev/snd", 0666, 0, 0, 0},
	};
	// clang-format on
	for (const node_case &c : cases) {
		SCOPED_TRACE(c.node);
		std::string path = "/dev/" + c.node;
		std::string timer = "/dev/" + c.timer;
		start(c.args, c.node);
		for (const std::string &node : {path, timer}) {
			if (node == "/dev/")
				continue;
			struct stat st;
			ASSERT_EQ(stat(node.c_str(), &st), 0) << node;
			EXPECT_TRUE(S_ISREG(st.st_mode));
			EXPECT_EQ(st.st_mode & 07777, c.mode);
			EXPECT_EQ(st.st_uid, c.uid);
			EXPECT_EQ(st.st_gid, c.gid);
			EXPECT_TRUE(hrw_is_mount_point(node));
		}
		if (c.timer.empty()) {
			EXPECT_FALSE(exists("/dev/snd/timer"));
		}

		auto try_open = [&] {
			int fd = open(path.c_str(), O_RDWR);
			if (fd < 0)
				return errno;
			close(fd);
			return 0;
		};
		EXPECT_EQ(as_user(1000, 1000, try_open), 0);
		EXPECT_EQ(as_user(1001, 1001, try_open), c.other_err);

		// SIGHUP only wakes; the daemon goes on serving.
		kill(daemon.pid, SIGHUP);
		EXPECT_EQ(try_open(), 0);

		int status = hrw_proc_stop(&daemon, SIGTERM);
		ASSERT_TRUE(WIFEXITED(status)) << status;
		EXPECT_EQ(WEXITSTATUS(status), 0);
		EXPECT_FALSE(hrw_is_mount_point(path));
		EXPECT_FALSE(exists(path.c_str()));
		if (!c.timer.empty()) {
			EXPECT_FALSE(hrw_is_mount_point(timer));
			EXPECT_FALSE(exists(timer.c_str()));
		}
		EXPECT_FALSE(exists(c.made_dir.c_str()));
	}
}

// Each start-up failure keeps the line the daemon has always printed and
// says why and what to do; a device path or filter directory that does not
// exist is told in one warning and waited for.
TEST_F(DaemonTest, StartUpFailuresAndWarnings)
{
	struct failure_case {
		const char *what;
		std::function<void()> prepare;
		std::vector<std::string> args;
		std::function<std::string()> message;  // all of standard error, or its start for a start
		int status;                            // 64, or -1: the daemon starts
	};
	auto write_file = [](const char *path, const char *text) {
		int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
		close(fd);
	};
	auto text = [](std::string s) { return [s] { return s; }; };
	const std::string other = ", or name another node with -s\n";
	// clang-format off
	const failure_case cases[] = {
		{"directory at the node", [] { ASSERT_EQ(mkdir("/dev/seqdir", 0755), 0); }, {"-s", "seqdir"},
		 text("harrowd: Could not create '/dev/seqdir': a directory is in the way; remove it" + other), 64},
		{"file with content", [&] { write_file("/dev/seqfile", "keep me"); }, {"-s", "seqfile"},
		 text("harrowd: Could not create '/dev/seqfile': a file that is not empty is in the way; remove it" + other), 64},
		{"not a directory above", [&] { write_file("/dev/plain", "x"); }, {"-s", "plain/seq"},
		 text("harrowd: Could not create '/dev/plain/seq': a file stands where a directory above it should be; "
		      "remove it" + other), 64},
		{"another harrowd serves it", [&] { start(); }, {},
		 [&] { return "harrowd: Could not create '/dev/snd/seq': another harrowd already serves it (pid " +
		              std::to_string(daemon.pid) + "); stop that one first" + other; }, 64},
		{"something else mounted there", [] {
			ASSERT_EQ(mknod("/dev/bound", S_IFCHR | 0600, makedev(1, 3)), 0);
			ASSERT_EQ(mount("/dev/null", "/dev/bound", nullptr, MS_BIND, nullptr), 0);
		 }, {"-s", "bound"},
		 text("harrowd: Could not create '/dev/bound': something else is mounted there; unmount it first" + other), 64},
		{"not allowed", [] {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", HRW_DAEMON},
		 text("harrowd: Could not create '/dev/snd/seq': not allowed (run harrowd as root; for FUSE as a user, "
		      "/etc/fuse.conf needs the line user_allow_other)\n"), 64},
		{"a device and a filter directory not there yet", [] {}, {"-d", "/dev/umidi7.0", "-F", "/dev/nowhere/midi"},
		 text("harrowd: warning: /dev/umidi7.0 does not exist (yet): its client comes when it does\n"
		      "harrowd: warning: /dev/nowhere does not exist (yet): devices /dev/nowhere/midi* are picked up once "
		      "it does\n"
		      "harrowd: serving /dev/snd/seq (owner root:root, mode 0666)\n"), -1},
		{"no fuse device", [] { ASSERT_EQ(unlink("/dev/fuse"), 0); }, {},
		 text("harrowd: Could not connect to cuse module: /dev/fuse is missing (load the fuse module: modprobe "
		      "fuse; in a container, pass the device: --device /dev/fuse)\n"), 64},
	};
	// clang-format on
	for (const failure_case &c : cases) {
		SCOPED_TRACE(c.what);
		c.prepare();
		std::vector<std::string> argv = c.args;
		if (argv.empty() || argv[0][0] != '/')
			argv.insert(argv.begin(), HRW_DAEMON);
		if (c.status < 0) {
			hrw_proc p;
			ASSERT_TRUE(hrw_spawn(&p, argv));
			EXPECT_TRUE(hrw_proc_wait_for(&p, "stop it with", 5000, true)) << p.err;
			EXPECT_EQ(p.err.substr(0, c.message().size()), c.message());
			int status = hrw_proc_stop(&p, SIGTERM);
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
			continue;
		}
		hrw_run_result r = hrw_run(argv);
		ASSERT_TRUE(WIFEXITED(r.status));
		EXPECT_EQ(WEXITSTATUS(r.status), c.status);
		EXPECT_EQ(r.err, c.message());
		if (daemon.pid > 0) {
			EXPECT_GE(open_node(), 0) << "the first daemon lost its node";
			hrw_proc_stop(&daemon, SIGTERM);
		}
	}
	// What was there is left as it was.
	struct stat st;
	EXPECT_EQ(stat("/dev/seqdir", &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	ASSERT_EQ(stat("/dev/seqfile", &st), 0);
	EXPECT_EQ(st.st_size, 7);
	EXPECT_TRUE(hrw_is_mount_point("/dev/bound"));
	EXPECT_EQ(umount2("/dev/bound", MNT_DETACH), 0);
	EXPECT_FALSE(exists("/dev/deep")) << "a directory made for the node was left";
	EXPECT_EQ(mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229)), 0);
}

// Start-up stops at the directories it may make for the node.
TEST_F(DaemonTest, NoDeeperNodeThanStartUpMakes)
{
	const std::string deep =
		"deep/deep/deep/deep/deep/deep/deep/deep/deep/deep/deep/deep/deep/deep/deep/deep/deep/seq";
	hrw_run_result r = hrw_run({HRW_DAEMON, "-s", deep});
	ASSERT_TRUE(WIFEXITED(r.status));
	EXPECT_EQ(WEXITSTATUS(r.status), 64);
	EXPECT_EQ(r.err.rfind("harrowd: Could not create '/dev/" + deep + "'", 0), 0u) << r.err;
	EXPECT_FALSE(exists("/dev/deep")) << "a directory made for the node was left";
}

// A live node is never taken over; a dead mount of a killed daemon is.
TEST_F(DaemonTest, LiveNodeRefusedDeadMountReplaced)
{
	start();
	hrw_run_result second = hrw_run({HRW_DAEMON});
	ASSERT_TRUE(WIFEXITED(second.status));
	EXPECT_EQ(WEXITSTATUS(second.status), 64);
	EXPECT_NE(second.err.find("another harrowd already serves it"), std::string::npos) << second.err;
	EXPECT_GE(open_node(), 0) << "the first daemon lost its node";
	close_node(fds.back());

	hrw_proc_stop(&daemon, SIGKILL);
	struct stat st;
	EXPECT_EQ(stat("/dev/snd/seq", &st), -1);
	EXPECT_EQ(errno, ENOTCONN);

	start();
	int fd = open_node();
	ASSERT_GE(fd, 0) << strerror(errno);
	close_node(fd);
	int status = hrw_proc_stop(&daemon, SIGINT);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_FALSE(hrw_is_mount_point("/dev/snd/seq"));
	EXPECT_FALSE(exists("/dev/snd/seq"));
	// The killed daemon made /dev/snd; the one that replaced it did not.
	EXPECT_TRUE(exists("/dev/snd"));
}

// Where no device node may be made (no CAP_MKNOD, as under the systemd
// unit, or a device policy), what the mount covers still refuses every
// open: left behind by a killed daemon whose dead mount was detached, it
// fails with ENXIO even for root, and the next daemon takes it again.
TEST_F(DaemonTest, WithoutMknodWhatTheMountCoversRefusesOpens)
{
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE("start " + std::to_string(round + 1));
		ASSERT_TRUE(hrw_spawn(&daemon, {"/usr/bin/setpriv", "--bounding-set=-mknod", HRW_DAEMON}));
		ASSERT_TRUE(hrw_proc_wait_for(&daemon, "stop it with", 10000, true)) << daemon.err;
		int fd = open_node();
		ASSERT_GE(fd, 0) << strerror(errno);
		EXPECT_GT(client_id(fd), 0);
		close_node(fd);
		hrw_proc_stop(&daemon, SIGKILL);
		daemon = hrw_proc();
		ASSERT_EQ(umount2("/dev/snd/seq", MNT_DETACH), 0) << strerror(errno);
		errno = 0;
		EXPECT_EQ(open_node(), -1) << "what the mount covered opened";
		EXPECT_EQ(errno, ENXIO) << strerror(errno);
	}
}

// A program that opens the node the moment its path appears finds the
// working node, never what it is mounted on, and the device named on the
// command line already holds client 1.  Twenty starts in a row.
TEST_F(DaemonTest, FirstOpenFindsTheNodeAndTheDevice)
{
	hrw_fake_midi m;
	ASSERT_TRUE(hrw_fake_midi_plug(&m, "/dev/umidi0.0"));
	for (int start = 0; start < 20; start++) {
		SCOPED_TRACE("start " + std::to_string(start + 1));
		ASSERT_TRUE(hrw_spawn(&daemon, {HRW_DAEMON, "-d", "/dev/umidi0.0"}));
		int fd = -1, err = 0;
		int64_t deadline = hrw_now_ms() + 10000;
		while (fd < 0 && hrw_now_ms() < deadline && !hrw_proc_ended(&daemon)) {
			fd = open("/dev/snd/seq", O_RDWR | O_CLOEXEC);
			err = errno;
		}
		ASSERT_GE(fd, 0) << "never opened: " << strerror(err) << "\n" << daemon.err;
		int id = client_id(fd);
		err = errno;
		struct snd_seq_client_info info = {};
		info.client = 1;
		int got = ioctl(fd, SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, &info);
		close(fd);
		EXPECT_GT(id, 1) << (id < 0 ? strerror(err) : "the program took client 1");
		EXPECT_EQ(got, 0) << strerror(errno);
		EXPECT_EQ(info.type, KERNEL_CLIENT) << "client 1 is not the device";
		int status = hrw_proc_stop(&daemon, SIGTERM);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon.err;
		daemon = hrw_proc();
	}
	hrw_fake_midi_unplug(&m);
}

// Under a service manager that asked to be told ($NOTIFY_SOCKET, as
// systemd's Type=notify does) the daemon says READY=1 once the node
// answers and the device of the command line has its client.
TEST_F(DaemonTest, ToldReadyOnceNodeAndDevicesAre)
{
	hrw_fake_midi m;
	ASSERT_TRUE(hrw_fake_midi_plug(&m, "/dev/umidi0.0"));
	char dir[] = "/tmp/hrw-notify-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string path = std::string(dir) + "/notify";
	int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
	ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0) << strerror(errno);

	ASSERT_TRUE(hrw_spawn(&daemon, {"/usr/bin/env", "NOTIFY_SOCKET=" + path, HRW_DAEMON, "-d", "/dev/umidi0.0"}));
	struct pollfd pfd = {sock, POLLIN, 0};
	ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "not told ready";
	char msg[128] = {};
	ASSERT_GT(recv(sock, msg, sizeof(msg) - 1, 0), 0);
	EXPECT_EQ(std::string(msg).rfind("READY=1\n", 0), 0u) << msg;
	EXPECT_NE(std::string(msg).find("MAINPID="), std::string::npos) << msg;
	int fd = open_node();
	ASSERT_GE(fd, 0) << strerror(errno);
	struct snd_seq_client_info info = {};
	info.client = 1;
	EXPECT_EQ(ioctl(fd, SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, &info), 0) << strerror(errno);
	EXPECT_EQ(info.type, KERNEL_CLIENT) << "client 1 is not the device";
	close(sock);
	unlink(path.c_str());
	rmdir(dir);
	close_node(fd);
	hrw_proc_stop(&daemon, SIGTERM);
	hrw_fake_midi_unplug(&m);
}

// A daemon in a mount namespace with a /dev of its own starts beside one
// outside, whatever /proc/self/mountinfo inherited from there.
TEST_F(DaemonTest, SecondDaemonInANamespaceOfItsOwn)
{
	start();
	// Its report ends with how to stop it: then it is up.
	hrw_run_result r =
		hrw_run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
	                 "mount -t tmpfs dev /dev && mknod -m 666 /dev/fuse c 10 229 && "
	                 "mknod -m 666 /dev/null c 1 3 && f=$(mktemp) || exit 1; " HRW_DAEMON " 2>$f & p=$!; "
	                 "while kill -0 $p && ! grep -q 'stop it with' $f; do sleep 0.01; done; "
	                 "kill $p; wait $p; cat $f >&2; rm -f $f"});
	EXPECT_EQ(r.err.find("Could not"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("harrowd: serving /dev/snd/seq"), std::string::npos) << r.err;
	EXPECT_GE(open_node(), 0) << "the outer daemon lost its node";
}

// 191 clients at most; a freed number is the next one given.  Release of a
// closed file reaches the daemon a moment after close() returns, so the
// reopen is retried while the table is still full.
TEST_F(DaemonTest, EveryClientNumberAndNumberReuse)
{
	start();
	std::vector<int> mine;
	ASSERT_NO_FATAL_FAILURE(open_all(&mine));
	EXPECT_EQ(open_node(), -1);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(client_id(mine[2]), 3);

	close_node(mine[2]);
	int fd = -1;
	ASSERT_TRUE(hrw_wait_until([&] { return (fd = open_node()) >= 0; })) << strerror(errno);
	EXPECT_EQ(client_id(fd), 3);
}

// What the host layer itself decides: the file flags of each request
// (O_NONBLOCK set later with fcntl counts), error numbers, oversized command
// words, and a signal to a caller blocked in read.
TEST_F(DaemonTest, RequestFlagsErrorsAndSignals)
{
	start();
	int fd = open_node(O_RDWR);
	ASSERT_GE(fd, 0);
	char buf[56 * 4];

	ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
	EXPECT_EQ(read(fd, buf, sizeof(buf)), -1);
	EXPECT_EQ(errno, EAGAIN);

	struct pollfd pfd = {fd, POLLIN | POLLOUT, 0};
	ASSERT_EQ(poll(&pfd, 1, 0), 1);
	EXPECT_EQ(pfd.revents & (POLLIN | POLLOUT), POLLOUT);

	// A size field wider than the dispatcher's 13 bits, and a word nobody
	// knows.
	struct ioctl_case {
		unsigned long word;
		int err;
	};
	static char big[0x2000 + 0x10];
	const ioctl_case words[] = {
		{_IOWR('S', 0x10, char[0x2000]), EINVAL},
		{_IOR('S', 0x7f, int), EINVAL},
		{_IO('S', 0x01), EINVAL},
	};
	for (const ioctl_case &w : words) {
		EXPECT_EQ(ioctl(fd, w.word, big), -1) << std::hex << w.word;
		EXPECT_EQ(errno, w.err) << std::hex << w.word;
	}

	// A blocked read ends with EINTR once the caller gets a signal.
	ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
	struct sigaction sa = {};
	sa.sa_handler = [](int) {};
	sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART
	struct reader {
		int fd;
		std::atomic<pid_t> tid{0};
		std::atomic<int> result{1};
		std::atomic<int> err{0};
	} rd;
	rd.fd = fd;
	pthread_t t;
	ASSERT_EQ(pthread_create(
			  &t, nullptr,
			  [](void *arg) -> void * {
				  reader *r = static_cast<reader *>(arg);
				  char b[56];
				  r->tid = gettid();
				  int n = static_cast<int>(read(r->fd, b, sizeof(b)));
				  r->err = errno;
				  r->result = n;
				  return nullptr;
			  },
			  &rd),
	          0);
	EXPECT_TRUE(asleep(rd.tid));
	EXPECT_EQ(rd.result, 1) << "read did not block";
	for (int64_t end = hrw_now_ms() + 10000; rd.result == 1 && hrw_now_ms() < end; usleep(50000))
		pthread_kill(t, SIGUSR1);
	pthread_join(t, nullptr);
	EXPECT_EQ(rd.result, -1);
	EXPECT_EQ(rd.err, EINTR);
}

// A poll already waiting in the kernel is woken when an event enters the
// client's ring: the layer's notification reaches the waiting poll.
TEST_F(DaemonTest, WaitingPollWakesForAnEvent)
{
	start();
	int fd = open_node(O_RDWR);
	ASSERT_GE(fd, 0);
	int id = client_id(fd);
	ASSERT_GT(id, 0);
	snd_seq_port_info port = {};
	port.addr.client = static_cast<uint8_t>(id);
	port.capability = SNDRV_SEQ_PORT_CAP_WRITE;
	strcpy(port.name, "inbox");
	ASSERT_EQ(ioctl(fd, SNDRV_SEQ_IOCTL_CREATE_PORT, &port), 0) << strerror(errno);
	// The port's own announcement is waiting: take it first.
	char buf[56 * 8];
	ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
	while (read(fd, buf, sizeof(buf)) > 0)
		;
	ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);

	struct poller {
		int fd;
		std::atomic<pid_t> tid{0};
		std::atomic<int> revents{-1};
	} pl;
	pl.fd = fd;
	pthread_t t;
	ASSERT_EQ(pthread_create(
			  &t, nullptr,
			  [](void *arg) -> void * {
				  poller *p = static_cast<poller *>(arg);
				  struct pollfd pfd = {p->fd, POLLIN, 0};
				  p->tid = gettid();
				  // No timeout: at its end poll would look once more by itself.
				  p->revents = poll(&pfd, 1, -1) == 1 ? pfd.revents : 0;
				  return nullptr;
			  },
			  &pl),
	          0);
	EXPECT_TRUE(asleep(pl.tid));
	EXPECT_EQ(pl.revents, -1) << "poll did not wait";

	snd_seq_event ev = {};
	ev.type = SNDRV_SEQ_EVENT_ECHO;
	ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
	ev.source.port = port.addr.port;
	EXPECT_EQ(write(fd, &ev, sizeof(ev)), static_cast<ssize_t>(sizeof(ev))) << strerror(errno);
	for (int64_t end = hrw_now_ms() + 10000; pl.revents == -1 && hrw_now_ms() < end;)
		usleep(10000);
	EXPECT_NE(pl.revents, -1) << "the waiting poll was never woken";
	struct sigaction sa = {};
	sa.sa_handler = [](int) {};
	sigaction(SIGUSR1, &sa, nullptr);
	while (pl.revents == -1) {
		pthread_kill(t, SIGUSR1);
		usleep(10000);
	}
	pthread_join(t, nullptr);
	EXPECT_EQ(pl.revents & POLLIN, POLLIN);

	ASSERT_EQ(read(fd, buf, sizeof(buf)), 28);
	EXPECT_EQ(buf[0], SNDRV_SEQ_EVENT_ECHO);
}

// All clients share the node's inode.  A writer that waits in the daemon for
// pool room must hold up nobody else's writes.
TEST_F(DaemonTest, WriterWaitingForPoolRoomHoldsUpNoOtherClient)
{
	start();
	int a = open_node(O_RDWR);
	int b = open_node(O_RDWR);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);

	// A queue that is never started keeps everything written for it.
	snd_seq_queue_info q = {};
	ASSERT_EQ(ioctl(a, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &q), 0) << strerror(errno);
	snd_seq_event ev = {};
	ev.type = SNDRV_SEQ_EVENT_NOTEON;
	ev.queue = static_cast<uint8_t>(q.queue);
	ev.time.tick = 1000;
	for (int i = 0; i < 1024; i++)
		ASSERT_EQ(write(a, &ev, sizeof(ev)), static_cast<ssize_t>(sizeof(ev)));

	struct writer {
		int fd;
		snd_seq_event ev;
		std::atomic<int> result{1};
		std::atomic<pid_t> tid{0};
	};
	auto write_one = [](void *arg) -> void * {
		writer *w = static_cast<writer *>(arg);
		w->tid = gettid();
		w->result = static_cast<int>(write(w->fd, &w->ev, sizeof(w->ev)));
		return nullptr;
	};
	writer full{a, ev};
	pthread_t ta;
	ASSERT_EQ(pthread_create(&ta, nullptr, write_one, &full), 0);
	EXPECT_TRUE(asleep(full.tid));
	EXPECT_EQ(full.result, 1) << "the writer of a full pool did not wait";

	snd_seq_event direct = {};
	direct.type = SNDRV_SEQ_EVENT_NOTEON;
	direct.queue = SNDRV_SEQ_QUEUE_DIRECT;
	writer other{b, direct};
	pthread_t tb;
	ASSERT_EQ(pthread_create(&tb, nullptr, write_one, &other), 0);
	for (int64_t end = hrw_now_ms() + 5000; other.result == 1 && hrw_now_ms() < end;)
		usleep(10000);
	EXPECT_EQ(other.result, static_cast<int>(sizeof(direct))) << "another client's write was held up";
	EXPECT_EQ(full.result, 1);

	// Deleting the queue gives the pool back and the waiting write goes on.
	const unsigned long linux_delete_queue = _IOW('S', 0x33, char[sizeof(snd_seq_queue_info)]);
	EXPECT_EQ(ioctl(a, linux_delete_queue, &q), 0) << strerror(errno);
	pthread_join(ta, nullptr);
	pthread_join(tb, nullptr);
	EXPECT_EQ(full.result, static_cast<int>(sizeof(ev)));
}

}  // namespace

// Every client blocked in a read and one more in a write for pool room take
// all 32 workers.  A signal reaches a blocked request only as a FUSE
// interrupt that some thread must receive, so the layer must keep one
// receiving: the signalled callers return, and the daemon goes on serving.
TEST_F(DaemonTest, SignalsReachCallersWhenEveryWorkerIsBlocked)
{
	start();
	std::vector<int> mine;
	ASSERT_NO_FATAL_FAILURE(open_all(&mine));
	snd_seq_queue_info q = {};
	ASSERT_EQ(ioctl(mine[0], SNDRV_SEQ_IOCTL_CREATE_QUEUE, &q), 0) << strerror(errno);
	snd_seq_event ev = {};
	ev.type = SNDRV_SEQ_EVENT_NOTEON;
	ev.queue = static_cast<uint8_t>(q.queue);
	ev.time.tick = 1000;
	for (int i = 0; i < 1024; i++)
		ASSERT_EQ(write(mine[0], &ev, sizeof(ev)), static_cast<ssize_t>(sizeof(ev)));

	struct sigaction sa = {};
	sa.sa_handler = [](int) {};
	sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART

	struct caller {
		int fd;
		bool writes;
		snd_seq_event ev;
		pthread_t t;
		std::atomic<pid_t> tid{0};
		std::atomic<int> result{1};
		std::atomic<int> err{0};
	};
	std::vector<caller> calls(MAX_OPEN + 1);
	for (int i = 0; i <= MAX_OPEN; i++) {
		caller &c = calls[i];
		c.fd = mine[i % MAX_OPEN];
		c.writes = i == MAX_OPEN;
		c.ev = ev;
		ASSERT_EQ(pthread_create(
				  &c.t, nullptr,
				  [](void *arg) -> void * {
					  caller *c = static_cast<caller *>(arg);
					  char b[56];
					  c->tid = gettid();
					  ssize_t n = c->writes ? write(c->fd, &c->ev, sizeof(c->ev))
			                                        : read(c->fd, b, sizeof(b));
					  c->err = errno;
					  c->result = static_cast<int>(n);
					  return nullptr;
				  },
				  &c),
		          0);
	}
	for (caller &c : calls)
		EXPECT_TRUE(asleep(c.tid));
	for (caller &c : calls)
		EXPECT_EQ(c.result, 1) << "a call did not block";

	// Each must come back with EINTR.
	bool all = false;
	for (int64_t end = hrw_now_ms() + 20000; !all && hrw_now_ms() < end; usleep(20000)) {
		all = true;
		for (caller &c : calls) {
			if (c.result == 1) {
				all = false;
				pthread_kill(c.t, SIGUSR1);
			}
		}
	}
	EXPECT_TRUE(all) << "a signalled caller never returned";
	for (caller &c : calls) {
		if (c.result != 1) {
			EXPECT_EQ(c.result, -1);
			EXPECT_EQ(c.err, EINTR);
		}
	}
	if (!all)
		hrw_proc_stop(&daemon, SIGKILL);  // aborts the requests left
	for (caller &c : calls)
		pthread_join(c.t, nullptr);
	if (all) {
		EXPECT_EQ(client_id(mine[4]), 5) << "the daemon still serves";
	}
}
