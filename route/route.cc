// Routing: one event from its source port to where its `dest` says, and
// delivery of one event into one destination port.
//
// `dest.client` 254 means the live subscriptions of the source port, 255
// every client but the sender that set SNDRV_SEQ_FILTER_BROADCAST, any
// other number that client; `dest.port` 255 then means each of its ports.
// Client 0 takes only queue control at port 0, which acts on its queue and
// is told from 0:0 to that port's subscribers; an echo goes back to the
// sender whatever its address.  A note with duration goes out as a note-on,
// and its note-off is filed to follow it.
//
// The caller holds hrw_mtx for the whole call, so an event reaches all its
// destinations before any other thread looks at the sequencer again.
// Nothing here allocates or waits (but for the bounded device write inside
// hrw_midi_out).  Undeliverable events are dropped; only full rings and
// failed device writes count, in the origin's event_lost.
//
// Every delivery of one event to one destination port is hrw_deliver: the
// type filter, stamping, conversion to what the reader takes, the ring
// append or the device's bytes, and the loss.  Its first case, a classic
// event to a reader of classic events or a device, is the common one.  The
// write method routes the plain events it finds in a row (classic, direct,
// to the subscribers of one port) as a run: the destinations are looked up
// once for the run, and each event goes to each of them through the same
// hrw_deliver, so what each destination receives, and in which order, is
// what the events one by one would have given.
//
// Each delivery stamps a copy of its own: the subscribers after it, and the
// caller (the write method sends SysEx pieces from one buffer and decides
// by `queue` whether to route or schedule the next), see the event as it
// came in apart from `dest`.
#include "route/route.h"

#include <cstdlib>
#include <cstring>

#include "core/client.h"
#include "core/event.h"
#include "core/lock.h"
#include "core/port.h"
#include "core/subscription.h"
#include "midi/ump.h"
#include "queue/clock.h"
#include "queue/queue.h"
#include "queue/schedule.h"
#include "route/control.h"
#include "route/midi_out.h"

// The SysEx a client sends as UMP packets, gathered for the readers that
// take it as one classic event.  One message at a time per client, of one
// port and group; a message longer than an event can carry is dropped for
// them (the UMP readers still get its packets).
struct hrw_sysex_gather {
	uint8_t port;
	uint8_t group;
	uint8_t open;
	uint32_t len;
	uint8_t data[HRW_MAX_EXT_LEN];
};

