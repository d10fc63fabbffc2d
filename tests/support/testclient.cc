// hrw_testclient: a small libasound client that the integration tests drive
// as a child process, one command per line on standard input.  Every reply
// is one line on standard output, flushed at once; every command ends with a
// line that begins "ok " (success) or "err " (failure, with the errno-style
// code and its text), so a test waits for that line before it goes on.
//
// Start-up:  hrw_testclient [-i FIFO] [NAME]
//   reads its commands from FIFO (a named pipe the test writes) instead of
//   standard input when -i is given; opens the sequencer "default" for input
//   and output (blocking), names the client NAME when given, and prints
//   "ok ready C" with its client number (or "err open CODE TEXT" and exits
//   with status 1).
//
// Commands (addresses are C:P; the "current port" is the last one created,
// or 0 when none was):
//   id                       ok id C
//   pversion                 ok pversion 0xVVVVV   (asked of the node)
//   name NAME                ok name               (set the client name)
//   broadcast                ok broadcast          (take broadcasts: the filter's
//                                                  SND_SEQ_FILTER_BROADCAST)
//   port NAME CAPS           ok port C:P           create a MIDI port; CAPS is
//                            a number or a comma list of r w sr sw ne d
//                            (read, write, subs-read, subs-write, no-export,
//                            duplex), "all" (r,w,sr,sw) or "none"
//   use P                    ok use P              make P the current port
//   delete-port P            ok delete-port P
//   connect-to C:P           current port -> C:P   ok connect-to
//   connect-from C:P         C:P -> current port   ok connect-from
//   disconnect-to C:P / disconnect-from C:P
//   subscribe S:P D:P        third-party connection   ok subscribe
//   unsubscribe S:P D:P
//   dest C:P | dest subs     ok dest               where the events below go
//                            (at start: the subscribers; 255 broadcasts)
//   noteon CH NOTE VEL / noteoff CH NOTE VEL / cc CH PARAM VALUE /
//   pgm CH VALUE / echo / sysex HEX... / sysex-long N
//                            send from the current port to that destination
//                            (sysex-long: F0, N - 2 bytes i % 127, F7)
//                            (an echo comes back to the sender), directly,
//                            and drain: ok sent
//   read N TIMEOUT_MS        read up to N events, waiting at most TIMEOUT_MS
//                            in all; one line per event, then ok read COUNT
//   clients                  walk every client and port:
//                              client C 'NAME' type=user|kernel ports=N
//                              port C:P 'NAME' caps=0xX read_use=N write_use=N
//                            then ok clients
//   lost                     ok lost N             (this client's event_lost)
//   buffers N                ok buffers N          libasound's input and output
//                                                  buffers of N bytes
//   mark TEXT                ok mark TEXT          (a fence: all earlier
//                                                  replies came before it)
//   quit                     ok quit, then exit 0 (also on end of input)
//
// Event lines:  ev KIND src C:P dest C:P [DETAILS]
//   noteon/noteoff  ch N note N vel N       cc  ch N param N value N
//   pgm             ch N value N            echo (no details)
//   sysex           len N data HEX (more than 64 bytes: len N fnv X, the
//                   32-bit FNV-1a hash of the data in hex)
//   client_start, client_exit, client_change,
//   port_start, port_exit, port_change        addr C:P
//   port_subscribed, port_unsubscribed        sender C:P dest C:P
//   any other type  type N
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// SNDRV_SEQ_IOCTL_PVERSION in the Linux encoding (read, 4 bytes).
constexpr unsigned long HRW_TC_PVERSION = 0x80045300UL;

snd_seq_t *seq;
int self_id = -1;
int cur_port = 0;

void
say(const std::string &line)
{
	fputs(line.c_str(), stdout);
	fputc('\n', stdout);
	fflush(stdout);
}

void
fail(const std::string &cmd, int code)
{
	int e = code < 0 ? -code : code;
	say("err " + cmd + " " + std::to_string(e) + " " + snd_strerror(-e));
}

std::string
addr_str(int c, int p)
{
	return std::to_string(c) + ":" + std::to_string(p);
}

bool
parse_addr(const std::string &s, int *c, int *p)
{
	return sscanf(s.c_str(), "%d:%d", c, p) == 2;
}

