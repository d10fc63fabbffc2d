// Events of the MIDI parser and encoder tables, built from their fields;
// everything not named is zero.
#pragma once

#include <cstring>
#include <vector>

#include "core/alsa.h"
#include "core/client.h"
#include "core/lock.h"
#include "core/port.h"
#include "core/subscription.h"
#include "frontend/requests.h"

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

// Gives a user client a port 0 that takes events and, subscribed to the
// announce port 0:1, announcements; null when it cannot.  Takes hrw_mtx
// itself.
inline hrw_port *
midi_listen_port(hrw_client *user)
{
	hrw_lock();
	hrw_port *p = hrw_create_port(user, 0);
	if (p != nullptr) {
		p->capability = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
		snd_seq_port_subscribe req = {};
		req.sender = {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE};
		req.dest = p->addr;
		if (hrw_ioctl_subscribe_port(user, &req) != 0)
			p = nullptr;
		user->in_read = user->in_write;  // past the announcement of that
	}
	hrw_unlock_quiet();
	return p;
}
