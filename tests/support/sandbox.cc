// Test sandbox: a private mount namespace with a /dev of its own, child
// processes that cannot outlive the test, and pseudo-terminals posing as raw
// MIDI devices.
//
// The namespace belongs to the test process: every mount made in it (the
// /dev tmpfs, devpts, the daemon's node, the fake devices) goes when the
// last process in it ends, so a failing test leaves nothing on the host.
// Children get SIGKILL when the test process dies (PR_SET_PDEATHSIG), and
// hrw_proc_stop reaps them.  Each child leads a process group of its own:
// the kernel continues (SIGCONT, after SIGHUP) every stopped process of a
// group that becomes orphaned, as the test's group does when the shell
// that started the run in the background ends, which would wake a daemon a
// test keeps stopped.  A group of its own, whose parent (the test) is in
// another group of the session, is not orphaned while the test runs.  No
// test-framework code here: the benchmarks link this file too.
#include "tests/support/sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr long HRW_FUSE_MAGIC = 0x65735546;

bool sandbox_ready;

bool
fail(std::string *err, const std::string &what)
{
	if (err != nullptr)
		*err = what + ": " + strerror(errno);
	return false;
}

struct dev_node {
	const char *name;
	unsigned major, minor;
};

const dev_node sandbox_nodes[] = {
	{"null", 1, 3}, {"zero", 1, 5}, {"random", 1, 8}, {"urandom", 1, 9}, {"fuse", 10, 229},
};

// Everything below /dev once the fresh tmpfs is on it.
bool
populate_dev(std::string *err)
{
	for (const dev_node &n : sandbox_nodes) {
		std::string path = std::string("/dev/") + n.name;
		if (mknod(path.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) != 0 ||
		    chmod(path.c_str(), 0666) != 0)
			return fail(err, "mknod " + path);
	}
	if (mkdir("/dev/pts", 0755) != 0 ||
	    mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0)
		return fail(err, "mount devpts");
	if (symlink("pts/ptmx", "/dev/ptmx") != 0)
		return fail(err, "symlink /dev/ptmx");
	if (mkdir("/dev/shm", 01777) != 0 ||
	    mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
		return fail(err, "mount /dev/shm");
	// Conveniences programs expect; their absence is no failure.
	const char *links[][2] = {{"/proc/self/fd", "/dev/fd"},
	                          {"/proc/self/fd/0", "/dev/stdin"},
	                          {"/proc/self/fd/1", "/dev/stdout"},
	                          {"/proc/self/fd/2", "/dev/stderr"}};
	for (const auto &l : links)
		if (symlink(l[0], l[1]) != 0)
			continue;
	return true;
}

// Appends what is readable now; false at end of file or error.
bool
drain_fd(int fd, std::string *to)
{
	char buf[4096];

	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n > 0) {
			to->append(buf, static_cast<size_t>(n));
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		return n < 0 && errno == EAGAIN;
	}
}

void
close_fd(int *fd)
{
	if (*fd >= 0)
		close(*fd);
	*fd = -1;
}

// Waits up to `ms` for output on the process's pipes and takes it in.
void
pump(hrw_proc *p, int ms)
{
	struct pollfd pfd[2] = {{p->out_fd, POLLIN, 0}, {p->err_fd, POLLIN, 0}};

	if (p->out_fd < 0 && p->err_fd < 0) {
		if (ms > 0)
			usleep(static_cast<useconds_t>(ms) * 1000);
		return;
	}
	if (poll(pfd, 2, ms) <= 0)
		return;
	if (p->out_fd >= 0 && pfd[0].revents != 0 && !drain_fd(p->out_fd, &p->out))
		close_fd(&p->out_fd);
	if (p->err_fd >= 0 && pfd[1].revents != 0 && !drain_fd(p->err_fd, &p->err))
		close_fd(&p->err_fd);
}

}  // namespace