bool
parse_caps(const std::string &s, unsigned *caps)
{
	char *end;
	unsigned long v = strtoul(s.c_str(), &end, 0);
	if (!s.empty() && *end == '\0') {
		*caps = (unsigned)v;
		return true;
	}
	*caps = 0;
	std::stringstream in(s);
	std::string tok;
	while (std::getline(in, tok, ',')) {
		if (tok == "r")
			*caps |= SND_SEQ_PORT_CAP_READ;
		else if (tok == "w")
			*caps |= SND_SEQ_PORT_CAP_WRITE;
		else if (tok == "sr")
			*caps |= SND_SEQ_PORT_CAP_SUBS_READ;
		else if (tok == "sw")
			*caps |= SND_SEQ_PORT_CAP_SUBS_WRITE;
		else if (tok == "ne")
			*caps |= SND_SEQ_PORT_CAP_NO_EXPORT;
		else if (tok == "d")
			*caps |= SND_SEQ_PORT_CAP_DUPLEX;
		else if (tok == "all")
			*caps |= SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_READ |
			         SND_SEQ_PORT_CAP_SUBS_WRITE;
		else if (tok != "none")
			return false;
	}
	return true;
}

std::string
hex(const unsigned char *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

std::string
event_line(const snd_seq_event_t *ev)
{
	std::string s = "ev ";
	std::string where = " src " + addr_str(ev->source.client, ev->source.port) + " dest " +
	                    addr_str(ev->dest.client, ev->dest.port);
	const snd_seq_ev_note_t &n = ev->data.note;
	const snd_seq_ev_ctrl_t &c = ev->data.control;
	switch (ev->type) {
	case SND_SEQ_EVENT_NOTEON:
	case SND_SEQ_EVENT_NOTEOFF:
		return s + (ev->type == SND_SEQ_EVENT_NOTEON ? "noteon" : "noteoff") + where + " ch " +
		       std::to_string(n.channel) + " note " + std::to_string(n.note) + " vel " +
		       std::to_string(n.velocity);
	case SND_SEQ_EVENT_CONTROLLER:
		return s + "cc" + where + " ch " + std::to_string(c.channel) + " param " + std::to_string(c.param) +
		       " value " + std::to_string(c.value);
	case SND_SEQ_EVENT_PGMCHANGE:
		return s + "pgm" + where + " ch " + std::to_string(c.channel) + " value " + std::to_string(c.value);
	case SND_SEQ_EVENT_ECHO:
		return s + "echo" + where;
	case SND_SEQ_EVENT_SYSEX: {
		const unsigned char *d = (const unsigned char *)ev->data.ext.ptr;
		const unsigned len = ev->data.ext.len;
		if (len <= 64)
			return s + "sysex" + where + " len " + std::to_string(len) + " data " + hex(d, len);
		uint32_t h = 2166136261u;
		for (unsigned i = 0; i < len; i++)
			h = (h ^ d[i]) * 16777619u;
		char fnv[16];
		snprintf(fnv, sizeof fnv, "%08x", h);
		return s + "sysex" + where + " len " + std::to_string(len) + " fnv " + fnv;
	}
	case SND_SEQ_EVENT_CLIENT_START:
	case SND_SEQ_EVENT_CLIENT_EXIT:
	case SND_SEQ_EVENT_CLIENT_CHANGE:
	case SND_SEQ_EVENT_PORT_START:
	case SND_SEQ_EVENT_PORT_EXIT:
	case SND_SEQ_EVENT_PORT_CHANGE: {
		static const char *const kinds[] = {"client_start", "client_exit", "client_change",
		                                    "port_start",   "port_exit",   "port_change"};
		return s + kinds[ev->type - SND_SEQ_EVENT_CLIENT_START] + where + " addr " +
		       addr_str(ev->data.addr.client, ev->data.addr.port);
	}
	case SND_SEQ_EVENT_PORT_SUBSCRIBED:
	case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
		return s + (ev->type == SND_SEQ_EVENT_PORT_SUBSCRIBED ? "port_subscribed" : "port_unsubscribed") +
		       where + " sender " + addr_str(ev->data.connect.sender.client, ev->data.connect.sender.port) +
		       " dest " + addr_str(ev->data.connect.dest.client, ev->data.connect.dest.port);
	default:
		return s + "type" + where + " type " + std::to_string(ev->type);
	}
}

long
now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Waits for the node to turn readable, then takes every event libasound has
// buffered, until n were printed or the time is up.
void
cmd_read(int n, int timeout_ms)
{
	int got = 0;
	long deadline = now_ms() + timeout_ms;
	int nfds = snd_seq_poll_descriptors_count(seq, POLLIN);
	std::vector<struct pollfd> fds(nfds > 0 ? nfds : 1);
	snd_seq_poll_descriptors(seq, fds.data(), nfds, POLLIN);
	while (got < n) {
		if (snd_seq_event_input_pending(seq, 0) == 0) {
			long left = deadline - now_ms();
			if (left <= 0)
				break;
			int r = poll(fds.data(), nfds, (int)left);
			if (r < 0 && errno == EINTR)
				continue;
			if (r <= 0)
				break;
		}
		snd_seq_event_t *ev = nullptr;
		int r = snd_seq_event_input(seq, &ev);
		if (r == -EAGAIN || r == -EINTR)
			continue;
		if (r == -ENOSPC) {
			say("lost-overrun");
			continue;
		}
		if (r < 0) {
			fail("read", r);
			return;
		}
		if (ev == nullptr)
			continue;
		say(event_line(ev));
		got++;
	}
	say("ok read " + std::to_string(got));
}

void
cmd_clients(void)
{
	snd_seq_client_info_t *ci;
	snd_seq_port_info_t *pi;
	snd_seq_client_info_alloca(&ci);
	snd_seq_port_info_alloca(&pi);
	snd_seq_client_info_set_client(ci, -1);
	while (snd_seq_query_next_client(seq, ci) >= 0) {
		int c = snd_seq_client_info_get_client(ci);
		say("client " + std::to_string(c) + " '" + snd_seq_client_info_get_name(ci) +
		    "' type=" + (snd_seq_client_info_get_type(ci) == SND_SEQ_USER_CLIENT ? "user" : "kernel") +
		    " ports=" + std::to_string(snd_seq_client_info_get_num_ports(ci)));
		snd_seq_port_info_set_client(pi, c);
		snd_seq_port_info_set_port(pi, -1);
		while (snd_seq_query_next_port(seq, pi) >= 0) {
			char caps[16];
			snprintf(caps, sizeof caps, "0x%x", snd_seq_port_info_get_capability(pi));
			say("port " + addr_str(c, snd_seq_port_info_get_port(pi)) + " '" +
			    snd_seq_port_info_get_name(pi) + "' caps=" + caps +
			    " read_use=" + std::to_string(snd_seq_port_info_get_read_use(pi)) +
			    " write_use=" + std::to_string(snd_seq_port_info_get_write_use(pi)));
		}
	}
	say("ok clients");
}

// Where sent events go: the subscribers (dest_client < 0) or an address.
int dest_client = -1;
int dest_port = 0;

// Sends one event from the current port, at once.
void
send(const std::string &cmd, snd_seq_event_t *ev)
{
	snd_seq_ev_set_source(ev, cur_port);
	if (dest_client < 0)
		snd_seq_ev_set_subs(ev);
	else
		snd_seq_ev_set_dest(ev, dest_client, dest_port);
	snd_seq_ev_set_direct(ev);
	int r = snd_seq_event_output(seq, ev);
	if (r >= 0)
		r = snd_seq_drain_output(seq);
	if (r < 0)
		fail(cmd, r);
	else
		say("ok sent");
}

bool
parse_hex(const std::vector<std::string> &args, std::vector<unsigned char> *out)
{
	for (size_t i = 1; i < args.size(); i++) {
		const std::string &a = args[i];
		if (a.size() % 2 != 0)
			return false;
		for (size_t j = 0; j < a.size(); j += 2) {
			char *end;
			std::string byte = a.substr(j, 2);
			unsigned long v = strtoul(byte.c_str(), &end, 16);
			if (*end != '\0')
				return false;
			out->push_back((unsigned char)v);
		}
	}
	return true;
}

int
subscription(bool add, const std::string &sender, const std::string &dest)
{
	int sc, sp, dc, dp;
	if (!parse_addr(sender, &sc, &sp) || !parse_addr(dest, &dc, &dp))
		return -EINVAL;
	snd_seq_port_subscribe_t *sub;
	snd_seq_port_subscribe_alloca(&sub);
	snd_seq_addr_t s = {(unsigned char)sc, (unsigned char)sp};
	snd_seq_addr_t d = {(unsigned char)dc, (unsigned char)dp};
	snd_seq_port_subscribe_set_sender(sub, &s);
	snd_seq_port_subscribe_set_dest(sub, &d);
	return add ? snd_seq_subscribe_port(seq, sub) : snd_seq_unsubscribe_port(seq, sub);
}

// The words of one command line; a handler answers it with one line.
using words = std::vector<std::string>;

int
num(const words &a, size_t i)
{
	return i < a.size() ? atoi(a[i].c_str()) : 0;
}

// Ends a command that only changes something: its "ok" line or its error.
void
answer(const std::string &cmd, int r, const std::string &ok)
{
	r < 0 ? fail(cmd, r) : say(ok);
}

snd_seq_event_t
cleared_event(void)
{
	snd_seq_event_t ev;
	snd_seq_ev_clear(&ev);
	return ev;
}

void
do_id(const words &, const std::string &)
{
	say("ok id " + std::to_string(snd_seq_client_id(seq)));
}

void
do_pversion(const words &a, const std::string &)
{
	// Asked of the node itself: libasound only checks it at open.
	struct pollfd pfd;
	int ver = 0;
	if (snd_seq_poll_descriptors(seq, &pfd, 1, POLLIN) != 1 || ioctl(pfd.fd, HRW_TC_PVERSION, &ver) < 0) {
		fail(a[0], -errno);
		return;
	}
	char buf[32];
	snprintf(buf, sizeof buf, "0x%x", ver);
	say(std::string("ok pversion ") + buf);
}

void
do_mark(const words &, const std::string &line)
{
	say(line.substr(0, line.find_last_not_of("\r\n") + 1).replace(0, 4, "ok mark"));
}

void
do_name(const words &a, const std::string &)
{
	answer(a[0], snd_seq_set_client_name(seq, a[1].c_str()), "ok name");
}

void
do_broadcast(const words &a, const std::string &)
{
	snd_seq_client_info_t *info;
	snd_seq_client_info_alloca(&info);
	int r = snd_seq_get_client_info(seq, info);
	if (r >= 0) {
		snd_seq_client_info_set_broadcast_filter(info, 1);
		r = snd_seq_set_client_info(seq, info);
	}
	answer(a[0], r, "ok broadcast");
}

void
do_port(const words &a, const std::string &)
{
	unsigned caps;
	if (!parse_caps(a[2], &caps)) {
		fail(a[0], -EINVAL);
		return;
	}
	int r = snd_seq_create_simple_port(seq, a[1].c_str(), caps,
	                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
	if (r < 0) {
		fail(a[0], r);
	} else {
		cur_port = r;
		say("ok port " + addr_str(self_id, r));
	}
}

void
do_use(const words &a, const std::string &)
{
	cur_port = num(a, 1);
	say("ok use " + std::to_string(cur_port));
}

void
do_delete_port(const words &a, const std::string &)
{
	answer(a[0], snd_seq_delete_simple_port(seq, num(a, 1)), "ok delete-port " + a[1]);
}

template <int (*connect)(snd_seq_t *, int, int, int)>
void
do_connect(const words &a, const std::string &)
{
	int c, p;
	if (!parse_addr(a[1], &c, &p)) {
		fail(a[0], -EINVAL);
		return;
	}
	answer(a[0], connect(seq, cur_port, c, p), "ok " + a[0]);
}

void
do_subscription(const words &a, const std::string &)
{
	answer(a[0], subscription(a[0] == "subscribe", a[1], a[2]), "ok " + a[0]);
}

void
do_dest(const words &a, const std::string &)
{
	int c, p;
	if (a[1] == "subs") {
		dest_client = -1;
	} else if (parse_addr(a[1], &c, &p)) {
		dest_client = c;
		dest_port = p;
	} else {
		fail(a[0], -EINVAL);
		return;
	}
	say("ok dest");
}

void
do_note(const words &a, const std::string &)
{
	snd_seq_event_t ev = cleared_event();
	if (a[0] == "noteon")
		snd_seq_ev_set_noteon(&ev, num(a, 1), num(a, 2), num(a, 3));
	else
		snd_seq_ev_set_noteoff(&ev, num(a, 1), num(a, 2), num(a, 3));
	send(a[0], &ev);
}

void
do_cc(const words &a, const std::string &)
{
	snd_seq_event_t ev = cleared_event();
	snd_seq_ev_set_controller(&ev, num(a, 1), num(a, 2), num(a, 3));
	send(a[0], &ev);
}

void
do_pgm(const words &a, const std::string &)
{
	snd_seq_event_t ev = cleared_event();
	snd_seq_ev_set_pgmchange(&ev, num(a, 1), num(a, 2));
	send(a[0], &ev);
}

void
do_echo(const words &a, const std::string &)
{
	snd_seq_event_t ev = cleared_event();
	ev.type = SND_SEQ_EVENT_ECHO;
	send(a[0], &ev);
}

void
do_sysex(const words &a, const std::string &)
{
	std::vector<unsigned char> bytes;
	if (!parse_hex(a, &bytes)) {
		fail(a[0], -EINVAL);
		return;
	}
	snd_seq_event_t ev = cleared_event();
	snd_seq_ev_set_sysex(&ev, bytes.size(), bytes.data());
	send(a[0], &ev);
}

void
do_sysex_long(const words &a, const std::string &)
{
	if (num(a, 1) < 2) {
		fail(a[0], -EINVAL);
		return;
	}
	std::vector<unsigned char> bytes(num(a, 1));
	for (size_t i = 0; i < bytes.size(); i++)
		bytes[i] = i == 0 ? 0xf0 : i + 1 == bytes.size() ? 0xf7 : i % 127;
	snd_seq_event_t ev = cleared_event();
	snd_seq_ev_set_sysex(&ev, bytes.size(), bytes.data());
	send(a[0], &ev);
}

void
do_buffers(const words &a, const std::string &)
{
	int r = snd_seq_set_input_buffer_size(seq, num(a, 1));
	if (r >= 0)
		r = snd_seq_set_output_buffer_size(seq, num(a, 1));
	answer(a[0], r, "ok buffers " + a[1]);
}

void
do_read(const words &a, const std::string &)
{
	cmd_read(num(a, 1), num(a, 2));
}

void
do_clients(const words &, const std::string &)
{
	cmd_clients();
}

void
do_lost(const words &a, const std::string &)
{
	snd_seq_client_info_t *ci;
	snd_seq_client_info_alloca(&ci);
	int r = snd_seq_get_client_info(seq, ci);
	r < 0 ? fail(a[0], r) : say("ok lost " + std::to_string(snd_seq_client_info_get_event_lost(ci)));
}

// A command is served when its line has from `min` to `max` words, the
// command's own included (0: no bound); any other line fails with EINVAL.
struct command {
	const char *name;
	size_t min, max;
	void (*handler)(const words &a, const std::string &line);
};

// clang-format off
const command commands[] = {
	{"id",              1, 0, do_id},
	{"pversion",        1, 0, do_pversion},
	{"mark",            1, 0, do_mark},
	{"name",            2, 2, do_name},
	{"broadcast",       1, 0, do_broadcast},
	{"port",            3, 3, do_port},
	{"use",             2, 2, do_use},
	{"delete-port",     2, 2, do_delete_port},
	{"connect-to",      2, 2, do_connect<snd_seq_connect_to>},
	{"connect-from",    2, 2, do_connect<snd_seq_connect_from>},
	{"disconnect-to",   2, 2, do_connect<snd_seq_disconnect_to>},
	{"disconnect-from", 2, 2, do_connect<snd_seq_disconnect_from>},
	{"subscribe",       3, 3, do_subscription},
	{"unsubscribe",     3, 3, do_subscription},
	{"dest",            2, 2, do_dest},
	{"noteon",          4, 4, do_note},
	{"noteoff",         4, 4, do_note},
	{"cc",              4, 4, do_cc},
	{"pgm",             3, 3, do_pgm},
	{"echo",            1, 0, do_echo},
	{"sysex",           2, 0, do_sysex},
	{"sysex-long",      2, 2, do_sysex_long},
	{"buffers",         2, 2, do_buffers},
	{"read",            3, 3, do_read},
	{"clients",         1, 0, do_clients},
	{"lost",            1, 0, do_lost},
};
// clang-format on

// One command line; false when the client is to end.
bool
run(const std::string &line)
{
	words a;
	std::stringstream in(line);
	for (std::string w; in >> w;)
		a.push_back(w);
	if (a.empty())
		return true;
	if (a[0] == "quit") {
		say("ok quit");
		return false;
	}
	for (const command &c : commands) {
		if (a[0] != c.name)
			continue;
		if (a.size() >= c.min && (c.max == 0 || a.size() <= c.max)) {
			c.handler(a, line);
			return true;
		}
		break;
	}
	fail(a[0], -EINVAL);
	return true;
}

}  // namespace

int
main(int argc, char **argv)
{
	FILE *cmds = stdin;
	int opt;
	while ((opt = getopt(argc, argv, "i:")) != -1) {
		if (opt != 'i') {
			say("err usage 22 hrw_testclient [-i FIFO] [NAME]");
			return 2;
		}
		// Opening the read side of a FIFO waits for its writer: the test.
		if ((cmds = fopen(optarg, "r")) == nullptr) {
			fail("open", -errno);
			return 1;
		}
	}
	int r = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0);
	if (r < 0) {
		fail("open", r);
		return 1;
	}
	if (optind < argc && (r = snd_seq_set_client_name(seq, argv[optind])) < 0) {
		fail("open", r);
		return 1;
	}
	self_id = snd_seq_client_id(seq);
	say("ok ready " + std::to_string(self_id));
	char *line = nullptr;
	size_t cap = 0;
	ssize_t len;
	while ((len = getline(&line, &cap, cmds)) >= 0) {
		if (!run(std::string(line, (size_t)len)))
			break;
	}
	free(line);
	snd_seq_close(seq);
	return 0;
}
