// SysEx from MIDI devices through the real node, as the programs that read
// and record it see it: a libasound reader (hrw_testclient) and
// arecordmidi (PipeWire's ALSA MIDI bridge: pipewire_test.cc).  A fake
// device (a pty on /dev/umidi0.0) sends what the test writes to its far
// side.
#include <sys/wait.h>

#include <cstdio>

#include "tests/integration/device_fixture.h"
#include "tests/support/midifile.h"
#include "tests/support/sysex_bytes.h"
#include "tests/support/testclient.h"

namespace {

// The data as hrw_testclient prints it: in hex, or past 64 bytes as the
// 32-bit FNV-1a hash of the bytes.
std::string
data_of(const std::vector<uint8_t> &b)
{
	char buf[16];
	std::string s;
	if (b.size() > 64) {
		uint32_t h = 2166136261u;
		for (uint8_t c : b)
			h = (h ^ c) * 16777619u;
		snprintf(buf, sizeof buf, "%08x", h);
		return "len " + std::to_string(b.size()) + " fnv " + buf;
	}
	for (uint8_t c : b) {
		snprintf(buf, sizeof buf, "%02x", c);
		s += buf;
	}
	return "len " + std::to_string(b.size()) + " data " + s;
}

class SysexTest : public HrwDeviceTest {
protected:
	void
	TearDown() override
	{
		for (hrw_tc *tc : tcs) {
			hrw_tc_stop(tc);
			delete tc;
		}
		tcs.clear();
		HrwDeviceTest::TearDown();
	}

	// A libasound client with a port reading from the device.
	hrw_tc *
	reader_of(int dev)
	{
		auto *tc = new hrw_tc;
		tcs.push_back(tc);
		std::string err;
		if (!hrw_tc_start(tc, "reader", &err)) {
			ADD_FAILURE() << err;
			return nullptr;
		}
		EXPECT_EQ(hrw_tc_cmd(tc, "port in w,sw").rfind("ok port", 0), 0u);
		EXPECT_EQ(hrw_tc_cmd(tc, "connect-from " + std::to_string(dev) + ":0"), "ok connect-from\n");
		return tc;
	}

	std::vector<hrw_tc *> tcs;
};

// SysEx from a device reaches a reader in events of up to 256 bytes, a
// real-time byte inside it at once; a status byte, or the device going
// away, ends a message the device never ended, which goes out as it stands.
TEST_F(SysexTest, ReaderGetsDeviceSysExInEventsOf256)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-F", "/dev/umidi"}, &dev);
	ASSERT_NE(m, nullptr);
	hrw_tc *r = reader_of(dev);
	ASSERT_NE(r, nullptr);
	const std::string from = " src " + std::to_string(dev) + ":0 dest " + std::to_string(r->id) + ":0 ";

	const std::vector<uint8_t> identity = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
	const std::vector<uint8_t> big = hrw_test_sysex(300);
	std::vector<uint8_t> sent = identity;
	sent.insert(sent.end(), big.begin(), big.begin() + 100);
	sent.push_back(0xF8);  // a clock inside the message
	sent.insert(sent.end(), big.begin() + 100, big.end());
	sent.insert(sent.end(), {0xF0, 0x43, 0x10, 0x92, 0x40, 0x10});  // cut by a note
	sent.insert(sent.end(), {0xF0, 0x01, 0x02});                    // ended by the unplug
	ASSERT_TRUE(hrw_fake_midi_write(m, sent));

	const std::vector<uint8_t> first(big.begin(), big.begin() + 256), rest(big.begin() + 256, big.end());
	std::vector<std::string> want = {
		"ev sysex" + from + data_of(identity),   "ev type" + from + "type 36",
		"ev sysex" + from + data_of(first),      "ev sysex" + from + data_of(rest),
		"ev sysex" + from + "len 3 data f04310", "ev noteon" + from + "ch 2 note 64 vel 16",
	};
	std::vector<std::string> got = hrw_tc_lines(hrw_tc_cmd(r, "read 6 5000", 10000), "ev ");
	EXPECT_EQ(got, want);

	hrw_fake_midi_unplug(m);
	got = hrw_tc_lines(hrw_tc_cmd(r, "read 1 5000", 10000), "ev ");
	EXPECT_EQ(got, std::vector<std::string>{"ev sysex" + from + "len 3 data f00102"});
}

// arecordmidi writes what it reads to the file as it comes: one event for
// a whole message.
TEST_F(SysexTest, ArecordmidiRecordsDeviceSysExAsOneEvent)
{
	int dev = -1;
	hrw_fake_midi *m = device_and_daemon("/dev/umidi0.0", {"-F", "/dev/umidi"}, &dev);
	ASSERT_NE(m, nullptr);
	std::string file = scratch_dir() + "/rec.mid";
	hrw_raw_client *watch = open_raw();
	ASSERT_NE(watch, nullptr);
	hrw_proc *rec = start_arecordmidi(dev, file, watch);
	ASSERT_NE(rec, nullptr);
	// The note after the message shows when arecordmidi has read it all.
	hrw_tc *r = reader_of(dev);
	ASSERT_NE(r, nullptr);
	const std::vector<uint8_t> msg = hrw_test_sysex(200);
	std::vector<uint8_t> sent = msg;
	sent.insert(sent.end(), {0x90, 0x3C, 0x64});
	ASSERT_TRUE(hrw_fake_midi_write(m, sent));
	ASSERT_EQ(hrw_tc_lines(hrw_tc_cmd(r, "read 2 5000", 10000), "ev ").size(), 2u);
	int status = hrw_proc_stop(rec, SIGINT, 10000);
	EXPECT_TRUE(WIFEXITED(status)) << "arecordmidi: " << rec->err;

	hrw_smf smf;
	std::string err;
	ASSERT_TRUE(hrw_smf_read_file(file, &smf, &err)) << err;
	// The file keeps the F0 as the event's kind and the rest as its data.
	ASSERT_EQ(smf.sysex.size(), 1u);
	EXPECT_EQ(smf.sysex[0], msg);
	EXPECT_EQ(smf.events.size(), 1u);
}

}  // namespace
