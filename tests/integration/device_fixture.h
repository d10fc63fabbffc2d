// Fixture of the device and queue integration tests: a sandbox with the real
// daemon, fake MIDI devices, ALSA programs as children, and a raw sequencer
// client that speaks to the node with plain read, write and ioctl (the
// published <sound/asequencer.h> layout), so a test can build exactly the
// events and requests it means without a library in between.
//
// Everything a test starts is registered here and undone in TearDown in
// reverse order: children stopped, raw clients closed, fake devices
// unplugged (and their bind mounts checked gone); HrwNodeTest then checks
// that the daemon survived and stops it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sound/asequencer.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/node_fixture.h"
#include "tests/support/sandbox.h"

// A user client of the node driven directly from the test process.
struct hrw_raw_client {
	int fd = -1;
	int number = -1;
};

namespace hrw_fixture_detail {

inline snd_seq_event
blank_event(int type, int port)
{
	snd_seq_event ev;
	memset(&ev, 0, sizeof ev);
	ev.type = (unsigned char)type;
	ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
	ev.source.port = (unsigned char)port;
	ev.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	return ev;
}

// A note-type event (note-on, note-off, key pressure, note) from `port`.
inline snd_seq_event
note_event(int type, int port, int ch, int key, int vel)
{
	snd_seq_event ev = blank_event(type, port);
	ev.data.note.channel = (unsigned char)ch;
	ev.data.note.note = (unsigned char)key;
	ev.data.note.velocity = (unsigned char)vel;
	return ev;
}

// A control-type event (controller, program change, pitch bend, ...).
inline snd_seq_event
ctrl_event(int type, int port, int ch, unsigned param, int value)
{
	snd_seq_event ev = blank_event(type, port);
	ev.data.control.channel = (unsigned char)ch;
	ev.data.control.param = param;
	ev.data.control.value = value;
	return ev;
}

// Whitespace runs collapsed to one blank, ends trimmed.
inline std::string
squeeze(const std::string &s)
{
	std::istringstream in(s);
	std::string word, out;
	while (in >> word)
		out += (out.empty() ? "" : " ") + word;
	return out;
}

// A MIDI message the fake device received, with its arrival time.
struct arrival {
	std::vector<uint8_t> bytes;
	int64_t ms;
};

// Three-byte channel messages from the device, each stamped when it came,
// until `count` arrived or nothing came for `quiet_ms`.  A real-time byte
// would spoil the message it lands in: a player's queue START and STOP,
// addressed to the system timer, must not reach it.
inline std::vector<arrival>
collect(hrw_fake_midi *m, size_t count, int quiet_ms)
{
	std::vector<arrival> got;
	std::vector<uint8_t> msg;
	while (got.size() < count) {
		std::vector<uint8_t> b = hrw_fake_midi_read(m, 1, msg.empty() ? quiet_ms : 1000);
		if (b.empty())
			break;
		if (b[0] & 0x80)
			msg.clear();
		msg.push_back(b[0]);
		if (msg.size() == 3) {
			got.push_back({msg, hrw_now_ms()});
			msg.clear();
		}
	}
	return got;
}

}  // namespace hrw_fixture_detail

class HrwDeviceTest : public HrwNodeTest {
protected:
	void
	TearDown() override
	{
		stop_procs();
		while (!raw.empty())
			close_raw(raw.back());
		for (auto &m : devices) {
			std::string path = m->path;
			if (m->master >= 0)
				hrw_fake_midi_unplug(m.get());
			EXPECT_FALSE(hrw_is_mount_point(path)) << path << " left mounted";
		}
		devices.clear();
		HrwNodeTest::TearDown();
		if (!scratch.empty())
			hrw_run({"/bin/rm", "-rf", scratch});
	}

