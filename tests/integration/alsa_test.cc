// The sequencer core as libasound programs see it through the node: client
// numbers and the protocol version, announcements from the system announce
// port 0:1 to its subscribers, destinations without subscription, echo
// events, long SysEx messages whole, and the client and
// port walk of `aconnect -l`.
#include <regex>
#include <sstream>

#include "tests/integration/seq_node.h"

namespace {

using AlsaTest = SeqNodeTest;

// libasound asks the protocol version and the client number on open; the
// numbers are the smallest free ones, and a freed number is used again.
TEST_F(AlsaTest, OpenGivesVersionAndSmallestFreeNumbers)
{
	hrw_tc *a = client();
	hrw_tc *b = client();
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->id, 1);
	EXPECT_EQ(b->id, 2);
	EXPECT_EQ(hrw_tc_cmd(a, "id"), "ok id 1\n");
	EXPECT_EQ(hrw_tc_cmd(b, "pversion"), "ok pversion 0x10004\n");

	stop(a);
	ASSERT_TRUE(wait_gone(b, 1));
	hrw_tc *c = client();
	hrw_tc *d = client();
	ASSERT_TRUE(c && d);
	EXPECT_EQ(c->id, 1);
	EXPECT_EQ(d->id, 3);
}

// A client that subscribes to the announce port 0:1 hears of clients and
// ports as they come and go, from 0:1 addressed to its subscribed port; a
// client that did not ask hears nothing, though its port 0 takes writes.
TEST_F(AlsaTest, AnnouncementsGoToSubscribersOfTheAnnouncePort)
{
	hrw_tc *watcher = client();
	hrw_tc *bystander = client();
	ASSERT_TRUE(watcher && bystander);
	ASSERT_EQ(hrw_tc_cmd(bystander, "port inbox w,sw"), "ok port " + addr(bystander, 0) + "\n");
	std::string w0 = addr(watcher, 0);
	ASSERT_EQ(hrw_tc_cmd(watcher, "port inbox w"), "ok port " + w0 + "\n");
	ASSERT_EQ(hrw_tc_cmd(watcher, "connect-from 0:1"), "ok connect-from\n");
	// The first thing it hears of is that very subscription.
	EXPECT_EQ(hrw_tc_cmd(watcher, "read 1 3000"),
	          "ev port_subscribed src 0:1 dest " + w0 + " sender 0:1 dest " + w0 + "\nok read 1\n");

	hrw_tc *other = client();
	ASSERT_TRUE(other);
	std::string o = std::to_string(other->id);
	ASSERT_EQ(hrw_tc_cmd(other, "port synth-in w,sw"), "ok port " + o + ":0\n");
	ASSERT_EQ(hrw_tc_cmd(other, "port synth-out r,sr"), "ok port " + o + ":1\n");
	ASSERT_EQ(hrw_tc_cmd(other, "name Synth"), "ok name\n");
	auto line = [&](const char *kind, const std::string &a) {
		return "ev " + std::string(kind) + " src 0:1 dest " + w0 + " addr " + a + "\n";
	};
	EXPECT_EQ(hrw_tc_cmd(watcher, "read 4 3000"), line("client_start", o + ":0") + line("port_start", o + ":0") +
	                                                      line("port_start", o + ":1") +
	                                                      line("client_change", o + ":0") + "ok read 4\n");

	ASSERT_EQ(hrw_tc_cmd(other, "delete-port 1"), "ok delete-port 1\n");
	EXPECT_EQ(hrw_tc_cmd(watcher, "read 1 3000"), line("port_exit", o + ":1") + "ok read 1\n");

	// Closing a client deletes its remaining ports, each announced, and
	// then the client.
	stop(other);
	EXPECT_EQ(hrw_tc_cmd(watcher, "read 2 3000"),
	          line("port_exit", o + ":0") + line("client_exit", o + ":0") + "ok read 2\n");
	EXPECT_EQ(hrw_tc_cmd(watcher, "read 1 300"), "ok read 0\n");
	EXPECT_EQ(hrw_tc_cmd(bystander, "read 1 300"), "ok read 0\n") << "it never asked";

	// The subscription is a real one: the walk shows it on both ports.
	std::string walk = hrw_tc_cmd(bystander, "clients");
	EXPECT_EQ(hrw_tc_lines(walk, "port 0:1 "),
	          std::vector<std::string>{"port 0:1 'Announce' caps=0x21 read_use=1 write_use=0"})
		<< walk;
}

