// Events of the MIDI parser and encoder tables, built from their fields;
// everything not named is zero.
#pragma once

#include <cstring>
#include <vector>

#include "core/alsa.h"

inline snd_seq_event
midi_note(uint8_t type, uint8_t ch, uint8_t n, uint8_t v)
{
	snd_seq_event ev = {};
	ev.type = type;
	ev.data.note.channel = ch;
	ev.data.note.note = n;
	ev.data.note.velocity = v;
	return ev;
}

inline snd_seq_event
midi_ctrl(uint8_t type, uint8_t ch, uint32_t param, int32_t value)
{
	snd_seq_event ev = {};
	ev.type = type;
	ev.data.control.channel = ch;
	ev.data.control.param = param;
	ev.data.control.value = value;
	return ev;
}

inline snd_seq_event
midi_bare(uint8_t type)
{
	snd_seq_event ev = {};
	ev.type = type;
	return ev;
}

inline snd_seq_event
midi_sysex(std::vector<uint8_t> bytes)
{
	snd_seq_event ev = {};
	ev.type = SNDRV_SEQ_EVENT_SYSEX;
	ev.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
	ev.data.ext.len = static_cast<uint32_t>(bytes.size());
	memcpy(ev.data.ext.ptr, bytes.data(), bytes.size());
	return ev;
}