bool
hrw_proc_ended(const hrw_proc *p)
{
	siginfo_t info = {};

	if (p->pid <= 0)
		return true;
	if (waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
		return true;
	return info.si_pid == p->pid;
}

bool
hrw_wait_until(const std::function<bool()> &done, int timeout_ms, int step_ms)
{
	int64_t deadline = hrw_now_ms() + timeout_ms;
	for (;;) {
		if (done())
			return true;
		if (hrw_now_ms() >= deadline)
			return false;
		usleep(static_cast<useconds_t>(step_ms) * 1000);
	}
}

char
hrw_task_state(pid_t pid, pid_t tid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat";
	FILE *f = fopen(path.c_str(), "re");
	char buf[512] = "";
	if (f == nullptr)
		return '?';
	size_t n = fread(buf, 1, sizeof buf - 1, f);
	fclose(f);
	buf[n] = '\0';
	// pid (comm) state ...: the name may hold blanks and parentheses.
	const char *close_paren = strrchr(buf, ')');
	return close_paren != nullptr && close_paren[1] == ' ' ? close_paren[2] : '?';
}

bool
hrw_dir_names(const std::string &dir, std::vector<std::string> *names)
{
	names->clear();
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return false;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			names->push_back(e->d_name);
	closedir(d);
	return true;
}

int64_t
hrw_now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool
hrw_sandbox_enter(std::string *err)
{
	if (sandbox_ready)
		return true;
	if (geteuid() != 0) {
		errno = EPERM;
		return fail(err, "the sandbox needs root");
	}
	if (unshare(CLONE_NEWNS) != 0)
		return fail(err, "unshare(CLONE_NEWNS)");
	// Fails with EINVAL where / is no mount point (a plain chroot): then
	// nothing keeps the test's mounts from the host.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return fail(err, "making / private (is / a mount point?)");
	if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
		return fail(err, "mount tmpfs on /dev");
	if (!populate_dev(err))
		return false;
	sandbox_ready = true;
	return true;
}

bool
hrw_spawn(hrw_proc *p, const std::vector<std::string> &argv)
{
	int out[2], errp[2];

	if (argv.empty() || pipe2(out, O_CLOEXEC) != 0)
		return false;
	if (pipe2(errp, O_CLOEXEC) != 0) {
		close(out[0]);
		close(out[1]);
		return false;
	}
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(127);
		setpgid(0, 0);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		signal(SIGPIPE, SIG_DFL);
		int null = open("/dev/null", O_RDONLY);
		if (null >= 0)
			dup2(null, 0);
		dup2(out[1], 1);
		dup2(errp[1], 2);
		execv(args[0], args.data());
		_exit(127);
	}
	close(out[1]);
	close(errp[1]);
	if (pid < 0) {
		close(out[0]);
		close(errp[0]);
		return false;
	}
	fcntl(out[0], F_SETFL, O_NONBLOCK);
	fcntl(errp[0], F_SETFL, O_NONBLOCK);
	p->pid = pid;
	p->out_fd = out[0];
	p->err_fd = errp[0];
	p->out.clear();
	p->err.clear();
	return true;
}

bool
hrw_proc_wait_for(hrw_proc *p, const std::string &needle, int timeout_ms, bool from_err)
{
	const std::string &text = from_err ? p->err : p->out;
	int64_t deadline = hrw_now_ms() + timeout_ms;

	while (text.find(needle) == std::string::npos) {
		// Output of an ended process is all in the pipes already.
		bool ended = hrw_proc_ended(p);
		int64_t left = deadline - hrw_now_ms();
		pump(p, ended || left <= 0 ? 0 : static_cast<int>(left < 50 ? left : 50));
		if (ended || left <= 0)
			return text.find(needle) != std::string::npos;
	}
	return true;
}

int
hrw_proc_stop(hrw_proc *p, int sig, int timeout_ms)
{
	int status = -1;

	if (p->pid <= 0)
		return status;
	if (sig != 0)
		kill(p->pid, sig);
	int64_t deadline = hrw_now_ms() + timeout_ms;
	pid_t r;
	while ((r = waitpid(p->pid, &status, WNOHANG)) == 0 && hrw_now_ms() < deadline)
		pump(p, 10);
	if (r == 0) {
		kill(p->pid, SIGKILL);
		r = waitpid(p->pid, &status, 0);
	}
	if (r != p->pid)
		status = -1;
	// What is left in the pipes; a grandchild (a detached daemon) may still
	// hold them open, so take only what is there.
	if (p->out_fd >= 0)
		drain_fd(p->out_fd, &p->out);
	if (p->err_fd >= 0)
		drain_fd(p->err_fd, &p->err);
	close_fd(&p->out_fd);
	close_fd(&p->err_fd);
	p->pid = -1;
	return status;
}

