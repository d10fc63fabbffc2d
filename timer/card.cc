// Card 0's control node: a card with nothing on it (timer/card.h).
//
// It has no state but what the requests carry: no element, no device, and
// no event ever to read, so a blocking read is kept until its caller is
// signalled or closes.
#include "timer/card.h"

#include <string.h>

#include "core/name.h"

namespace {

constexpr unsigned long CTL_IOC_IN = 0x80000000ul;
constexpr unsigned long CTL_IOC_OUT = 0x40000000ul;

// The answer of each request, written into its frame.
int
answer(unsigned long cmd, unsigned char *frame)
{
	int32_t none = -1;
	switch (cmd) {
	case SNDRV_CTL_IOCTL_PVERSION:
		memcpy(frame, &HRW_CTL_VERSION, sizeof(HRW_CTL_VERSION));
		return 0;
	case SNDRV_CTL_IOCTL_CARD_INFO: {
		snd_ctl_card_info info = {};
		hrw_strlcpy(info.id, "Harrowd", sizeof(info.id));
		hrw_strlcpy(info.driver, "harrowd", sizeof(info.driver));
		hrw_strlcpy(info.name, "harrowd", sizeof(info.name));
		hrw_strlcpy(info.longname, "harrowd MIDI sequencer and timers", sizeof(info.longname));
		memcpy(frame, &info, sizeof(info));
		return 0;
	}
	case SNDRV_CTL_IOCTL_ELEM_LIST: {
		snd_ctl_elem_list list;
		memcpy(&list, frame, sizeof(list));
		list.used = 0;
		list.count = 0;
		memcpy(frame, &list, sizeof(list));
		return 0;
	}
	case SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS: {
		// A subscription changes nothing: no event ever comes.
		int32_t arg;
		memcpy(&arg, frame, sizeof(arg));
		if (arg < 0) {
			int32_t off = 0;
			memcpy(frame, &off, sizeof(off));
		}
		return 0;
	}
	case SNDRV_CTL_IOCTL_HWDEP_NEXT_DEVICE:
	case SNDRV_CTL_IOCTL_PCM_NEXT_DEVICE:
	case SNDRV_CTL_IOCTL_RAWMIDI_NEXT_DEVICE:
	case SNDRV_CTL_IOCTL_UMP_NEXT_DEVICE:
		memcpy(frame, &none, sizeof(none));
		return 0;
	case SNDRV_CTL_IOCTL_POWER_STATE:
		memset(frame, 0, 4);  // fully on
		return 0;
	default:
		return CUSE_ERR_INVALID;
	}
}

}  // namespace

int
hrw_card_open(cuse_dev *, int)
{
	return 0;
}

int
hrw_card_close(cuse_dev *, int)
{
	return 0;
}

int
hrw_card_read(cuse_dev *, int fflags, void *buf, int len)
{
	if (fflags & CUSE_FFLAG_NONBLOCK)
		return CUSE_ERR_WOULDBLOCK;
	// Kept by the host, the read is answered later and returns nothing now.
	int r = cuse_read_park(buf, len);
	if (r == 0)
		return 0;
	// A host that keeps no read: there will be nothing to wait for.
	return r == CUSE_ERR_SIGNAL || r == CUSE_ERR_BUSY ? r : CUSE_ERR_WOULDBLOCK;
}

int
hrw_card_write(cuse_dev *, int, const void *, int)
{
	return CUSE_ERR_INVALID;
}

int
hrw_card_ioctl(cuse_dev *, int, unsigned long cmd, void *arg)
{
	alignas(8) unsigned char frame[sizeof(snd_ctl_card_info)] = {};
	int size = static_cast<int>((cmd >> 16) & 0x1fff);
	if (size > static_cast<int>(sizeof(frame)))
		return CUSE_ERR_INVALID;
	if ((cmd & CTL_IOC_IN) && size > 0) {
		if (int r = cuse_copy_in(arg, frame, size))
			return r;
	}
	int res = answer(cmd, frame);
	if (res == 0 && (cmd & CTL_IOC_OUT) && size > 0)
		res = cuse_copy_out(frame, arg, size);
	return res;
}

int
hrw_card_poll(cuse_dev *, int, int)
{
	return CUSE_POLL_NONE;
}