	// A directory of the test's own under /tmp (the host's), made on first
	// use and removed with everything in it at tear-down.
	const std::string &
	scratch_dir()
	{
		if (scratch.empty()) {
			char tmpl[] = "/tmp/hrw-test-XXXXXX";
			if (mkdtemp(tmpl) != nullptr)
				scratch = tmpl;
			EXPECT_FALSE(scratch.empty()) << "mkdtemp: " << strerror(errno);
		}
		return scratch;
	}

	// Stops the children, the last started first.
	void
	stop_procs()
	{
		for (auto it = procs.rbegin(); it != procs.rend(); ++it)
			if ((*it)->pid > 0)
				hrw_proc_stop(it->get(), SIGTERM);
		procs.clear();
	}

	hrw_fake_midi *
	plug(const std::string &path)
	{
		auto m = std::make_unique<hrw_fake_midi>();
		if (!hrw_fake_midi_plug(m.get(), path)) {
			ADD_FAILURE() << "cannot plug " << path;
			return nullptr;
		}
		devices.push_back(std::move(m));
		return devices.back().get();
	}

	// Plugs `path`, starts the daemon with `args` and waits for the device's
	// client, named after the path without /dev/; null when any step failed.
	hrw_fake_midi *
	device_and_daemon(const std::string &path, const std::vector<std::string> &args, int *dev)
	{
		hrw_fake_midi *m = plug(path);
		if (m == nullptr || !start_daemon(args))
			return nullptr;
		*dev = wait_client(path.substr(5));
		EXPECT_GT(*dev, 0) << path << " got no client";
		return *dev > 0 ? m : nullptr;
	}

	hrw_proc *
	spawn(const std::vector<std::string> &argv)
	{
		auto p = std::make_unique<hrw_proc>();
		if (!hrw_spawn(p.get(), argv)) {
			ADD_FAILURE() << "cannot start " << argv[0];
			return nullptr;
		}
		procs.push_back(std::move(p));
		return procs.back().get();
	}

	// ---- the raw client ----------------------------------------------

	hrw_raw_client *
	open_raw()
	{
		auto *c = new hrw_raw_client;
		c->fd = open(kNode, O_RDWR | O_NONBLOCK);
		if (c->fd < 0 || ioctl(c->fd, SNDRV_SEQ_IOCTL_CLIENT_ID, &c->number) < 0) {
			ADD_FAILURE() << "cannot open a raw client: " << strerror(errno);
			close_raw(c);
			return nullptr;
		}
		raw.push_back(c);
		return c;
	}

	void
	close_raw(hrw_raw_client *c)
	{
		if (c->fd >= 0)
			close(c->fd);
		for (auto it = raw.begin(); it != raw.end(); ++it)
			if (*it == c) {
				raw.erase(it);
				break;
			}
		delete c;
	}

	// Closes `c` and waits until the daemon has let the client go: the node's
	// release comes after close() returns.  `via` looks at the client list.
	bool
	close_raw_and_wait(hrw_raw_client *c, hrw_raw_client *via, int timeout_ms = 5000)
	{
		int number = c->number;
		close_raw(c);
		return hrw_wait_until(
			[&] {
				std::vector<snd_seq_client_info> all = clients(via);
				return std::none_of(all.begin(), all.end(), [number](const snd_seq_client_info &ci) {
					return ci.client == number;
				});
			},
			timeout_ms);
	}

	// A port with `caps`; its number, or -1.
	static int
	raw_port(hrw_raw_client *c, const char *name, unsigned caps)
	{
		snd_seq_port_info pi;
		memset(&pi, 0, sizeof pi);
		pi.addr.client = (unsigned char)c->number;
		strncpy(pi.name, name, sizeof pi.name - 1);
		pi.capability = caps;
		pi.type = SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC | SNDRV_SEQ_PORT_TYPE_APPLICATION;
		pi.midi_channels = 16;
		if (ioctl(c->fd, SNDRV_SEQ_IOCTL_CREATE_PORT, &pi) < 0)
			return -1;
		return pi.addr.port;
	}