// Events go where their destination says: to a port without any
// subscription, to every port of a client (port 255), to every other
// client (255) at one port; a broadcast reaches each client that asked for
// broadcasts and has a writable port 0 (a, not b), and nothing reaches the
// system client.
TEST_F(AlsaTest, DestinationsWithoutSubscription)
{
	hrw_tc *tx = client();
	hrw_tc *a = client();
	hrw_tc *b = client();
	hrw_tc *deaf = client();
	ASSERT_TRUE(tx && a && b && deaf);
	ASSERT_EQ(hrw_tc_cmd(tx, "port out r"), "ok port " + addr(tx, 0) + "\n");
	ASSERT_EQ(hrw_tc_cmd(a, "port in w"), "ok port " + addr(a, 0) + "\n");
	ASSERT_EQ(hrw_tc_cmd(a, "port in2 w"), "ok port " + addr(a, 1) + "\n");
	ASSERT_EQ(hrw_tc_cmd(b, "port in w"), "ok port " + addr(b, 0) + "\n");
	ASSERT_EQ(hrw_tc_cmd(deaf, "port out r"), "ok port " + addr(deaf, 0) + "\n");
	ASSERT_EQ(hrw_tc_cmd(a, "broadcast"), "ok broadcast\n");
	const std::string from = "ev noteon src " + addr(tx, 0) + " dest ";

	struct row {
		std::string dest;
		std::vector<std::string> at_a, at_b;
	};
	const row rows[] = {
		{addr(a, 1), {addr(a, 1)}, {}},
		{std::to_string(a->id) + ":255", {addr(a, 0), addr(a, 1)}, {}},
		{"255:0", {addr(a, 0)}, {}},
		{"0:0", {}, {}},
		{"0:1", {}, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.dest);
		ASSERT_EQ(hrw_tc_cmd(tx, "dest " + r.dest), "ok dest\n");
		ASSERT_EQ(hrw_tc_cmd(tx, "noteon 0 60 100"), "ok sent\n");
		for (auto [c, want] : {std::pair{a, r.at_a}, std::pair{b, r.at_b}}) {
			std::string got = hrw_tc_cmd(c, "read " + std::to_string(want.size() + 1) + " 300");
			std::string expect;
			for (const std::string &d : want)
				expect += from + d + " ch 0 note 60 vel 100\n";
			EXPECT_EQ(got, expect + "ok read " + std::to_string(want.size()) + "\n");
		}
	}
	EXPECT_EQ(hrw_tc_cmd(deaf, "read 1 300"), "ok read 0\n");
	EXPECT_EQ(hrw_tc_cmd(tx, "read 1 300"), "ok read 0\n");
}

// An echo goes back to the sending port only, with dest = source, and never
// to the port's subscribers.
TEST_F(AlsaTest, EchoReturnsToItsSender)
{
	hrw_tc *a = client();
	hrw_tc *sub = client();
	ASSERT_TRUE(a && sub);
	ASSERT_EQ(hrw_tc_cmd(a, "port control r,sr"), "ok port " + addr(a, 0) + "\n");
	ASSERT_EQ(hrw_tc_cmd(a, "port loop r,w,sr"), "ok port " + addr(a, 1) + "\n");
	ASSERT_EQ(hrw_tc_cmd(sub, "port in w,sw"), "ok port " + addr(sub, 0) + "\n");
	ASSERT_EQ(hrw_tc_cmd(sub, "connect-from " + addr(a, 1)), "ok connect-from\n");
	// The subscriber made the connection, so only the sender hears of it.
	std::string got = hrw_tc_cmd(a, "read 1 3000");
	EXPECT_EQ(got, "ev port_subscribed src 0:1 dest " + addr(a, 1) + " sender " + addr(a, 1) + " dest " +
	                       addr(sub, 0) + "\nok read 1\n");

	ASSERT_EQ(hrw_tc_cmd(a, "echo"), "ok sent\n");
	got = hrw_tc_cmd(a, "read 1 3000");
	EXPECT_EQ(got, "ev echo src " + addr(a, 1) + " dest " + addr(a, 1) + "\nok read 1\n");

	// The subscriber gets the ordinary event but not the echo.
	ASSERT_EQ(hrw_tc_cmd(a, "noteon 1 64 90"), "ok sent\n");
	got = hrw_tc_cmd(sub, "read 10 1000");
	EXPECT_TRUE(events(got, "echo").empty()) << got;
	EXPECT_EQ(events(got, "noteon"), std::vector<std::string>{"ev noteon src " + addr(a, 1) + " dest " +
	                                                          addr(sub, 0) + " ch 1 note 64 vel 90"})
		<< got;
}

// The FNV-1a hash the test client prints for a long SysEx: F0, n - 2 bytes
// i % 127, F7, as its sysex-long sends.
std::string
long_sysex_fnv(size_t n)
{
	uint32_t h = 2166136261u;
	for (size_t i = 0; i < n; i++)
		h = (h ^ (i == 0 ? 0xf0 : i + 1 == n ? 0xf7 : i % 127)) * 16777619u;
	char fnv[16];
	snprintf(fnv, sizeof fnv, "%08x", h);
	return fnv;
}

