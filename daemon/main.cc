// harrowd: the ALSA sequencer device served from user space.
//
// Start-up runs in a fixed order: options (each acting when met), optional
// detach, SIGPIPE ignored, the lock, the queue timer, the host connection,
// the MIDI input thread and a first device scan, the device node, the
// workers, the report of what is served (and the service manager told),
// and finally the device scan loop, which the main thread runs for ever.
// The devices of the command line and of the first scan thus have their
// clients before any program can open the node.
//
// SIGHUP, SIGTERM and SIGINT are blocked in every thread before the first
// one starts and are taken by one signal thread with sigwait, so nothing runs
// in signal context.  SIGHUP wakes every waiter; SIGTERM and SIGINT remove
// the node (its mount, its file and the directories start-up made) so that
// no dead mount outlives the daemon, then end the process with status 0.
// The signal thread starts with the lock, so termination works during the
// rest of start-up too; while the node is being made it waits for that,
// which never takes long (an old mount that does not answer is given up).
#include <err.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/client.h"
#include "core/exit_status.h"
#include "core/lock.h"
#include "core/system.h"
#include "daemon/options.h"
#include "device/device.h"
#include "device/input.h"
#include "frontend/io.h"
#include "frontend/ioctl.h"
#include "frontend/open.h"
#include "host/cuse.h"
#include "host/log.h"
#include "host/platform.h"
#include "midi/parser.h"
#include "queue/clock.h"
#include "route/timer.h"
#include "timer/card.h"
#include "timer/timer.h"

namespace {

constexpr int HRW_WORKERS = 32;
// Timer requests are short and its reads are kept, not waited for.
constexpr int HRW_TIMER_WORKERS = 4;
constexpr int HRW_CARD_WORKERS = 2;

const cuse_methods hrw_methods = {
	hrw_open, hrw_close, hrw_read, hrw_write, hrw_ioctl, hrw_poll,
};
const cuse_methods hrw_tmr_methods = {
	hrw_tmr_open, hrw_tmr_close, hrw_tmr_read, hrw_tmr_write, hrw_tmr_ioctl, hrw_tmr_poll,
};
const cuse_methods hrw_card_methods = {
	hrw_card_open, hrw_card_close, hrw_card_read, hrw_card_write, hrw_card_ioctl, hrw_card_poll,
};

// The node, kept so that termination can remove it; hrw_node_mtx is held
// while start-up makes it, and taken for good by termination.
cuse_dev *hrw_node;
cuse_dev *hrw_tmr_node;
cuse_dev *hrw_card_node;
pthread_mutex_t hrw_node_mtx = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> hrw_stopping;

void
hrw_on_sigpipe(int)
{
}

void
hrw_signal_set(sigset_t *set)
{
	sigemptyset(set);
	sigaddset(set, SIGHUP);
	sigaddset(set, SIGTERM);
	sigaddset(set, SIGINT);
}

void *
hrw_signal_thread(void *)
{
	sigset_t set;
	int sig;

	hrw_signal_set(&set);
	for (;;) {
		if (sigwait(&set, &sig) != 0)
			continue;
		if (sig == SIGHUP) {
			hrw_wake_all();
			continue;
		}
		// Start-up may be making the node: wait until it has one or has
		// given up, so that nothing it made is left behind.
		hrw_stopping = true;
		pthread_mutex_lock(&hrw_node_mtx);
		cuse_dev_destroy(hrw_card_node);
		cuse_dev_destroy(hrw_tmr_node);
		cuse_dev_destroy(hrw_node);
		_exit(HRW_EX_OK);
	}
}

void *
hrw_cuse_worker(void *)
{
	while (cuse_wait_and_process() == 0)
		;
	return nullptr;
}

void *
hrw_tmr_worker(void *node)
{
	while (cuse_dev_wait_and_process(static_cast<cuse_dev *>(node)) == 0)
		;
	return nullptr;
}

// The daemon needs every thread it starts: one that cannot start ends
// start-up with a message.
void
hrw_start_thread(void *(*body)(void *), const char *what, void *arg = nullptr)
{
	pthread_t t;

	int err = pthread_create(&t, nullptr, body, arg);
	if (err != 0)
		errx(HRW_EX_UNAVAILABLE, "cannot start the %s thread: %s", what, strerror(err));
	pthread_detach(t);
}

// Why /dev/fuse could not be opened, and what to do about it.
const char *
fuse_failure(int err)
{
	switch (err) {
	case ENOENT:
		return "/dev/fuse is missing (load the fuse module: modprobe fuse; in a container, pass the device: "
		       "--device /dev/fuse)";
	case ENODEV:
	case ENXIO:
		return "/dev/fuse has no driver (load the fuse module: modprobe fuse)";
	case EACCES:
	case EPERM:
		return "not allowed to open /dev/fuse (run harrowd as root; in a container, allow the device: "
		       "--device /dev/fuse)";
	default:
		return strerror(err);
	}
}

// Why the node could not be made, and what to do about it.
void
node_failure(int err, char *buf, size_t size)
{
	const char *other = "or name another node with -s";
	switch (err) {
	case EACCES:
	case EPERM:
		snprintf(buf, size,
		         "not allowed (run harrowd as root; for FUSE as a user, /etc/fuse.conf needs the line "
		         "user_allow_other)");
		break;
	case EBUSY:
		if (pid_t pid = cuse_dev_holder(); pid > 0)
			snprintf(buf, size, "another harrowd already serves it (pid %d); stop that one first, %s",
			         static_cast<int>(pid), other);
		else if (pid == 0)
			snprintf(buf, size, "another FUSE file system is mounted there; unmount it first, %s", other);
		else
			snprintf(buf, size, "something else is mounted there; unmount it first, %s", other);
		break;
	case ETIMEDOUT:
		snprintf(buf, size,
		         "the mount there does not answer (a stopped daemon?); end that daemon or detach "
		         "the mount (umount -l), then start again");
		break;
	case EISDIR:
		snprintf(buf, size, "a directory is in the way; remove it, %s", other);
		break;
	case EEXIST:
		snprintf(buf, size, "a file that is not empty is in the way; remove it, %s", other);
		break;
	case ENOTDIR:
		snprintf(buf, size, "a file stands where a directory above it should be; remove it, %s", other);
		break;
	default:
		snprintf(buf, size, "%s", strerror(err));
		break;
	}
}

// The short report once the node is served: where, whose and how to stop.
void
tell_ready(void)
{
	const struct passwd *pw = getpwuid(hrw_dev_uid);
	const struct group *gr = getgrgid(hrw_dev_gid);
	std::string owner = pw != nullptr ? pw->pw_name : std::to_string(hrw_dev_uid);
	std::string group = gr != nullptr ? gr->gr_name : std::to_string(hrw_dev_gid);
	hrw_log(0, "serving /dev/%s (owner %s:%s, mode %04o)", hrw_dev_name, owner.c_str(), group.c_str(),
	        hrw_dev_mode);
	hrw_device_tell();
	if (hrw_background)
		hrw_log(0, "stop it with: kill %d", static_cast<int>(getpid()));
	else
		hrw_log(0, "stop it with Ctrl-C, or: kill %d", static_cast<int>(getpid()));
}

}  // namespace