	static bool
	raw_subscribe(hrw_raw_client *c, snd_seq_addr sender, snd_seq_addr dest)
	{
		snd_seq_port_subscribe s;
		memset(&s, 0, sizeof s);
		s.sender = sender;
		s.dest = dest;
		return ioctl(c->fd, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &s) == 0;
	}

	// Writes one fixed-length event, or an event followed by `data`.
	static bool
	raw_send(hrw_raw_client *c, const snd_seq_event &ev, const std::vector<uint8_t> &data = {})
	{
		// One call, so the event and its data arrive as one write.
		struct iovec iov[2] = {{const_cast<snd_seq_event *>(&ev), sizeof ev},
		                       {const_cast<uint8_t *>(data.data()), data.size()}};
		return writev(c->fd, iov, data.empty() ? 1 : 2) == ssize_t(sizeof ev + data.size());
	}

	// Reads until `want` events came or `timeout_ms` passed.  A variable-
	// length event arrives with its data after it, padded to whole records;
	// its first 8 bytes are kept in the event's pointer slot, and all of it
	// in *data (one entry for every event, empty for a fixed-length one).
	static std::vector<snd_seq_event>
	raw_read(hrw_raw_client *c, size_t want, int timeout_ms, std::vector<std::vector<uint8_t>> *data = nullptr)
	{
		std::vector<snd_seq_event> got;
		int64_t deadline = hrw_now_ms() + timeout_ms;
		std::vector<uint8_t> buf(64 * 1024);
		while (got.size() < want) {
			int64_t left = deadline - hrw_now_ms();
			if (left <= 0)
				break;
			pollfd pfd = {c->fd, POLLIN, 0};
			if (poll(&pfd, 1, int(left < 100 ? left : 100)) <= 0)
				continue;
			ssize_t n = read(c->fd, buf.data(), buf.size());
			for (ssize_t at = 0; n > 0 && at + 28 <= n;) {
				snd_seq_event ev;
				memcpy(&ev, buf.data() + at, sizeof ev);
				at += 28;
				std::vector<uint8_t> ext;
				if ((ev.flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE) {
					size_t len = std::min<size_t>(ev.data.ext.len & 0x3FFFFFFFu, size_t(n - at));
					ext.assign(buf.data() + at, buf.data() + at + len);
					memset(&ev.data.ext.ptr, 0, sizeof ev.data.ext.ptr);
					memcpy(&ev.data.ext.ptr, ext.data(),
					       std::min(ext.size(), sizeof ev.data.ext.ptr));
					at += (len + 27) / 28 * 28;
				}
				got.push_back(ev);
				if (data != nullptr)
					data->push_back(ext);
			}
		}
		return got;
	}

	// The number of the client named `name`, waiting up to `timeout_ms` for
	// it to appear; -1 when it did not.
	int
	wait_client(const std::string &name, int timeout_ms = 5000, hrw_raw_client *via = nullptr)
	{
		int n = -1;
		hrw_wait_until([&] { return (n = find_client(name, via)) >= 0; }, timeout_ms, 50);
		return n;
	}

	// Waits until no client named `name` exists; true when it went.
	bool
	wait_client_gone(const std::string &name, int timeout_ms = 5000)
	{
		return hrw_wait_until([&] { return find_client(name) < 0; }, timeout_ms, 50);
	}

	// Looks the client up through `via`, or a short-lived raw open of the
	// node when none is given.
	int
	find_client(const std::string &name, hrw_raw_client *via = nullptr)
	{
		std::vector<snd_seq_client_info> all = clients(via);
		for (const snd_seq_client_info &ci : all)
			if (name == ci.name)
				return ci.client;
		return -1;
	}

	std::vector<snd_seq_client_info>
	clients(hrw_raw_client *via = nullptr)
	{
		std::vector<snd_seq_client_info> all;
		int fd = via != nullptr ? via->fd : open(kNode, O_RDWR | O_NONBLOCK);
		if (fd < 0)
			return all;
		snd_seq_client_info ci;
		memset(&ci, 0, sizeof ci);
		ci.client = -1;
		while (ioctl(fd, SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT, &ci) == 0)
			all.push_back(ci);
		if (via == nullptr)
			close(fd);
		return all;
	}

	// Port info of client:port through `c`; false when there is no such port.
	static bool
	port_info(hrw_raw_client *c, int client, int port, snd_seq_port_info *pi)
	{
		memset(pi, 0, sizeof *pi);
		pi->addr.client = (unsigned char)client;
		pi->addr.port = (unsigned char)port;
		return ioctl(c->fd, SNDRV_SEQ_IOCTL_GET_PORT_INFO, pi) == 0;
	}

	// Waits until port 0 of `dev` has `n` subscribers reading from it.
	static bool
	wait_readers(hrw_raw_client *c, int dev, int n, int timeout_ms = 5000)
	{
		snd_seq_port_info pi;
		return hrw_wait_until([&] { return port_info(c, dev, 0, &pi) && pi.read_use >= n; }, timeout_ms, 20);
	}

	// The event lines aseqdump printed so far, as "SRC KIND DETAILS" with
	// whitespace squeezed ("1:0 Note on 0, note 60, velocity 100").
	static std::vector<std::string>
	dump_lines(hrw_proc *p)
	{
		static const std::regex line_re(R"(^\s*(\d+:\d+)\s+(.*\S)\s*$)");
		std::vector<std::string> lines;
		std::istringstream in(p->out);
		std::string line;
		std::smatch m;
		while (std::getline(in, line))
			if (std::regex_match(line, m, line_re))
				lines.push_back(m[1].str() + " " + hrw_fixture_detail::squeeze(m[2].str()));
		return lines;
	}

	// Waits until aseqdump has printed `n` event lines.
	static std::vector<std::string>
	wait_dump_lines(hrw_proc *p, size_t n, int timeout_ms = 5000)
	{
		int64_t deadline = hrw_now_ms() + timeout_ms;
		std::vector<std::string> lines = dump_lines(p);
		while (lines.size() < n && hrw_now_ms() < deadline) {
			hrw_proc_wait_for(p, "\n\x01", 100);  // reads what arrived meanwhile
			lines = dump_lines(p);
		}
		return lines;
	}

	// arecordmidi recording port `dev`:0 into `file`, once it has subscribed
	// (as `watch` sees it); null when it did not.
	hrw_proc *
	start_arecordmidi(int dev, const std::string &file, hrw_raw_client *watch)
	{
		hrw_proc *rec = spawn({"/usr/bin/arecordmidi", "-p", std::to_string(dev) + ":0", file});
		if (rec != nullptr && !wait_readers(watch, dev, 1)) {
			ADD_FAILURE() << "arecordmidi did not subscribe: " << rec->err;
			return nullptr;
		}
		return rec;
	}

	// aseqdump with line-buffered output listening to `port` ("" for none),
	// once it says it waits.
	hrw_proc *
	start_aseqdump(const std::string &port)
	{
		std::vector<std::string> argv = {"/usr/bin/stdbuf", "-oL", "/usr/bin/aseqdump"};
		if (!port.empty()) {
			argv.push_back("-p");
			argv.push_back(port);
		}
		hrw_proc *p = spawn(argv);
		if (p != nullptr && !hrw_proc_wait_for(p, "Waiting for data", 5000)) {
			ADD_FAILURE() << "aseqdump did not start: " << p->out << p->err;
			return nullptr;
		}
		return p;
	}

	std::vector<std::unique_ptr<hrw_proc>> procs;
	std::vector<std::unique_ptr<hrw_fake_midi>> devices;
	std::vector<hrw_raw_client *> raw;
	std::string scratch;
};
