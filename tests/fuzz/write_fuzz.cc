// Fuzz target of the write method: the input is written as it stands by a
// client (classic, UMP MIDI 1.0 or MIDI 2.0 by the input's length, so that
// UMP events and their conversions are exercised too) whose port 0 is
// subscribed to itself and which uses queue 0, so direct events come back
// through its ring and queued ones are released by a timer pass; then one
// whole SysEx made from the input, up to tens of kilobytes.  Copies are
// made under the lock, as on the FUSE host, or with the lock released
// around each, as on a host whose copies may wait, again by the input's
// length.  The ring is then read empty; the records must agree throughout,
// and nothing may be left after the close.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/client.h"
#include "frontend/io.h"
#include "frontend/ioctl.h"
#include "tests/fuzz/robust_driver.h"
#include "tests/support/test_host.h"

namespace {

constexpr int FLAGS = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE | CUSE_FFLAG_NONBLOCK;
constexpr uint64_t TEN_SECONDS = 10000000000ull;

// Room for the largest event a read gives back.
void
drain(void)
{
	static uint8_t buf[32 + HRW_MAX_EXT_LEN + 32];
	while (hrw_read(test_host_dev(), FLAGS, buf, sizeof(buf)) > 0)
		;
}

// One whole SysEx made from the input, as libasound writes one: its record
// from the input's first bytes (a variable-length SysEx of a length from
// 0 to a byte more than a pool holds), its data the input again and again.
std::vector<uint8_t>
whole_sysex(const uint8_t *data, size_t size)
{
	snd_seq_event ev = {};
	memcpy(&ev, data, size < sizeof(ev) ? size : sizeof(ev));
	ev.type = SNDRV_SEQ_EVENT_SYSEX;
	ev.flags = static_cast<uint8_t>((ev.flags & ~SNDRV_SEQ_EVENT_LENGTH_MASK) | SNDRV_SEQ_EVENT_LENGTH_VARIABLE);
	const uint32_t len = ev.data.ext.len % (HRW_MAX_EXT_LEN + 2);
	ev.data.ext.len = len;
	std::vector<uint8_t> out(sizeof(ev) + len);
	memcpy(out.data(), &ev, sizeof(ev));
	for (uint32_t i = 0; i < len; i++)
		out[sizeof(ev) + i] = data[i % size];
	return out;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	robust_fuzz_init();
	test_host_offer_additions((size / 3) % 2 == 1);
	test_file *f = test_open(FLAGS);
	int32_t me = test_client(f)->number;

	int32_t version = HRW_PROTOCOL_1_0_4;
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_USER_PVERSION, &version);
	snd_seq_client_info info = {};
	info.client = me;
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, &info);
	info.midi_version = static_cast<uint32_t>(size % 3);
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_SET_CLIENT_INFO, &info);

	snd_seq_port_info port = {};
	port.addr.client = static_cast<uint8_t>(me);
	port.capability = 0x7f;
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_CREATE_PORT, &port);
	snd_seq_port_subscribe sub = {};
	sub.sender = port.addr;
	sub.dest = port.addr;
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &sub);
	snd_seq_queue_info queue = {};
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &queue);
	snd_seq_queue_client use = {};
	use.queue = queue.queue;
	use.client = me;
	use.used = 1;
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_SET_QUEUE_CLIENT, &use);

	std::string why;
	hrw_write(test_host_dev(), FLAGS, data, static_cast<int>(size));
	robust_fuzz_require(robust_check(&why), "after the write", why);
	if (size != 0) {
		const std::vector<uint8_t> sysex = whole_sysex(data, size);
		hrw_write(test_host_dev(), FLAGS, sysex.data(), static_cast<int>(sysex.size()));
		robust_fuzz_require(robust_check(&why), "after a whole SysEx", why);
	}
	drain();
	robust_timer_pass(TEN_SECONDS);
	robust_fuzz_require(robust_check(&why), "after the timer pass", why);
	drain();
	test_close(f);
	test_host_offer_additions(false);
	robust_fuzz_require(robust_empty(&why), "after closing", why);
	return 0;
}