namespace {

// Subscribers a run of events is delivered to at once; a port with more
// routes its runs one event at a time.
constexpr int HRW_RUN_DESTS = 16;

bool
hrw_type_accepted(const hrw_client *c, uint8_t type) HRW_REQUIRES(hrw_mtx)
{
	if (!(c->filter & SNDRV_SEQ_FILTER_USE_EVENT))
		return true;
	return (c->event_filter[type / 8] >> (type % 8)) & 1;
}

// Where one delivery goes, looked up once for as many events as go there:
// its address, the client and port that take it, the subscription it goes
// over (null: none), whether the delivery is stamped, and whether a
// classic event goes there as it stands (a reader of classic events, or a
// device).
struct hrw_target {
	snd_seq_addr addr;
	hrw_client *dst;
	hrw_port *port;
	hrw_subscription *sub;
	bool stamps;
	bool classic;
};

// The target at `to` over `sub`; false when the client is gone or takes
// nothing, or the port is missing or cannot be written to.
inline bool
hrw_target_at(hrw_client *origin, snd_seq_addr to, hrw_subscription *sub, hrw_target *t) HRW_REQUIRES(hrw_mtx)
{
	hrw_client *c = origin->number == to.client ? origin : hrw_find_client(to.client);
	if (c == nullptr || !(c->status & HRW_CAN_RECEIVE))
		return false;
	hrw_port *port = hrw_find_port(c, to.port);
	if (port == nullptr || !(port->capability & SNDRV_SEQ_PORT_CAP_WRITE))
		return false;
	t->addr = to;
	t->dst = c;
	t->port = port;
	t->sub = sub;
	t->stamps =
		(port->ts_flags & HRW_TS_ON) || (sub != nullptr && (sub->info.flags & SNDRV_SEQ_PORT_SUBS_TIMESTAMP));
	t->classic = c->type == hrw_client_type::device ||
	             (c->type == hrw_client_type::user && c->midi_version == SNDRV_SEQ_CLIENT_LEGACY_MIDI);
	return true;
}

// Port stamping first; the subscription's request only when the port did
// not stamp (stamping off, or its queue not allocated).
void
hrw_stamp_delivery(const hrw_port *port, const hrw_subscription *sub, snd_seq_event *ev) HRW_REQUIRES(hrw_mtx)
{
	if ((port->ts_flags & HRW_TS_ON) &&
	    hrw_stamp_event(static_cast<uint32_t>(port->ts_queue), (port->ts_flags & HRW_TS_REAL) != 0, ev))
		return;
	if (sub != nullptr && (sub->info.flags & SNDRV_SEQ_PORT_SUBS_TIMESTAMP))
		(void)hrw_stamp_event(sub->info.queue, (sub->info.flags & SNDRV_SEQ_PORT_SUBS_TIME_REAL) != 0, ev);
}

// What the reader gets of `in`: the event converted to the MIDI version of
// the client, or of the port for a MIDI 1.0 port of a MIDI 2.0 client, in
// the port's group; as it is for a client that asked for no conversion (a
// UMP packet has no 28-byte form, so a classic reader then gets nothing).
// Device clients speak MIDI 1.0 bytes.
int
hrw_delivered_forms(const hrw_client *dst, const hrw_port *port, const hrw_event *in, hrw_event out[HRW_UMP_MAX_OUT])
	HRW_REQUIRES(hrw_mtx)
{
	uint32_t version = SNDRV_SEQ_CLIENT_LEGACY_MIDI;
	if (dst->type == hrw_client_type::user) {
		version = dst->midi_version;
		if (dst->filter & SNDRV_SEQ_FILTER_NO_CONVERT) {
			if (hrw_is_ump(&in->ev) && version == SNDRV_SEQ_CLIENT_LEGACY_MIDI)
				return 0;
			out[0] = *in;
			return 1;
		}
		if (version == SNDRV_SEQ_CLIENT_UMP_MIDI_2_0 && (port->ump_flags & SNDRV_SEQ_PORT_FLG_IS_MIDI1))
			version = SNDRV_SEQ_CLIENT_UMP_MIDI_1_0;
	}
	return hrw_ump_convert(in, version, port->ump_group - 1, out);
}

// The client's group filter: bit 0 drops groupless packets, bit 1 + g
// the packets of group g.
bool
hrw_group_accepted(const hrw_client *c, const hrw_event *e) HRW_REQUIRES(hrw_mtx)
{
	if (!hrw_is_ump(&e->ev))
		return true;
	uint32_t w[4];
	hrw_ump_words(e, w);
	return !((c->group_filter >> (hrw_ump_group(w[0]) + 1)) & 1);
}

// To one port of `dst`, or to each of its ports for port 255, on behalf of
// `sender` and without a subscription; each delivery makes the usual
// checks (a port without write access takes nothing).
void
hrw_deliver_to_client(hrw_client *sender, hrw_client *dst, uint8_t port, snd_seq_event *ev) HRW_REQUIRES(hrw_mtx)
{
	if (port != SNDRV_SEQ_ADDRESS_BROADCAST) {
		ev->dest.client = static_cast<uint8_t>(dst->number);
		ev->dest.port = port;
		hrw_deliver_event(sender, ev, nullptr);
		return;
	}
	for (hrw_port *p = dst->ports.first; p != nullptr; p = p->link.next) {
		ev->dest = p->addr;
		hrw_deliver_event(sender, ev, nullptr);
	}
}

// Whether the `cells` of what one copy of an event becomes fit in the
// reader's ring, where they go in whole; when not, that copy is one loss,
// counted for `origin`, and the reader learns of the overrun.
bool
hrw_room_for(hrw_client *origin, hrw_client *dst, uint32_t cells) HRW_REQUIRES(hrw_mtx)
{
	if (hrw_ring_fits(dst, cells))
		return true;
	origin->event_lost++;
	return false;
}

// A classic SysEx event to a UMP reader, as its 7-bit data packets in the
// port's group: all of them, or none when the ring has no room for all,
// which is one loss.
void
hrw_deliver_sysex_packets(hrw_client *origin, hrw_client *dst, const hrw_port *port, const hrw_event *in)
	HRW_REQUIRES(hrw_mtx)
{
	const uint32_t group = port->ump_group > 0 ? static_cast<uint32_t>(port->ump_group - 1) : 0;
	const uint32_t n = hrw_ump_sysex_count(&in->ev);
	const hrw_event first = hrw_ump_sysex_packet(in, group, 0);
	if (!hrw_type_accepted(dst, first.ev.type) || !hrw_group_accepted(dst, &first))
		return;
	if (!hrw_room_for(origin, dst, n))
		return;
	for (uint32_t k = 0; k < n; k++) {
		const hrw_event p = k == 0 ? first : hrw_ump_sysex_packet(in, group, k);
		(void)hrw_ring_append(dst, &p.ev);
	}
}

// The classic form of the UMP packet being dispatched, when it is a SysEx
// packet that ends a message; null otherwise.
const snd_seq_event *hrw_sysex_whole HRW_GUARDED_BY(hrw_mtx);

// Adds the SysEx packet `ev` of client `c` to its message; true when that
// ends the message, which is then `*whole` (its bytes in the client's
// gathering buffer, or in `small` for a packet that is a message alone).
bool
hrw_sysex_gather_packet(hrw_client *c, const snd_seq_event *ev, snd_seq_event *whole,
                        uint8_t small[HRW_SYSEX_PACKET + 2]) HRW_REQUIRES(hrw_mtx)
{
	const hrw_event e = hrw_event_of(ev);
	uint32_t w[4];
	hrw_ump_words(&e, w);
	uint8_t b[HRW_SYSEX_PACKET];
	uint32_t status;
	const int n = hrw_ump_sysex7(w, b, &status);
	if (n < 0)
		return false;
	const uint8_t group = static_cast<uint8_t>(hrw_ump_group(w[0]));
	const uint8_t *data;
	uint32_t len;
	if (status == HRW_SYSEX_COMPLETE) {
		small[0] = 0xF0;
		memcpy(small + 1, b, static_cast<size_t>(n));
		small[n + 1] = 0xF7;
		data = small;
		len = static_cast<uint32_t>(n) + 2;
	} else {
		// Only a program writes UMP packets.
		hrw_program *p = c->program;
		if (p == nullptr)
			return false;
		hrw_sysex_gather *g = p->sysex_gather;
		if (status == HRW_SYSEX_START) {
			// Once per client, at its first long message.
			if (g == nullptr)
				g = p->sysex_gather = static_cast<hrw_sysex_gather *>(malloc(sizeof(hrw_sysex_gather)));
			if (g == nullptr)
				return false;
			g->port = ev->source.port;
			g->group = group;
			g->open = 1;
			g->data[0] = 0xF0;
			g->len = 1;
		} else if (g == nullptr || !g->open || g->port != ev->source.port || g->group != group) {
			return false;
		}
		const uint32_t end = status == HRW_SYSEX_END ? 1 : 0;
		if (HRW_MAX_EXT_LEN - g->len < static_cast<uint32_t>(n) + end) {
			g->open = 0;
			return false;
		}
		memcpy(g->data + g->len, b, static_cast<size_t>(n));
		g->len += static_cast<uint32_t>(n);
		if (!end)
			return false;
		g->data[g->len++] = 0xF7;
		g->open = 0;
		data = g->data;
		len = g->len;
	}
	*whole = *ev;
	whole->flags &= ~(SNDRV_SEQ_EVENT_LENGTH_MASK | SNDRV_SEQ_EVENT_UMP);
	memset(&whole->data, 0, sizeof(whole->data));
	whole->type = SNDRV_SEQ_EVENT_SYSEX;
	hrw_set_ext(whole, data, len);
	return true;
}

void hrw_deliver(hrw_client *origin, const hrw_target &t, const snd_seq_event *evs, int n) HRW_REQUIRES(hrw_mtx);

// hrw_deliver but for its common case.
void
hrw_deliver_other(hrw_client *origin, const hrw_target &t, const snd_seq_event *evs, int n) HRW_REQUIRES(hrw_mtx)
{
	hrw_client *dst = t.dst;
	const bool user = dst->type == hrw_client_type::user;
	const bool no_convert = user && (dst->filter & SNDRV_SEQ_FILTER_NO_CONVERT);
	// A UMP SysEx packet reaches a reader of classic events, and a device,
	// as the whole message it ends (gathered by dispatch), or not at all.
	const snd_seq_event *ev = evs;
	if (hrw_is_ump(ev) && t.classic && hrw_sysex_whole != nullptr && !no_convert && hrw_ump_is_sysex7(ev))
		ev = evs = hrw_sysex_whole;
	// Classic events for a classic reader or a device go as they are,
	// copied only to be stamped.
	if (t.classic && !hrw_is_ump(ev)) {
		for (int i = 0; i < n; i++) {
			ev = &evs[i];
			if (!hrw_type_accepted(dst, ev->type))
				continue;
			snd_seq_event stamped;
			if (t.stamps) {
				stamped = *ev;
				hrw_stamp_delivery(t.port, t.sub, &stamped);
				ev = &stamped;
			}
			if (!user)
				hrw_midi_out(origin, dst, ev);
			else
				origin->event_lost += hrw_ring_append_to(dst, ev, t.addr) ? 0 : 1;
		}
		return;
	}

	// Anything else goes one event at a time.
	if (n > 1) {
		for (int i = 0; i < n; i++)
			hrw_deliver(origin, t, &evs[i], 1);
		return;
	}
	hrw_event copy = hrw_event_of(ev);
	copy.ev.dest = t.addr;
	if (t.stamps)
		hrw_stamp_delivery(t.port, t.sub, &copy.ev);

	if (user && !no_convert && ev->type == SNDRV_SEQ_EVENT_SYSEX && hrw_is_variable(ev)) {
		hrw_deliver_sysex_packets(origin, dst, t.port, &copy);
		return;
	}

	// The type filter looks at what the reader gets, after conversion.
	hrw_event out[HRW_UMP_MAX_OUT];
	const int forms = hrw_delivered_forms(dst, t.port, &copy, out);
	if (dst->type == hrw_client_type::device) {
		for (int i = 0; i < forms; i++)
			if (hrw_type_accepted(dst, out[i].ev.type))
				hrw_midi_out(origin, dst, &out[i].ev);
		return;
	}
	if (!user)
		return;
	// What one copy becomes (a controller pair, (N)RPN's four controllers)
	// goes in whole or is one loss: never half a pair, nor a loss for each
	// part.
	int keep = 0;
	uint32_t cells = 0;
	for (int i = 0; i < forms; i++) {
		if (!hrw_type_accepted(dst, out[i].ev.type) || !hrw_group_accepted(dst, &out[i]))
			continue;
		cells += hrw_event_cells(&out[i].ev);
		out[keep++] = out[i];
	}
	if (keep == 0 || !hrw_room_for(origin, dst, cells))
		return;
	for (int i = 0; i < keep; i++)
		(void)hrw_ring_append(dst, &out[i].ev);
}

// Delivers the `n` events at `evs` to the target, one after the other,
// addressed to it (their own dest is not looked at): the type filter,
// stamping, conversion, the ring append or the device's bytes, and the loss
// of what finds no room.  `n` is 1, or more for a run's plain events
// (hrw_is_plain, from hrw_dispatch_run).  Stamping and conversion work on
// copies: the events are left as they came in.  The common case, plain
// events for a classic reader that takes every type and stamps nothing,
// goes straight into its ring here (hrw_ring_append_plain), where the
// callers inline it.
inline void
hrw_deliver(hrw_client *origin, const hrw_target &t, const snd_seq_event *evs, int n) HRW_REQUIRES(hrw_mtx)
{
	hrw_client *dst = t.dst;
	if (t.classic && hrw_is_plain(evs) && dst->type == hrw_client_type::user && !t.stamps &&
	    !(dst->filter & SNDRV_SEQ_FILTER_USE_EVENT)) {
		origin->event_lost += hrw_ring_append_plain(dst, evs, n, t.addr);
		return;
	}
	hrw_deliver_other(origin, t, evs, n);
}

}  // namespace

