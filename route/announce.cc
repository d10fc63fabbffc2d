// Announcements, and the changes of the sequencer's graph they tell of:
// a port deleted with its subscriptions, a client taken off.
//
// Announcements leave from the system port 0:1 and reach its subscribers
// only, routed as any event.  Deleting a port first drops both subscription
// sides (which announces the ends to the other owners), then announces
// that the port is gone while it is still on the list.  Everything here
// runs with hrw_mtx held.
#include "route/announce.h"

#include <cstdlib>
#include <cstring>

#include "core/check.h"
#include "core/client.h"
#include "queue/queue.h"
#include "route/midi_out.h"
#include "route/route.h"
#include "route/subscription.h"

snd_seq_event
hrw_announcement(uint8_t type, uint8_t dest_client, uint8_t dest_port)
{
	snd_seq_event ev;

	memset(&ev, 0, sizeof(ev));
	ev.type = type;
	ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
	ev.source.client = SNDRV_SEQ_CLIENT_SYSTEM;
	ev.source.port = SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE;
	ev.dest.client = dest_client;
	ev.dest.port = dest_port;
	return ev;
}

void
hrw_announce(snd_seq_event *ev)
{
	hrw_client *sys = hrw_system_client();
	if (sys == nullptr)
		return;
	ev->source.client = SNDRV_SEQ_CLIENT_SYSTEM;
	ev->source.port = SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE;
	ev->dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	ev->dest.port = SNDRV_SEQ_ADDRESS_UNKNOWN;
	hrw_dispatch_event(sys, ev);
}

void
hrw_announce_port(uint8_t type, uint8_t client, uint8_t port)
{
	snd_seq_event ev = hrw_announcement(type, 0, 0);
	ev.data.addr.client = client;
	ev.data.addr.port = port;
	hrw_announce(&ev);
}

void
hrw_delete_port(hrw_client *client, hrw_port *port)
{
	hrw_drop_port_subscriptions(port, hrw_side::src);
	hrw_drop_port_subscriptions(port, hrw_side::dst);
	// Only a fault in the subscription code leaves anything here; a port
	// freed with records still pointing at it would corrupt other lists.
	HRW_ASSERT(port->c_src.count == 0);
	HRW_ASSERT(port->c_dst.count == 0);

	hrw_announce_port(SNDRV_SEQ_EVENT_PORT_EXIT, port->addr.client, port->addr.port);

	hrw_tq_remove<&hrw_port::link>(client->ports, port);
	client->port_of[port->addr.port] = nullptr;
	hrw_bit_clear(client->port_numbers, port->addr.port);
	client->num_ports--;
	free(port);
}

void
hrw_client_remove(hrw_client *c)
{
	hrw_assert_held();
	while (c->ports.first != nullptr)
		hrw_delete_port(c, c->ports.first);
	hrw_tq_remove<&hrw_client::link>(hrw_clients, c);
	hrw_client_table[c->number] = nullptr;
	hrw_bit_clear(hrw_client_numbers, c->number);
	hrw_bit_clear(hrw_wake_pending, c->number);
	hrw_bit_clear(hrw_room_pending, c->number);
	hrw_release_client_queues(c->number);
	// Its scheduled events go with it, so none is ever sent in the name of
	// a later client that gets the same number; the bytes it sent to
	// devices still go out, charged to nobody.
	hrw_drop_client_events(c->number);
	hrw_midi_out_forget(c->number);
	hrw_sysex_forget(c);
	hrw_announce_client(SNDRV_SEQ_EVENT_CLIENT_EXIT, c->number);
}
