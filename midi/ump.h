// Universal MIDI Packets: the event form of clients of MIDI version 1 and 2,
// and the conversions that delivery applies between it and the classic
// event of version 0 clients and MIDI devices.
//
// Classic events and MIDI 1.0 UMP (message types 1 and 2) carry the same
// messages; MIDI 2.0 channel voice (type 4) carries them with wider values,
// scaled up by the min-centre-max rule and down by truncation.  SysEx goes
// as 7-bit data packets (type 3) of at most six bytes, without F0 and F7;
// their status (complete, start, continue, end) comes from the F0 and F7
// inside the classic event.  A classic SysEx event makes any number of
// packets (hrw_ump_sysex_*); the packets of one message make one classic
// event only together, which routing gathers (hrw_ump_sysex7 reads one).
// Nothing here keeps state between events.
#pragma once

#include <cstdint>

#include "core/alsa.h"
#include "core/event.h"

// Most events one conversion makes (a MIDI 2.0 RPN becomes four MIDI 1.0
// controllers).
constexpr int HRW_UMP_MAX_OUT = 4;

// The four words of a UMP event, and the reverse, which also marks the
// event as UMP and fixed-length.
void hrw_ump_words(const hrw_event *e, uint32_t w[4]);
void hrw_ump_set_words(hrw_event *e, const uint32_t w[4]);

// The group (0..15) of a packet, or -1 for the groupless message types
// (utility, stream).
int hrw_ump_group(uint32_t w0);

// The channel (0..15) of a channel voice packet (MIDI 1.0 or 2.0), or -1;
// with `note` set for the note messages (note-off, note-on, key pressure).
int hrw_ump_channel(uint32_t w0, bool *note);
// True for a note-off packet.
bool hrw_ump_is_note_off(uint32_t w0);

// Turns `in` into what a reader of MIDI version `version` receives
// (SNDRV_SEQ_CLIENT_LEGACY_MIDI, _UMP_MIDI_1_0 or _UMP_MIDI_2_0).  `group`
// (0..15) is the group of the receiving port, put into every packet made or
// passed on; -1 keeps a packet's group and makes new packets in group 0.
// Classic events without a UMP form go to UMP readers as they are; UMP
// packets without a classic form make nothing for a classic reader.  SysEx
// makes nothing either way: a classic one goes through hrw_ump_sysex_packet,
// packets to classic readers are gathered by routing.
// Returns the number of events written to `out`.
int hrw_ump_convert(const hrw_event *in, uint32_t version, int group, hrw_event out[HRW_UMP_MAX_OUT]);

// The standard up-scaling of a `src_bits` value to `dst_bits` (min-centre-max:
// 0 stays 0, the centre stays the centre, the maximum becomes the maximum).
uint32_t hrw_ump_scale_up(uint32_t value, int src_bits, int dst_bits);

// SysEx 7-bit packet status, bits 20..23 of the first word.
constexpr uint32_t HRW_SYSEX_COMPLETE = 0x0;
constexpr uint32_t HRW_SYSEX_START = 0x1;
constexpr uint32_t HRW_SYSEX_CONTINUE = 0x2;
constexpr uint32_t HRW_SYSEX_END = 0x3;
constexpr uint32_t HRW_SYSEX_PACKET = 6;  // data bytes a packet holds

// The 7-bit data packets a classic variable-length SysEx event (its data
// at data.ext.ptr) becomes: how many, at least one, and packet `k` of them,
// in `group`, with the event's header and type.
uint32_t hrw_ump_sysex_count(const snd_seq_event *ev);
hrw_event hrw_ump_sysex_packet(const hrw_event *in, uint32_t group, uint32_t k);

// Whether the event is a 7-bit data (SysEx) packet.
inline bool
hrw_ump_is_sysex7(const snd_seq_event *ev)
{
	return hrw_is_ump(ev) && (ev->data.raw32[0] >> 28) == 0x3;
}

// The data bytes of a 7-bit data packet, at most six, into `bytes`, and its
// status (0 complete, 1 start, 2 continue, 3 end); -1 for a packet that is
// none or has a status above 3.
int hrw_ump_sysex7(const uint32_t w[4], uint8_t bytes[HRW_SYSEX_PACKET], uint32_t *status);
