// Kernel headers before 6.5 (a Debian 12 without its updates) lack the
// MIDI 2.0 parts of the interface; the few the tests use, as the published
// header defines them, and a client's MIDI version at its offset.
#pragma once

#include <sound/asequencer.h>
#include <sys/ioctl.h>

#include <cstring>

#ifndef SNDRV_SEQ_IOCTL_USER_PVERSION
#define SNDRV_SEQ_IOCTL_USER_PVERSION _IOW('S', 0x04, int)
#endif
#ifndef SNDRV_SEQ_CLIENT_UMP_MIDI_1_0
#define SNDRV_SEQ_CLIENT_LEGACY_MIDI 0
#define SNDRV_SEQ_CLIENT_UMP_MIDI_1_0 1
#define SNDRV_SEQ_CLIENT_UMP_MIDI_2_0 2
struct snd_seq_ump_event {
	snd_seq_event_type_t type;
	unsigned char flags;
	char tag;
	unsigned char queue;
	union snd_seq_timestamp time;
	struct snd_seq_addr source;
	struct snd_seq_addr dest;
	unsigned int ump[4];
};
#endif
#ifndef SNDRV_SEQ_EVENT_UMP
#define SNDRV_SEQ_EVENT_UMP (1 << 5)
#endif

// A client's MIDI version, at the offset where headers before 6.5 keep
// reserved bytes.
inline void
set_midi_version(snd_seq_client_info &ci, unsigned version)
{
	static_assert(sizeof(snd_seq_client_info) == 188);
	memcpy(reinterpret_cast<unsigned char *>(&ci) + 132, &version, sizeof version);
}
