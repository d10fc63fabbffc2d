// Fuzz target of the MIDI input parser: the input is a device's byte
// stream.  The parser proper must stay in its states and make only events
// of the forms it knows; the same bytes fed to a device client then reach a
// subscribed user client, whose ring is read empty, with the records
// agreeing and nothing left once both are gone.
#include <cstdint>
#include <string>

#include "core/client.h"
#include "core/lock.h"
#include "device/device.h"
#include "device/input.h"
#include "frontend/io.h"
#include "frontend/ioctl.h"
#include "midi/parser.h"
#include "tests/fuzz/robust_driver.h"
#include "tests/support/test_host.h"

namespace {

constexpr int FLAGS = CUSE_FFLAG_READ | CUSE_FFLAG_WRITE | CUSE_FFLAG_NONBLOCK;

bool
in_range(int32_t v, int32_t lo, int32_t hi)
{
	return v >= lo && v <= hi;
}

// A finished event carries only what a MIDI message can say.
void
check_event(const snd_seq_event &ev)
{
	bool variable = (ev.flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	bool ok;
	switch (ev.type) {
	case SNDRV_SEQ_EVENT_SYSEX:
		ok = variable && in_range(static_cast<int32_t>(ev.data.ext.len), 1, HRW_MIDI_SYSEX_MAX);
		break;
	case SNDRV_SEQ_EVENT_NOTEON:
	case SNDRV_SEQ_EVENT_NOTEOFF:
	case SNDRV_SEQ_EVENT_KEYPRESS:
		ok = ev.data.note.channel < 16 && ev.data.note.note < 128 && ev.data.note.velocity < 128;
		break;
	case SNDRV_SEQ_EVENT_CONTROLLER:
		ok = ev.data.control.channel < 16 && ev.data.control.param < 128 &&
		     in_range(ev.data.control.value, 0, 127);
		break;
	case SNDRV_SEQ_EVENT_PGMCHANGE:
	case SNDRV_SEQ_EVENT_CHANPRESS:
		ok = ev.data.control.channel < 16 && in_range(ev.data.control.value, 0, 127);
		break;
	case SNDRV_SEQ_EVENT_PITCHBEND:
		ok = ev.data.control.channel < 16 && in_range(ev.data.control.value, -8192, 8191);
		break;
	case SNDRV_SEQ_EVENT_SONGPOS:
		ok = in_range(ev.data.control.value, 0, 16383);
		break;
	default:
		ok = true;
		break;
	}
	robust_fuzz_require(ok && (variable == (ev.type == SNDRV_SEQ_EVENT_SYSEX)), "parser",
	                    "an impossible event of type " + std::to_string(ev.type));
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	robust_fuzz_init();
	hrw_midi_in st = {};
	for (size_t i = 0; i < size; i++) {
		snd_seq_event ev[2];
		const int n = hrw_midi_parse_byte(&st, data[i], ev);
		for (int k = 0; k < n; k++)
			check_event(ev[k]);
		robust_fuzz_require(n >= 0 && n <= 2 && st.parse_state <= HRW_MIDI_SYSEX_START &&
		                            st.sysex_len <= HRW_MIDI_SYSEX_MAX,
		                    "parser", "state " + std::to_string(st.parse_state));
	}
	snd_seq_event end;
	if (hrw_midi_parse_end(&st, &end))
		check_event(end);

	hrw_client *dev = hrw_create_device_client(-1, -1, "Fuzz device", 0);
	test_file *f = test_open(FLAGS);
	snd_seq_port_info port = {};
	port.addr.client = static_cast<uint8_t>(test_client(f)->number);
	port.capability = 0x7f;
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_CREATE_PORT, &port);
	hrw_lock();
	dev->ports.first->capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
	hrw_unlock_quiet();
	snd_seq_port_subscribe sub = {};
	sub.sender.client = static_cast<uint8_t>(dev->number);
	sub.dest = port.addr;
	hrw_ioctl(test_host_dev(), FLAGS, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &sub);

	static uint8_t buf[56 * 64];
	std::string why;
	for (size_t i = 0; i < size; i++) {
		hrw_lock();
		hrw_midi_parse(dev, data[i]);
		hrw_unlock_quiet();
		if (i % 512 == 511)
			while (hrw_read(test_host_dev(), FLAGS, buf, sizeof(buf)) > 0)
				;
	}
	robust_fuzz_require(robust_check(&why), "after the bytes", why);
	test_close(f);
	hrw_destroy_device_client(dev);
	robust_fuzz_require(robust_empty(&why), "after closing", why);
	return 0;
}
