// harrowd: the ALSA sequencer device served from user space.
//
// Start-up runs in a fixed order: options (each acting when met), optional
// detach, SIGPIPE ignored, the lock, the queue timer, the host connection,
// the device node, the workers, the MIDI input thread, and finally the
// device scan loop, which the main thread runs for ever.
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
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/client.h"
#include "core/exit_status.h"
#include "core/lock.h"
#include "daemon/options.h"
#include "device/device.h"
#include "device/input.h"
#include "frontend/io.h"
#include "frontend/ioctl.h"
#include "frontend/open.h"
#include "host/cuse.h"
#include "host/log.h"
#include "midi/parser.h"
#include "queue/clock.h"
#include "route/timer.h"

namespace {

constexpr int HRW_WORKERS = 32;

const cuse_methods hrw_methods = {
	hrw_open, hrw_close, hrw_read, hrw_write, hrw_ioctl, hrw_poll,
};

// The node, kept so that termination can remove it; hrw_node_mtx is held
// while start-up makes it, and taken for good by termination.
cuse_dev *hrw_node;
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
			hrw_lock();
			hrw_wake_all();
			hrw_unlock();
			continue;
		}
		// Start-up may be making the node: wait until it has one or has
		// given up, so that nothing it made is left behind.
		hrw_stopping = true;
		pthread_mutex_lock(&hrw_node_mtx);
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

// The daemon needs every thread it starts: one that cannot start ends
// start-up with a message.
void
hrw_start_thread(void *(*body)(void *), const char *what)
{
	pthread_t t;

	int err = pthread_create(&t, nullptr, body, nullptr);
	if (err != 0)
		errx(HRW_EX_UNAVAILABLE, "cannot start the %s thread: %s", what, strerror(err));
	pthread_detach(t);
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

	if (cuse_init() != 0)
		errx(HRW_EX_USAGE, "Could not connect to cuse module");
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
		if (err == ETIMEDOUT)
			errx(HRW_EX_USAGE,
			     "Could not create '/dev/%s': the mount there does not answer (a stopped daemon?)",
			     hrw_dev_name);
		errx(HRW_EX_USAGE, "Could not create '/dev/%s'", hrw_dev_name);
	}
	pthread_mutex_unlock(&hrw_node_mtx);

	for (int i = 0; i < HRW_WORKERS; i++)
		hrw_start_thread(hrw_cuse_worker, "request");
	hrw_start_thread(hrw_midi_input_thread, "MIDI input");
	hrw_device_scan_loop();
}