// A SysEx written as one event reaches the subscriber as one event with
// all its data, 20 bytes as 20 000.  libasound's input buffer holds 14 000
// bytes by default: a reader that keeps it loses the longer one, counted to
// the sender, and hears of it as of an overflow (and a larger buffer drops
// the input waiting, so it is set beforehand).
TEST_F(AlsaTest, LongSysexArrivesWhole)
{
	hrw_tc *tx = client();
	hrw_tc *rx = client();
	ASSERT_TRUE(tx && rx);
	ASSERT_EQ(hrw_tc_cmd(tx, "port out r,sr"), "ok port " + addr(tx, 0) + "\n");
	ASSERT_EQ(hrw_tc_cmd(rx, "port in w,sw"), "ok port " + addr(rx, 0) + "\n");
	ASSERT_EQ(hrw_tc_cmd(rx, "connect-from " + addr(tx, 0)), "ok connect-from\n");
	hrw_tc_cmd(rx, "read 10 300");  // the announcements of the set-up
	const std::string from = "ev sysex src " + addr(tx, 0) + " dest " + addr(rx, 0);

	const std::string body = "f07e7f0601020304050607080910111213141516f7";
	ASSERT_EQ(hrw_tc_cmd(tx, "sysex " + body), "ok sent\n");
	EXPECT_EQ(hrw_tc_cmd(rx, "read 2 1000"), from + " len 21 data " + body + "\nok read 1\n");

	ASSERT_EQ(hrw_tc_cmd(tx, "buffers 32768"), "ok buffers 32768\n");
	ASSERT_EQ(hrw_tc_cmd(tx, "sysex-long 20000"), "ok sent\n");
	EXPECT_EQ(hrw_tc_cmd(rx, "read 1 300"), "lost-overrun\nok read 0\n");
	ASSERT_EQ(hrw_tc_cmd(rx, "buffers 32768"), "ok buffers 32768\n");
	ASSERT_EQ(hrw_tc_cmd(tx, "sysex-long 20000"), "ok sent\n");
	EXPECT_EQ(hrw_tc_cmd(rx, "read 2 1000"), from + " len 20000 fnv " + long_sysex_fnv(20000) + "\nok read 1\n");
	EXPECT_EQ(hrw_tc_cmd(tx, "lost"), "ok lost 1\n");
}

// `aconnect -l` walks every client, the system client 0 first, then the
// users as Client-N, with their ports by number and name; a client without
// ports (aconnect itself) is walked but not shown.
TEST_F(AlsaTest, AconnectListsClientsAndPorts)
{
	hrw_tc *a = client();
	hrw_tc *b = client();
	ASSERT_TRUE(a && b);
	ASSERT_EQ(hrw_tc_cmd(a, "port alpha r,sr"), "ok port " + addr(a, 0) + "\n");
	ASSERT_EQ(hrw_tc_cmd(a, "port beta w,sw"), "ok port " + addr(a, 1) + "\n");
	ASSERT_EQ(hrw_tc_cmd(b, "port gamma all"), "ok port " + addr(b, 0) + "\n");

	hrw_run_result r = alsa("aconnect", {"-l"});
	ASSERT_EQ(WEXITSTATUS(r.status), 0) << r.err;

	// Group the listing by client: "client N: 'NAME' [type=...]" lines, each
	// followed by its port lines.
	std::vector<std::pair<std::string, std::vector<std::string>>> listed;
	std::istringstream in(r.out);
	std::regex client_line(R"(client (\d+): '([^']*)' \[type=(user|kernel).*\])");
	std::regex port_line(R"(\s+(\d+) '(.*?)\s*')");
	std::smatch m;
	for (std::string l; std::getline(in, l);) {
		if (std::regex_match(l, m, client_line)) {
			bool system = m[1].str() == "0";
			EXPECT_EQ(m[2].str(), system ? "System" : "Client-" + m[1].str()) << l;
			EXPECT_EQ(m[3].str(), system ? "kernel" : "user") << l;
			listed.push_back({m[1].str(), {}});
		} else if (std::regex_match(l, m, port_line)) {
			ASSERT_FALSE(listed.empty()) << r.out;
			listed.back().second.push_back(m[1].str() + " " + m[2].str());
		} else if (l.find("Connect") == std::string::npos) {
			ADD_FAILURE() << "unexpected line: " << l << "\n" << r.out;
		}
	}
	using ports = std::vector<std::string>;
	ASSERT_EQ(listed.size(), 3u) << r.out;
	EXPECT_EQ(listed[0], std::make_pair(std::string("0"), ports{"0 Timer", "1 Announce"}));
	EXPECT_EQ(listed[1], std::make_pair(std::to_string(a->id), ports{"0 alpha", "1 beta"}));
	EXPECT_EQ(listed[2], std::make_pair(std::to_string(b->id), ports{"0 gamma"}));

	// The walk through libasound sees the same records.
	std::string walk = hrw_tc_cmd(b, "clients");
	EXPECT_EQ(hrw_tc_lines(walk, "port " + addr(a, 0)),
	          ports{"port " + addr(a, 0) + " 'alpha' caps=0x21 read_use=0 write_use=0"});
	EXPECT_EQ(hrw_tc_lines(walk, "client "),
	          (ports{"client 0 'System' type=kernel ports=2", "client 1 'Client-1' type=user ports=2",
	                 "client 2 'Client-2' type=user ports=1"}));
}

}  // namespace