namespace {

// Whether delivery would now put the ring's event at `cell` into the ring
// as it stands there.
bool
hrw_still_delivered(hrw_client *c, uint32_t cell) HRW_REQUIRES(hrw_mtx)
{
	const uint32_t slot = cell % HRW_IN_RING_SIZE;
	const hrw_event in = {c->program->in_ring[slot], c->program->in_ump3[slot]};
	const bool classic = c->midi_version == SNDRV_SEQ_CLIENT_LEGACY_MIDI;
	const bool no_convert = (c->filter & SNDRV_SEQ_FILTER_NO_CONVERT) != 0;
	// A classic SysEx goes to a UMP reader as packets.
	if (hrw_is_variable(&in.ev))
		return classic || no_convert || in.ev.type != SNDRV_SEQ_EVENT_SYSEX;
	const hrw_port *port = hrw_find_port(c, in.ev.dest.port);
	if (port == nullptr)
		return classic != hrw_is_ump(&in.ev);
	hrw_event out[HRW_UMP_MAX_OUT];
	return hrw_delivered_forms(c, port, &in, out) == 1 && memcmp(&out[0], &in, sizeof(in)) == 0;
}

}  // namespace

void
hrw_ring_reform(hrw_client *c)
{
	hrw_assert_held();
	// Kept events move down over the dropped ones, in order; a cell is
	// moved only to a place at or before its own, so none is overwritten
	// before it is read.
	hrw_program *p = c->program;
	if (p == nullptr)
		return;
	uint32_t w = p->in_read;
	for (uint32_t r = p->in_read; r != p->in_write;) {
		const uint32_t cells = hrw_event_cells(&p->in_ring[r % HRW_IN_RING_SIZE]);
		if (hrw_still_delivered(c, r)) {
			for (uint32_t k = 0; w != r && k < cells; k++) {
				p->in_ring[(w + k) % HRW_IN_RING_SIZE] = p->in_ring[(r + k) % HRW_IN_RING_SIZE];
				p->in_ump3[(w + k) % HRW_IN_RING_SIZE] = p->in_ump3[(r + k) % HRW_IN_RING_SIZE];
			}
			w += cells;
		} else {
			if (hrw_client *src = hrw_find_client(p->in_ring[r % HRW_IN_RING_SIZE].source.client))
				src->event_lost++;
			c->status |= HRW_OVERRUN;
		}
		r += cells;
	}
	p->in_write = w;
}

