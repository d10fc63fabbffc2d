// Subscriptions as ALSA programs make and see them through the node:
// aconnect connecting, listing and removing, aseqdump reading a port, and a
// third client connecting two others' ports only when their capabilities
// allow it.
#include <regex>
#include <set>
#include <sstream>

#include "tests/integration/seq_node.h"

namespace {

using SubscribeTest = SeqNodeTest;

// The connections `aconnect -l` shows, one "C:P to C:P" / "C:P from C:P"
// entry per address it names under a port.
std::set<std::string>
listed_connections(const std::string &listing)
{
	std::set<std::string> out;
	std::istringstream in(listing);
	std::regex client_line(R"(client (\d+): .*)");
	std::regex port_line(R"(\s+(\d+) '.*')");
	std::regex conn_line(R"(\s+(Connecting To|Connected From): (.*))");
	std::regex item(R"((\d+):(\d+))");
	std::string client, port;
	std::smatch m;
	for (std::string l; std::getline(in, l);) {
		if (std::regex_match(l, m, client_line)) {
			client = m[1];
		} else if (std::regex_match(l, m, conn_line)) {
			std::string dir = m[1] == "Connecting To" ? " to " : " from ";
			std::string rest = m[2];
			for (std::sregex_iterator it(rest.begin(), rest.end(), item), e; it != e; ++it)
				out.insert(client + ":" + port + dir + (*it)[0].str());
		} else if (std::regex_match(l, m, port_line)) {
			port = m[1];
		}
	}
	return out;
}

std::set<std::string>
aconnect_list(void)
{
	hrw_run_result r = alsa("aconnect", {"-l"});
	EXPECT_EQ(r.status, 0) << r.err;
	return listed_connections(r.out);
}

// aconnect connects a sender to a destination so that events flow, lists
// the connection on both ports, and -d takes it away again.
TEST_F(SubscribeTest, AconnectConnectsListsAndDisconnects)
{
	hrw_tc *tx = client();
	hrw_tc *rx = client();
	ASSERT_TRUE(tx && rx);
	ASSERT_EQ(hrw_tc_cmd(tx, "port out r,sr"), "ok port " + addr(tx, 0) + "\n");
	ASSERT_EQ(hrw_tc_cmd(rx, "port in w,sw"), "ok port " + addr(rx, 0) + "\n");
	std::string s = addr(tx, 0), d = addr(rx, 0);

	hrw_run_result r = alsa("aconnect", {s, d});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(aconnect_list(), (std::set<std::string>{s + " to " + d, d + " from " + s}));

	ASSERT_EQ(hrw_tc_cmd(tx, "noteon 0 60 100"), "ok sent\n");
	ASSERT_EQ(hrw_tc_cmd(tx, "cc 2 7 99"), "ok sent\n");
	std::string got = hrw_tc_cmd(rx, "read 10 1000");
	// A third client made the connection: the destination hears of it.
	EXPECT_EQ(events(got, "port_subscribed"),
	          std::vector<std::string>{"ev port_subscribed src 0:1 dest " + d + " sender " + s + " dest " + d})
		<< got;
	EXPECT_EQ(events(got, "noteon"),
	          std::vector<std::string>{"ev noteon src " + s + " dest " + d + " ch 0 note 60 vel 100"})
		<< got;
	EXPECT_EQ(events(got, "cc"),
	          std::vector<std::string>{"ev cc src " + s + " dest " + d + " ch 2 param 7 value 99"})
		<< got;

	r = alsa("aconnect", {"-d", s, d});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(aconnect_list(), std::set<std::string>{});
	ASSERT_EQ(hrw_tc_cmd(tx, "noteon 0 61 100"), "ok sent\n");
	got = hrw_tc_cmd(rx, "read 10 500");
	EXPECT_EQ(events(got, "port_unsubscribed"),
	          std::vector<std::string>{"ev port_unsubscribed src 0:1 dest " + d + " sender " + s + " dest " + d})
		<< got;
	EXPECT_TRUE(events(got, "noteon").empty()) << got;

	// Removing it twice fails and changes nothing.
	r = alsa("aconnect", {"-d", s, d});
	EXPECT_NE(r.status, 0) << r.out;
}

// aconnect -x removes every connection between every pair of ports.
TEST_F(SubscribeTest, AconnectXRemovesAllConnections)
{
	hrw_tc *a = client();
	hrw_tc *b = client();
	ASSERT_TRUE(a && b);
	ASSERT_EQ(hrw_tc_cmd(a, "port out r,sr"), "ok port " + addr(a, 0) + "\n");
	ASSERT_EQ(hrw_tc_cmd(a, "port in w,sw"), "ok port " + addr(a, 1) + "\n");
	ASSERT_EQ(hrw_tc_cmd(b, "port in w,sw"), "ok port " + addr(b, 0) + "\n");
	ASSERT_EQ(hrw_tc_cmd(b, "port out r,sr"), "ok port " + addr(b, 1) + "\n");
	for (auto [s, d] : {std::pair{addr(a, 0), addr(b, 0)}, {addr(b, 1), addr(a, 1)}, {addr(a, 0), addr(a, 1)}})
		ASSERT_EQ(alsa("aconnect", {s, d}).status, 0) << s << " " << d;
	EXPECT_EQ(aconnect_list().size(), 6u);

	hrw_run_result r = alsa("aconnect", {"-x"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(aconnect_list(), std::set<std::string>{});
	std::string walk = hrw_tc_cmd(a, "clients");
	for (const std::string &l : hrw_tc_lines(walk, "port "))
		EXPECT_NE(l.find("read_use=0 write_use=0"), std::string::npos) << l;

	hrw_tc_cmd(b, "read 20 300");  // announcements so far
	ASSERT_EQ(hrw_tc_cmd(a, "use 0"), "ok use 0\n");
	ASSERT_EQ(hrw_tc_cmd(a, "noteon 0 60 100"), "ok sent\n");
	EXPECT_TRUE(events(hrw_tc_cmd(b, "read 1 500"), "noteon").empty());
}

// aseqdump subscribes to a port and prints what it sends; a note-on with
// velocity 0 arrives as a note-off.
TEST_F(SubscribeTest, AseqdumpPrintsNotesAndControllers)
{
	hrw_tc *keys = client();
	ASSERT_TRUE(keys);
	ASSERT_EQ(hrw_tc_cmd(keys, "port keys r,sr"), "ok port " + addr(keys, 0) + "\n");

	hrw_proc dump;
	ASSERT_TRUE(hrw_spawn(&dump, {"/usr/bin/stdbuf", "-oL", "/usr/bin/aseqdump", "-p", addr(keys, 0)}));
	ASSERT_TRUE(hrw_proc_wait_for(&dump, "Waiting for data", 5000)) << dump.out << dump.err;

	for (const char *cmd : {"noteon 0 60 100", "cc 0 7 99", "noteon 3 64 0", "pgm 9 5"})
		ASSERT_EQ(hrw_tc_cmd(keys, cmd), "ok sent\n") << cmd;
	bool all = hrw_proc_wait_for(&dump, "Program change", 5000);
	hrw_proc_stop(&dump, SIGTERM);
	ASSERT_TRUE(all) << dump.out << dump.err;

	std::string src = addr(keys, 0);
	// clang-format off
	std::vector<std::string> want = {
	    src + R"(\s+Note on\s+0, note 60, velocity 100)",
	    src + R"(\s+Control change\s+0, controller 7, value 99)",
	    src + R"(\s+Note off\s+3, note 64(, velocity 0)?)",
	    src + R"(\s+Program change\s+9, program 5)",
	};
	// clang-format on
	std::vector<std::string> seen;
	std::istringstream in(dump.out);
	for (std::string l; std::getline(in, l);)
		if (l.find(src + " ") != std::string::npos)
			seen.push_back(l);
	ASSERT_EQ(seen.size(), want.size()) << dump.out;
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_TRUE(std::regex_search(seen[i], std::regex(want[i]))) << seen[i];
}

// A third client may connect two others' ports only when the sender can be
// read and subscribed for reading, the destination written and subscribed
// for writing, and neither is hidden from other clients.
TEST_F(SubscribeTest, ThirdClientConnectsOnlyWhatCapabilitiesAllow)
{
	hrw_tc *a = client();
	hrw_tc *b = client();
	hrw_tc *third = client();
	ASSERT_TRUE(a && b && third);
	for (const char *p : {"port ok-out r,sr", "port read-only r", "port subs-only sr", "port hidden-out r,sr,ne"})
		ASSERT_EQ(hrw_tc_cmd(a, p).compare(0, 8, "ok port "), 0) << p;
	for (const char *p : {"port ok-in w,sw", "port write-only w", "port hidden-in w,sw,ne"})
		ASSERT_EQ(hrw_tc_cmd(b, p).compare(0, 8, "ok port "), 0) << p;

	struct {
		int sender, dest;
		std::string reply;
		// clang-format off
	} cases[] = {
	    {0, 0, "ok subscribe\n"},
	    {0, 0, "err subscribe 16 "},  // the same pair again: busy
	    {1, 0, "err subscribe 22 "},  // sender cannot be subscribed for reading
	    {2, 0, "err subscribe 22 "},  // sender cannot be read
	    {3, 0, "err subscribe 22 "},  // sender hidden
	    {0, 1, "err subscribe 22 "},  // destination cannot be subscribed for writing
	    {0, 2, "err subscribe 22 "},  // destination hidden
	};
	// clang-format on
	for (const auto &c : cases) {
		std::string s = addr(a, c.sender), d = addr(b, c.dest);
		std::string got = hrw_tc_cmd(third, "subscribe " + s + " " + d);
		EXPECT_EQ(got.compare(0, c.reply.size(), c.reply), 0) << s << " -> " << d << ": " << got;
	}
	// aconnect is a third client too.
	EXPECT_NE(alsa("aconnect", {addr(a, 1), addr(b, 0)}).status, 0);

	// Only the one allowed connection exists, and it carries events.
	std::string walk = hrw_tc_cmd(third, "clients");
	std::vector<std::string> used;
	for (const std::string &l : hrw_tc_lines(walk, "port "))
		if (l.find("read_use=0 write_use=0") == std::string::npos)
			used.push_back(l.substr(0, l.find(' ', 5)));
	EXPECT_EQ(used, (std::vector<std::string>{"port " + addr(a, 0), "port " + addr(b, 0)})) << walk;

	hrw_tc_cmd(b, "read 20 300");  // announcements so far
	ASSERT_EQ(hrw_tc_cmd(a, "use 0"), "ok use 0\n");
	ASSERT_EQ(hrw_tc_cmd(a, "noteoff 5 70 40"), "ok sent\n");
	EXPECT_EQ(events(hrw_tc_cmd(b, "read 1 3000"), "noteoff"),
	          std::vector<std::string>{"ev noteoff src " + addr(a, 0) + " dest " + addr(b, 0) +
	                                   " ch 5 note 70 vel 40"});

	// The third client takes the connection away again.
	EXPECT_EQ(hrw_tc_cmd(third, "unsubscribe " + addr(a, 0) + " " + addr(b, 0)), "ok unsubscribe\n");
	EXPECT_EQ(aconnect_list(), std::set<std::string>{});
}

}  // namespace
