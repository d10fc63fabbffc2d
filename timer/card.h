// The control node of card 0, /dev/snd/controlC0, where no kernel card is.
//
// libasound resolves the CARD= of a timer's name ("hw:CLASS=1,...,CARD=0")
// by opening card 0's control node and asking for its card info, and
// programs that list timers name them that way, so on a system without a
// sound card they could open none.  This node answers as a card with
// nothing on it: its info, no controls, and no PCM, raw MIDI, UMP or
// hardware-dependent devices.
#pragma once

#include <stdint.h>

#include "host/cuse.h"
#include "timer/timer.h"

struct snd_ctl_card_info {
	int32_t card;
	int32_t pad;
	char id[16];
	char driver[16];
	char name[32];
	char longname[80];
	char reserved_[16];
	char mixername[80];
	char components[128];
};

struct snd_ctl_elem_list {
	uint32_t offset;
	uint32_t space;
	uint32_t used;
	uint32_t count;
	void *pids;
	unsigned char reserved[50];
};

constexpr int32_t HRW_CTL_VERSION = (2 << 16) | (0 << 8) | 8;

constexpr unsigned long
hrw_ctl_word(bool in, bool out, unsigned nr, unsigned size)
{
	return (hrw_tmr_word(in, out, nr, size) & ~0xff00ul) | ('U' << 8);
}
constexpr unsigned long SNDRV_CTL_IOCTL_PVERSION = hrw_ctl_word(false, true, 0x00, 4);
constexpr unsigned long SNDRV_CTL_IOCTL_CARD_INFO = hrw_ctl_word(false, true, 0x01, sizeof(snd_ctl_card_info));
constexpr unsigned long SNDRV_CTL_IOCTL_ELEM_LIST = hrw_ctl_word(true, true, 0x10, sizeof(snd_ctl_elem_list));
constexpr unsigned long SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS = hrw_ctl_word(true, true, 0x16, 4);
constexpr unsigned long SNDRV_CTL_IOCTL_HWDEP_NEXT_DEVICE = hrw_ctl_word(true, true, 0x20, 4);
constexpr unsigned long SNDRV_CTL_IOCTL_PCM_NEXT_DEVICE = hrw_ctl_word(false, true, 0x30, 4);
constexpr unsigned long SNDRV_CTL_IOCTL_RAWMIDI_NEXT_DEVICE = hrw_ctl_word(true, true, 0x40, 4);
constexpr unsigned long SNDRV_CTL_IOCTL_UMP_NEXT_DEVICE = hrw_ctl_word(true, true, 0x43, 4);
constexpr unsigned long SNDRV_CTL_IOCTL_POWER_STATE = hrw_ctl_word(false, true, 0xd1, 4);

// Where the node stands, below /dev.
constexpr const char *HRW_CARD_NODE = "snd/controlC0";

// The node's methods (host/cuse.h).
int hrw_card_open(cuse_dev *dev, int fflags);
int hrw_card_close(cuse_dev *dev, int fflags);
int hrw_card_read(cuse_dev *dev, int fflags, void *buf, int len);
int hrw_card_write(cuse_dev *dev, int fflags, const void *buf, int len);
int hrw_card_ioctl(cuse_dev *dev, int fflags, unsigned long cmd, void *arg);
int hrw_card_poll(cuse_dev *dev, int fflags, int events);