int
main(int argc, char **argv)
{
	hrw_options_result opt = hrw_parse_options(argc, argv, stdout, stderr);
	if (opt.exit)
		return opt.status;

	if (hrw_background && daemon(0, 0) != 0)
		errx(HRW_EX_UNAVAILABLE, "Could not become daemon");
	if (hrw_background)
		hrw_log_to_syslog();
	signal(SIGPIPE, hrw_on_sigpipe);

	// Blocked before any thread exists, so every thread inherits the mask.
	sigset_t set;
	hrw_signal_set(&set);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);

	hrw_lock_init();
	hrw_input_init();
	// From here on termination is the signal thread's, start-up included.
	hrw_start_thread(hrw_signal_thread, "signal");
	hrw_timer_init();
	hrw_system_client_init();
	if (!hrw_tmr_init())
		errx(HRW_EX_UNAVAILABLE, "cannot start the timer node thread");

	if (cuse_init() != 0)
		errx(HRW_EX_USAGE, "Could not connect to cuse module: %s", fuse_failure(errno));

	// The devices have their clients before the node exists.
	hrw_device_warn_missing();
	hrw_start_thread(hrw_midi_input_thread, "MIDI input");
	hrw_device_scan_pass();

	pthread_mutex_lock(&hrw_node_mtx);
	hrw_node = cuse_dev_create(&hrw_methods, nullptr, nullptr, hrw_dev_uid, hrw_dev_gid, hrw_dev_mode, "%s",
	                           hrw_dev_name);
	if (hrw_node == nullptr) {
		int err = errno;
		if (hrw_stopping) {
			// The signal thread ends the process, with status 0.
			pthread_mutex_unlock(&hrw_node_mtx);
			for (;;)
				pause();
		}
		char why[256];
		node_failure(err, why, sizeof(why));
		errx(HRW_EX_USAGE, "Could not create '/dev/%s': %s", hrw_dev_name, why);
	}
	// The timer node beside it, with the same owner and mode.  Without it
	// the sequencer still serves: a system may have a timer of its own.
	if (hrw_tmr_dev_name != nullptr) {
		hrw_tmr_node = cuse_dev_create(&hrw_tmr_methods, nullptr, nullptr, hrw_dev_uid, hrw_dev_gid,
		                               hrw_dev_mode, "%s", hrw_tmr_dev_name);
		if (hrw_tmr_node == nullptr && !hrw_stopping)
			warnx("Could not create '/dev/%s'; going on without it", hrw_tmr_dev_name);
		// Card 0's control node, which libasound asks when a timer's
		// name says CARD=0; a kernel's card there is left alone.
		if (hrw_tmr_node != nullptr)
			hrw_card_node = cuse_dev_create(&hrw_card_methods, nullptr, nullptr, hrw_dev_uid, hrw_dev_gid,
			                                hrw_dev_mode, "%s", HRW_CARD_NODE);
		if (hrw_tmr_node != nullptr && hrw_card_node == nullptr)
			hrw_log(1, "/dev/%s not made: a card 0 is there, or the path is taken", HRW_CARD_NODE);
	}
	pthread_mutex_unlock(&hrw_node_mtx);

	for (int i = 0; i < HRW_WORKERS; i++)
		hrw_start_thread(hrw_cuse_worker, "request");
	for (int i = 0; hrw_tmr_node != nullptr && i < HRW_TIMER_WORKERS; i++)
		hrw_start_thread(hrw_tmr_worker, "timer request", hrw_tmr_node);
	for (int i = 0; hrw_card_node != nullptr && i < HRW_CARD_WORKERS; i++)
		hrw_start_thread(hrw_tmr_worker, "card request", hrw_card_node);
	tell_ready();
	hrw_notify_ready();
	hrw_device_scan_loop();
}
