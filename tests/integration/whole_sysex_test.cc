// Long SysEx through the real node with real programs: a message that one
// program sends as one event reaches another as one event with all its
// bytes.  Senders: mido on rtmidi (this machine's), aseqsend of Debian 13,
// and aseqsend -u 2 with the message in MIDI 2.0 7-bit packets; the reader
// is this machine's aseqdump, whose libasound reads up to 14 000 bytes at a
// time: a longer message is lost to it (and reaches a reader with a larger
// buffer whole: alsa_test.cc).
#include <sstream>

#include "tests/integration/trixie_fixture.h"
#include "tests/support/testclient.h"

namespace {

// F0, n - 2 bytes i % 127, F7.
std::vector<uint8_t>
long_sysex(size_t n)
{
	std::vector<uint8_t> m(n);
	for (size_t i = 0; i < n; i++)
		m[i] = i == 0 ? 0xf0 : i + 1 == n ? 0xf7 : i % 127;
	return m;
}

// The bytes in hex, upper case, joined by `sep`.
std::string
hex(const std::vector<uint8_t> &bytes, const char *sep)
{
	std::string s;
	char b[4];
	for (uint8_t v : bytes) {
		snprintf(b, sizeof b, "%02X", v);
		s += (s.empty() ? "" : sep) + std::string(b);
	}
	return s;
}

// The message as MIDI 2.0 7-bit packets in group 0, as aseqsend -u takes
// them: the words' bytes in wire order.
std::string
sysex7_words(const std::vector<uint8_t> &msg)
{
	const std::vector<uint8_t> data(msg.begin() + 1, msg.end() - 1);
	std::vector<uint8_t> out;
	for (size_t off = 0; off < data.size(); off += 6) {
		const size_t n = std::min<size_t>(6, data.size() - off);
		const uint32_t status = off == 0 ? 1 : off + n == data.size() ? 3 : 2;
		uint8_t b[6] = {};
		std::copy(data.begin() + off, data.begin() + off + n, b);
		const uint32_t w0 = 0x30000000u | status << 20 | uint32_t(n) << 16 | uint32_t(b[0]) << 8 | b[1];
		const uint32_t w1 = uint32_t(b[2]) << 24 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5];
		for (uint32_t w : {w0, w1})
			for (int shift = 24; shift >= 0; shift -= 8)
				out.push_back(static_cast<uint8_t>(w >> shift));
	}
	return hex(out, " ");
}

class WholeSysexTest : public HrwTrixieTest {
protected:
	// The daemon and an aseqdump on a port of its own, whose address
	// ("client:port") goes to *at; null when either did not start.
	hrw_proc *
	start_dump(std::string *at)
	{
		if (!start_daemon({}))
			return nullptr;
		hrw_proc *dump = start_aseqdump("");
		int client = -1, port = -1;
		if (dump == nullptr || sscanf(dump->out.c_str(), "Waiting for data at port %d:%d", &client, &port) != 2)
			return nullptr;
		*at = std::to_string(client) + ":" + std::to_string(port);
		return dump;
	}
};

TEST_F(WholeSysexTest, ProgramsSendAndReceiveItWhole)
{
	std::string at;
	hrw_proc *dump = start_dump(&at);
	ASSERT_NE(dump, nullptr);
	std::vector<std::string> want;
	// The SysEx lines so far (the senders' subscriptions come and go
	// between them), from their kind on; read without a regex, which
	// recurses once per character of such a line.
	auto sysex_lines = [&] {
		std::vector<std::string> got;
		std::istringstream in(dump->out);
		for (std::string line; std::getline(in, line);)
			if (size_t at = line.find("System exclusive"); at != std::string::npos)
				got.push_back(hrw_fixture_detail::squeeze(line.substr(at)));
		return got;
	};
	auto expect_lines = [&](const std::vector<uint8_t> &msg, const std::string &what) {
		want.push_back("System exclusive " + hex(msg, " "));
		for (int64_t end = hrw_now_ms() + 10000; sysex_lines().size() < want.size() && hrw_now_ms() < end;)
			hrw_proc_wait_for(dump, "\n\x01", 100);  // reads what arrived meanwhile
		EXPECT_EQ(sysex_lines(), want) << what << ": " << dump->err;
	};

	const std::vector<uint8_t> a = long_sysex(3000);
	hrw_run_result r = hrw_run({"/usr/bin/python3", std::string(HRW_SOURCE_DIR) + "/tests/support/mido_client.py",
	                            "send", "aseqdump", hex(a, ",")},
	                           20000);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	expect_lines(a, "mido");

	ASSERT_TRUE(enter_root());
	const std::vector<uint8_t> b = long_sysex(10000);
	r = trixie_run({"/usr/bin/aseqsend", "-p", at, hex(b, " ")});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	expect_lines(b, "aseqsend");

	const std::vector<uint8_t> c = long_sysex(200);
	r = trixie_run({"/usr/bin/aseqsend", "-u", "2", "-p", at, sysex7_words(c)});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	expect_lines(c, "aseqsend -u 2");
}

// A SysEx longer than the reads of its reader can ever hold (aseqdump's
// libasound reads up to 14 000 bytes) is lost to that reader, which hears
// of it as of an overflow; what follows reaches it.  The sender, the test
// client, keeps a larger buffer of its own.
TEST_F(WholeSysexTest, OneTooLongForTheReaderIsLostAndTheRestFollows)
{
	std::string at;
	hrw_proc *dump = start_dump(&at);
	ASSERT_NE(dump, nullptr);
	hrw_tc tx;
	std::string err;
	ASSERT_TRUE(hrw_tc_start(&tx, "", &err)) << err;
	const std::vector<uint8_t> after = long_sysex(300);
	EXPECT_EQ(hrw_tc_cmd(&tx, "port out r,sr"), "ok port " + std::to_string(tx.id) + ":0\n");
	EXPECT_EQ(hrw_tc_cmd(&tx, "connect-to " + at), "ok connect-to\n");
	EXPECT_EQ(hrw_tc_cmd(&tx, "buffers 32768"), "ok buffers 32768\n");
	EXPECT_EQ(hrw_tc_cmd(&tx, "sysex-long 20000"), "ok sent\n");
	EXPECT_EQ(hrw_tc_cmd(&tx, "sysex " + hex(after, "")), "ok sent\n");
	const std::string want = "System exclusive " + hex(after, " ");
	EXPECT_TRUE(hrw_proc_wait_for(dump, want.substr(want.size() - 40), 10000)) << dump->out << dump->err;
	EXPECT_EQ(hrw_tc_cmd(&tx, "lost"), "ok lost 1\n");
	hrw_tc_stop(&tx);
	std::istringstream in(dump->out);
	int lines = 0;
	for (std::string line; std::getline(in, line);) {
		if (size_t pos = line.find("System exclusive"); pos != std::string::npos) {
			EXPECT_EQ(hrw_fixture_detail::squeeze(line.substr(pos)), want);
			lines++;
		}
	}
	EXPECT_EQ(lines, 1);
}

}  // namespace
