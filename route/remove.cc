// Removal: a port deleted with its subscriptions, a client taken off.
//
// Deleting a port first drops both subscription sides (which announces the
// ends to the other owners), then announces that the port is gone while it
// is still on the list.  Everything here runs with hrw_mtx held.
#include "route/remove.h"

#include <cstdlib>

#include "core/check.h"
#include "core/client.h"
#include "core/port.h"
#include "queue/queue.h"
#include "route/announce.h"
#include "route/midi_out.h"
#include "route/route.h"
#include "route/subscription.h"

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
	hrw_drop_client_events(c);
	hrw_midi_out_forget(c->number);
	hrw_sysex_forget(c);
	hrw_announce_client(SNDRV_SEQ_EVENT_CLIENT_EXIT, c->number);
}
