// Announcements: they leave from the system port 0:1 and reach its
// subscribers only, routed as any event.  Everything here runs with hrw_mtx
// held.
#include "route/announce.h"

#include <cstring>

#include "core/client.h"
#include "route/route.h"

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
