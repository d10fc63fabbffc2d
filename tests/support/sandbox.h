// Test support for running the real daemon and real programs in isolation.
//
// hrw_sandbox_enter() moves the calling process (once) into a private mount
// namespace with a fresh tmpfs on /dev holding null, zero, random, urandom,
// fuse and a private devpts, so nothing a test does reaches the host's /dev
// and tests can run side by side.  When the process ends the namespace and
// every mount in it go too.  Children started here get SIGKILL when the test
// process dies, so no daemon outlives a test, even a crashed one.
//
// Plain C++ with no test-framework dependency: the benchmarks use it too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// False (with a reason in *err) when the namespace cannot be made.
bool hrw_sandbox_enter(std::string *err);

// A child process with its standard output and error captured.
struct hrw_proc {
	pid_t pid = -1;
	int out_fd = -1;
	int err_fd = -1;
	std::string out;  // what has been read so far
	std::string err;
};

// Starts argv[0] (a path) with the given arguments.
bool hrw_spawn(hrw_proc *p, const std::vector<std::string> &argv);
// Reads output until `needle` appears in p->out (or p->err when from_err),
// the process ends, or the time runs out.  True when found.
bool hrw_proc_wait_for(hrw_proc *p, const std::string &needle, int timeout_ms, bool from_err = false);
// True once the process has ended (or was never started); it is left
// unreaped for hrw_proc_stop, which gives its status.
bool hrw_proc_ended(const hrw_proc *p);
// Sends `sig` (0: none), waits for the end (at most timeout_ms, then
// SIGKILL), drains the output and returns the wait status.
int hrw_proc_stop(hrw_proc *p, int sig, int timeout_ms = 5000);

// Runs a command to its end and captures everything.
struct hrw_run_result {
	int status = -1;  // wait status; WEXITSTATUS for the exit code
	std::string out;
	std::string err;
};
hrw_run_result hrw_run(const std::vector<std::string> &argv, int timeout_ms = 20000);

// The daemon under test (HRW_DAEMON) with `args`; waits until /dev/<node>
// answers opens.  False when it did not come up (p is then stopped).
bool hrw_daemon_start(hrw_proc *p, const std::vector<std::string> &args, const std::string &node = "snd/seq",
                      int timeout_ms = 5000);

// True when `path` is a mount point in this namespace.
bool hrw_is_mount_point(const std::string &path);

// A fake raw MIDI device: a raw-mode pseudo-terminal whose slave is bind
// mounted on a character-device node at `path` (e.g. /dev/umidi0.0).  The
// test holds the master side.  Plugging creates the node; unplugging closes
// the master, detaches the mount and removes the node.
struct hrw_fake_midi {
	int master = -1;
	std::string path;
};
bool hrw_fake_midi_plug(hrw_fake_midi *m, const std::string &path);
void hrw_fake_midi_unplug(hrw_fake_midi *m);
// Bytes the daemon wrote to the device, waiting at most timeout_ms for `n`.
std::vector<uint8_t> hrw_fake_midi_read(hrw_fake_midi *m, size_t n, int timeout_ms);
bool hrw_fake_midi_write(hrw_fake_midi *m, const std::vector<uint8_t> &bytes);

// Milliseconds of CLOCK_MONOTONIC.
int64_t hrw_now_ms(void);
// The names in directory `dir` but those starting with a dot (".", "..");
// false when it cannot be read.
bool hrw_dir_names(const std::string &dir, std::vector<std::string> *names);
// The state letter of thread `tid` of process `pid` from its stat line
// ('S' asleep in a system call, 'T' stopped), or '?' when it cannot be read.
char hrw_task_state(pid_t pid, pid_t tid);
// Asks `done` every step_ms until it says yes (true) or timeout_ms passed
// (false).  Tests wait for what they expect this way, never with a fixed
// sleep, and give a generous time-out.
bool hrw_wait_until(const std::function<bool()> &done, int timeout_ms = 5000, int step_ms = 10);
