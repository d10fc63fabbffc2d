// Driving hrw_testclient (tests/support/testclient.cc) from a test or a
// benchmark process.
//
// The client reads its commands from a named pipe that hrw_tc_start makes in
// a private directory under /tmp, and answers on its standard output, which
// hrw_spawn captures.  hrw_tc_cmd sends one command followed by a "mark N"
// fence and returns everything the client printed up to that fence, so each
// reply is exactly the output of its own command.  The hrw_tc owns the pipe,
// the directory and the child; hrw_tc_stop releases all three.
//
// Needs HRW_TESTCLIENT (the client's path) and a running daemon.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

struct hrw_tc {
	hrw_proc proc;
	int cmd_fd = -1;  // write side of the command pipe
	std::string dir;  // private directory holding the pipe
	int id = -1;      // the client number it reported
	int marks = 0;
	size_t seen = 0;  // bytes of proc.out already handed out
};

// What the client printed since the last reply, up to `needle`; *end is
// just past the needle, or npos when it has not appeared.
inline std::string
hrw_tc_take(hrw_tc *tc, const std::string &needle, size_t *end)
{
	size_t at = tc->proc.out.find(needle, tc->seen);
	if (at == std::string::npos) {
		*end = std::string::npos;
		return tc->proc.out.substr(tc->seen);
	}
	*end = at + needle.size();
	return tc->proc.out.substr(tc->seen, at - tc->seen);
}

// Starts a client named `name` ("" keeps the daemon's "Client-N").
inline bool
hrw_tc_start(hrw_tc *tc, const std::string &name, std::string *err, int timeout_ms = 5000)
{
	signal(SIGPIPE, SIG_IGN);  // a dead client must fail a write, not the test
	char tmpl[] = "/tmp/hrw-tc-XXXXXX";
	if (mkdtemp(tmpl) == nullptr) {
		*err = std::string("mkdtemp: ") + strerror(errno);
		return false;
	}
	tc->dir = tmpl;
	std::string fifo = tc->dir + "/cmd";
	if (mkfifo(fifo.c_str(), 0600) != 0) {
		*err = std::string("mkfifo: ") + strerror(errno);
		rmdir(tc->dir.c_str());
		return false;
	}
	std::vector<std::string> argv = {HRW_TESTCLIENT, "-i", fifo};
	if (!name.empty())
		argv.push_back(name);
	if (!hrw_spawn(&tc->proc, argv)) {
		*err = "cannot start " HRW_TESTCLIENT;
		unlink(fifo.c_str());
		rmdir(tc->dir.c_str());
		return false;
	}
	// The write side opens without blocking only once the client holds the
	// read side, so a client that died early cannot hang the test here.
	int64_t deadline = hrw_now_ms() + timeout_ms;
	while ((tc->cmd_fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
	       hrw_now_ms() < deadline)
		usleep(5000);
	if (tc->cmd_fd >= 0)
		fcntl(tc->cmd_fd, F_SETFL, 0);
	size_t end;
	if (tc->cmd_fd < 0 || !hrw_proc_wait_for(&tc->proc, "ok ready ", (int)(deadline - hrw_now_ms())) ||
	    !hrw_proc_wait_for(&tc->proc, "\n", 1000)) {
		*err = "test client did not come up: " + tc->proc.out + tc->proc.err;
		return false;
	}
	std::string head = hrw_tc_take(tc, "\n", &end);
	tc->seen = end;
	tc->id = atoi(head.c_str() + head.find("ok ready ") + 9);
	return true;
}

// Sends one command line; returns its reply lines (empty string on a
// timeout, with "timeout" appended so a test's expectation shows it).
inline std::string
hrw_tc_cmd(hrw_tc *tc, const std::string &line, int timeout_ms = 5000)
{
	std::string mark = "ok mark " + std::to_string(++tc->marks) + "\n";
	std::string text = line + "\nmark " + std::to_string(tc->marks) + "\n";
	if (tc->cmd_fd < 0 || write(tc->cmd_fd, text.data(), text.size()) != (ssize_t)text.size())
		return "write failed";
	size_t end;
	hrw_proc_wait_for(&tc->proc, mark, timeout_ms);
	std::string reply = hrw_tc_take(tc, mark, &end);
	if (end == std::string::npos)
		return reply + "timeout";
	tc->seen = end;
	return reply;
}

// Lines of `text` that begin with `prefix`.
inline std::vector<std::string>
hrw_tc_lines(const std::string &text, const std::string &prefix)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		if (l.compare(0, prefix.size(), prefix) == 0)
			out.push_back(l);
	return out;
}

// Ends the client (quit, then end of input, then SIGKILL after 3 seconds)
// and removes its pipe.  Safe to call twice.
inline void
hrw_tc_stop(hrw_tc *tc)
{
	if (tc->cmd_fd >= 0) {
		static const char quit[] = "quit\n";
		(void)!write(tc->cmd_fd, quit, sizeof quit - 1);
		close(tc->cmd_fd);
		tc->cmd_fd = -1;
	}
	if (tc->proc.pid > 0) {
		hrw_proc_stop(&tc->proc, 0, 3000);
		tc->proc.pid = -1;
	}
	if (!tc->dir.empty()) {
		unlink((tc->dir + "/cmd").c_str());
		rmdir(tc->dir.c_str());
		tc->dir.clear();
	}
}