void
hrw_sysex_forget(hrw_client *c)
{
	if (hrw_program *p = c->program) {
		free(p->sysex_gather);
		p->sysex_gather = nullptr;
	}
}

void
hrw_deliver_event(hrw_client *origin, snd_seq_event *ev, hrw_subscription *sub)
{
	hrw_target t;
	if (hrw_target_at(origin, ev->dest, sub, &t))
		hrw_deliver(origin, t, ev, 1);
}

void
hrw_dispatch_run(hrw_client *client, snd_seq_event *evs, int n)
{
	hrw_assert_held();
	if (n == 0)
		return;
	hrw_port *src = hrw_find_port(client, evs[0].source.port);
	if (src == nullptr)
		return;

	// Nothing a delivery does changes who takes the next event: routing
	// neither waits nor lets go of the lock, and a full ring is looked at
	// for each event.
	hrw_target dests[HRW_RUN_DESTS];
	int nd = 0;
	for (hrw_subscription *sub = src->c_src.head.first; sub != nullptr; sub = sub->src_link.next) {
		if (sub->links != 2)
			continue;
		if (nd == HRW_RUN_DESTS) {
			for (int i = 0; i < n; i++)
				hrw_dispatch_event(client, &evs[i]);
			return;
		}
		if (hrw_target_at(client, sub->info.dest, sub, &dests[nd]))
			nd++;
	}
	// A lone destination takes the run at once; several take each event
	// in turn, as the events one by one would reach them.
	if (nd == 1) {
		hrw_deliver(client, dests[0], evs, n);
		return;
	}
	for (int i = 0; i < n; i++)
		for (int d = 0; d < nd; d++)
			hrw_deliver(client, dests[d], &evs[i], 1);
}

