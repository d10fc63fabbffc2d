// Events of the MIDI parser and encoder tables, built from their fields;
// everything not named is zero.
#pragma once

#include <cstring>
#include <list>
#include <vector>

#include "core/alsa.h"
#include "core/client.h"
#include "core/event.h"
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

// Bytes that a test's variable-length events point at, kept as long as the
// test program runs.
inline const uint8_t *
midi_keep(std::vector<uint8_t> bytes)
{
	static std::list<std::vector<uint8_t>> kept;
	kept.push_back(std::move(bytes));
	return kept.back().data();
}

// A variable-length event of `type` with `bytes` as its data.
inline snd_seq_event
midi_variable(uint8_t type, std::vector<uint8_t> bytes)
{
	snd_seq_event ev = {};
	ev.type = type;
	const uint32_t n = static_cast<uint32_t>(bytes.size());
	hrw_set_ext(&ev, midi_keep(std::move(bytes)), n);
	return ev;
}

inline snd_seq_event
midi_sysex(std::vector<uint8_t> bytes)
{
	return midi_variable(SNDRV_SEQ_EVENT_SYSEX, std::move(bytes));
}

// The data of a variable-length event as a vector.
inline std::vector<uint8_t>
midi_data(const snd_seq_event &ev)
{
	const uint8_t *d = hrw_ext_data(&ev);
	return std::vector<uint8_t>(d, d + hrw_ext_len(&ev));
}

// Takes the next event out of the client's input ring, a variable-length
// one with its data (kept as midi_keep keeps it).  hrw_mtx held.
inline snd_seq_event
midi_take(hrw_client *c)
{
	snd_seq_event ev = c->program->in_ring[c->program->in_read % HRW_IN_RING_SIZE];
	const uint32_t cells = hrw_event_cells(&ev);
	if (hrw_is_variable(&ev)) {
		std::vector<uint8_t> data(hrw_ext_len(&ev));
		hrw_ring_bytes_out(c, c->program->in_read + 1, data.data(), static_cast<uint32_t>(data.size()));
		hrw_set_ext(&ev, midi_keep(std::move(data)), hrw_ext_len(&ev));
	}
	c->program->in_read += cells;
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
		user->program->in_read = user->program->in_write;  // past the announcement of that
	}
	hrw_unlock_quiet();
	return p;
}