hrw_run_result
hrw_run(const std::vector<std::string> &argv, int timeout_ms)
{
	hrw_run_result res;
	hrw_proc p;

	if (!hrw_spawn(&p, argv))
		return res;
	int64_t deadline = hrw_now_ms() + timeout_ms;
	while ((p.out_fd >= 0 || p.err_fd >= 0) && hrw_now_ms() < deadline)
		pump(&p, 50);
	while (!hrw_proc_ended(&p) && hrw_now_ms() < deadline)
		pump(&p, 10);
	res.status = hrw_proc_stop(&p, hrw_proc_ended(&p) ? 0 : SIGKILL, 1000);
	res.out = std::move(p.out);
	res.err = std::move(p.err);
	return res;
}

bool
hrw_daemon_start(hrw_proc *p, const std::vector<std::string> &args, const std::string &node, int timeout_ms)
{
	std::vector<std::string> argv = {HRW_DAEMON};
	argv.insert(argv.end(), args.begin(), args.end());
	if (!hrw_spawn(p, argv))
		return false;

	// Served once statfs names a FUSE file system there: answering it
	// takes a running worker.  No probing open, which would use a client
	// number for as long as its release is on the way.
	std::string path = "/dev/" + node;
	int64_t deadline = hrw_now_ms() + timeout_ms;
	while (hrw_now_ms() < deadline) {
		struct statfs sf;
		if (statfs(path.c_str(), &sf) == 0 && sf.f_type == HRW_FUSE_MAGIC)
			return true;
		if (hrw_proc_ended(p))
			break;
		pump(p, 10);
	}
	hrw_proc_stop(p, SIGKILL);
	return false;
}

bool
hrw_is_mount_point(const std::string &path)
{
	// The path itself, not /proc/self/mountinfo, which also lists the
	// mounts inherited from outside that the sandbox's /dev hides.  A dead
	// FUSE mount answers nothing but ENOTCONN.
	struct statx sx = {};
	if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0)
		return errno == ENOTCONN;
	return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

bool
hrw_fake_midi_plug(hrw_fake_midi *m, const std::string &path)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (master < 0)
		return false;
	struct termios tio;
	const char *slave_name = nullptr;
	int slave = -1;
	if (grantpt(master) != 0 || unlockpt(master) != 0 || (slave_name = ptsname(master)) == nullptr)
		goto fail;
	slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (slave < 0)
		goto fail;
	// Raw on both sides: bytes pass unchanged, nothing is echoed.
	for (int fd : {master, slave}) {
		if (tcgetattr(fd, &tio) != 0)
			goto fail;
		cfmakeraw(&tio);
		if (tcsetattr(fd, TCSANOW, &tio) != 0)
			goto fail;
	}
	// A device number of the slave in a node of our own does not reach
	// the pty; a bind mount of the devpts entry over a placeholder does.
	if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
		goto fail;
	if (mount(slave_name, path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
		unlink(path.c_str());
		goto fail;
	}
	close(slave);
	m->master = master;
	m->path = path;
	return true;
fail:
	if (slave >= 0)
		close(slave);
	close(master);
	return false;
}

void
hrw_fake_midi_unplug(hrw_fake_midi *m)
{
	close_fd(&m->master);
	if (!m->path.empty()) {
		umount2(m->path.c_str(), MNT_DETACH);
		unlink(m->path.c_str());
		m->path.clear();
	}
}

std::vector<uint8_t>
hrw_fake_midi_read(hrw_fake_midi *m, size_t n, int timeout_ms)
{
	std::vector<uint8_t> got;
	int64_t deadline = hrw_now_ms() + timeout_ms;

	while (got.size() < n && m->master >= 0) {
		int64_t left = deadline - hrw_now_ms();
		if (left <= 0)
			break;
		struct pollfd pfd = {m->master, POLLIN, 0};
		if (poll(&pfd, 1, static_cast<int>(left)) <= 0)
			continue;
		uint8_t buf[256];
		size_t want = n - got.size() < sizeof(buf) ? n - got.size() : sizeof(buf);
		ssize_t r = read(m->master, buf, want);
		if (r > 0) {
			got.insert(got.end(), buf, buf + r);
		} else if (r < 0 && errno != EAGAIN && errno != EINTR) {
			// EIO while no one has the slave open: wait for the daemon.
			usleep(5000);
		}
	}
	return got;
}

bool
hrw_fake_midi_write(hrw_fake_midi *m, const std::vector<uint8_t> &bytes)
{
	size_t done = 0;

	while (done < bytes.size()) {
		ssize_t r = write(m->master, bytes.data() + done, bytes.size() - done);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		done += static_cast<size_t>(r);
	}
	return true;
}