void
hrw_steer_queue(const snd_seq_event *ev)
{
	snd_seq_event notice;
	hrw_client *sys = hrw_system_client();
	if (hrw_queue_control(ev, &notice) && sys != nullptr)
		hrw_dispatch_event(sys, &notice);
}

void
hrw_dispatch_event(hrw_client *client, snd_seq_event *ev)
{
	hrw_assert_held();
	// Client 0 takes nothing but queue control at its timer port, which
	// acts here and goes nowhere else.  (An echo goes back to its sender
	// whatever its address.)
	if (ev->dest.client == SNDRV_SEQ_CLIENT_SYSTEM && ev->type != SNDRV_SEQ_EVENT_ECHO) {
		hrw_steer_queue(ev);
		return;
	}

	hrw_port *src = hrw_find_port(client, ev->source.port);
	if (src == nullptr)
		return;

	if (ev->type == SNDRV_SEQ_EVENT_ECHO) {
		ev->dest = ev->source;
		if ((src->capability & SNDRV_SEQ_PORT_CAP_WRITE) && !hrw_ring_append(client, ev))
			client->event_lost++;
		return;
	}

	// A note with duration reaches its destinations as a note-on, which
	// is what readers and devices know; its note-off is filed from the
	// note as it came.
	const bool note = ev->type == SNDRV_SEQ_EVENT_NOTE && !hrw_is_ump(ev);
	snd_seq_event note_on;
	snd_seq_event *out = ev;
	if (note) {
		note_on = *ev;
		note_on.type = SNDRV_SEQ_EVENT_NOTEON;
		out = &note_on;
	}

	// A UMP SysEx packet that ends a message carries that message whole
	// to the readers of classic events.
	snd_seq_event whole;
	uint8_t small[HRW_SYSEX_PACKET + 2];
	const snd_seq_event *outer = hrw_sysex_whole;
	hrw_sysex_whole = nullptr;
	if (hrw_ump_is_sysex7(ev) && hrw_sysex_gather_packet(client, ev, &whole, small))
		hrw_sysex_whole = &whole;

	const uint8_t port = ev->dest.port;
	switch (ev->dest.client) {
	case SNDRV_SEQ_ADDRESS_SUBSCRIBERS:
		for (hrw_subscription *sub = src->c_src.head.first; sub != nullptr; sub = sub->src_link.next) {
			if (hrw_target t; sub->links == 2 && hrw_target_at(client, sub->info.dest, sub, &t))
				hrw_deliver(client, t, out, 1);
		}
		break;
	case SNDRV_SEQ_ADDRESS_BROADCAST:
		// Every client that asked for broadcasts but the sender, which
		// knows what it sent.
		for (hrw_client *c = hrw_clients.first; c != nullptr; c = c->link.next)
			if (c != client && (c->filter & SNDRV_SEQ_FILTER_BROADCAST))
				hrw_deliver_to_client(client, c, port, out);
		break;
	default:
		if (hrw_client *dst = hrw_find_client(ev->dest.client))
			hrw_deliver_to_client(client, dst, port, out);
		break;
	}

	hrw_sysex_whole = outer;

	if (note)
		hrw_schedule_note_off(client, ev);
}
