// Fuzz target of the write method: the input is written as it stands by a
// client (classic, UMP MIDI 1.0 or MIDI 2.0 by the input's length, so that
// UMP events and their conversions are exercised too) whose port 0 is
// subscribed to itself and to a second client of another version, and
// which uses queue 0, so direct events come back through both rings and
// queued ones are released by a timer pass.  Then one whole variable-length
// event made from the input (a SysEx or one of USR_VAR0-4, up to tens of
// kilobytes) and, from a UMP writer, a stream of SysEx7 packets carrying
// the input, mostly well formed, now and then broken.  Copies are made
// under the lock, as on the FUSE host, or with the lock released around
// each, as on a host whose copies may wait, again by the input's length.
// The rings are then read empty; the records must agree throughout, and
// nothing may be left after the closes.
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
drain(test_file *f)
{
	static uint8_t buf[32 + HRW_MAX_EXT_LEN + 32];
	test_host_use(f);
	while (hrw_read(test_host_dev(), FLAGS, buf, sizeof(buf)) > 0)
		;
}

// One whole variable-length event made from the input, as libasound writes
// one: its record from the input's first bytes (a SysEx or USR_VAR0-4 by
// its type byte, of a length from 0 to a byte more than a pool holds), its
// data the input again and again.
std::vector<uint8_t>
whole_event(const uint8_t *data, size_t size)
{
	snd_seq_event ev = {};
	memcpy(&ev, data, size < sizeof(ev) ? size : sizeof(ev));
	const unsigned kind = ev.type % 6;
	ev.type = kind == 0 ? SNDRV_SEQ_EVENT_SYSEX : static_cast<uint8_t>(SNDRV_SEQ_EVENT_USR_VAR0 + kind - 1);
	ev.flags = static_cast<uint8_t>((ev.flags & ~SNDRV_SEQ_EVENT_LENGTH_MASK) | SNDRV_SEQ_EVENT_LENGTH_VARIABLE);
	const uint32_t len = ev.data.ext.len % (HRW_MAX_EXT_LEN + 2);
	ev.data.ext.len = len;
	std::vector<uint8_t> out(sizeof(ev) + len);
	memcpy(out.data(), &ev, sizeof(ev));
	for (uint32_t i = 0; i < len; i++)
		out[sizeof(ev) + i] = data[i % size];
	return out;
}

// The input as a UMP writer's SysEx7 message: one 32-byte record per
// packet, 6 data bytes each, start, continues and end (or one complete
// packet), to the subscribers or on queue 0.  An input byte of 0xff now and
// then breaks the stream there: a packet of another status, a count above
// 6, a data byte with its top bit set, or the end left out.
std::vector<uint8_t>
sysex7_stream(const uint8_t *data, size_t size)
{
	snd_seq_ump_event ev = {};
	ev.flags = SNDRV_SEQ_EVENT_UMP;
	ev.queue = data[0] & 1 ? SNDRV_SEQ_QUEUE_DIRECT : 0;
	ev.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	const uint32_t group = data[0] >> 4;
	const size_t packets = size / 6 + 1;
	std::vector<uint8_t> out;
	for (size_t k = 0; k < packets; k++) {
		const uint8_t *p = data + k * 6;
		uint32_t count = k + 1 < packets ? 6 : static_cast<uint32_t>(size - k * 6);
		uint32_t status = packets == 1 ? 0 : k == 0 ? 1 : k + 1 < packets ? 2 : 3;
		uint8_t b[6] = {};
		for (uint32_t i = 0; i < count; i++)
			b[i] = p[i] & 0x7f;
		if (count != 0 && p[0] == 0xff) {
			switch (p[count - 1] % 4) {
			case 0:
				status = p[1 % count] % 4;
				break;
			case 1:
				count = 7 + p[count - 1] % 9;
				break;
			case 2:
				b[0] = 0xf7;
				break;
			default:
				k = packets;  // no end
				continue;
			}
		}
		ev.time.tick = k;
		ev.ump[0] = 0x30000000u | group << 24 | status << 20 | count << 16 | uint32_t(b[0]) << 8 | b[1];
		ev.ump[1] = uint32_t(b[2]) << 24 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5];
		const uint8_t *rec = reinterpret_cast<const uint8_t *>(&ev);
		out.insert(out.end(), rec, rec + sizeof(ev));
	}
	return out;
}

// A client of MIDI version `version` with port 0.
test_file *
open_client(uint32_t version)
{
	test_file *f = test_open(FLAGS);
	test_host_use(f);
	const int32_t me = test_client(f)->number;
	int32_t protocol = HRW_PROTOCOL_1_0_4;
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_USER_PVERSION, &protocol);
	snd_seq_client_info info = {};
	info.client = me;
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_GET_CLIENT_INFO, &info);
	info.midi_version = version;
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_SET_CLIENT_INFO, &info);
	snd_seq_port_info port = {};
	port.addr.client = static_cast<uint8_t>(me);
	port.capability = 0x7f;
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_CREATE_PORT, &port);
	return f;
}

// From port 0 of `from` to port 0 of `to`, asked by the current client.
void
subscribe(test_file *from, test_file *to)
{
	snd_seq_port_subscribe sub = {};
	sub.sender.client = static_cast<uint8_t>(test_client(from)->number);
	sub.dest.client = static_cast<uint8_t>(test_client(to)->number);
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &sub);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	robust_fuzz_init();
	test_host_offer_additions((size / 3) % 2 == 1);
	const uint32_t version = static_cast<uint32_t>(size % 3);
	test_file *other = open_client((version + 1 + size / 6 % 2) % 3);
	test_file *f = open_client(version);
	subscribe(f, f);
	subscribe(f, other);
	snd_seq_queue_info queue = {};
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_CREATE_QUEUE, &queue);
	snd_seq_queue_client use = {};
	use.queue = queue.queue;
	use.client = test_client(f)->number;
	use.used = 1;
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_SET_QUEUE_CLIENT, &use);

	std::string why;
	hrw_write(test_host_dev(), FLAGS, data, static_cast<int>(size));
	robust_fuzz_require(robust_check(&why), "after the write", why);
	if (size != 0) {
		const std::vector<uint8_t> whole = whole_event(data, size);
		hrw_write(test_host_dev(), FLAGS, whole.data(), static_cast<int>(whole.size()));
		robust_fuzz_require(robust_check(&why), "after a whole variable-length event", why);
		if (version != SNDRV_SEQ_CLIENT_LEGACY_MIDI) {
			const std::vector<uint8_t> stream = sysex7_stream(data, size);
			hrw_write(test_host_dev(), FLAGS, stream.data(), static_cast<int>(stream.size()));
			robust_fuzz_require(robust_check(&why), "after a SysEx7 stream", why);
		}
	}
	drain(f);
	drain(other);
	robust_timer_pass(TEN_SECONDS);
	robust_fuzz_require(robust_check(&why), "after the timer pass", why);
	drain(f);
	drain(other);
	test_close(f);
	test_close(other);
	test_host_offer_additions(false);
	robust_fuzz_require(robust_empty(&why), "after closing", why);
	return 0;
}
