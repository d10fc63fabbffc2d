// The four subscription requests.  Each runs with hrw_mtx held on the
// argument buffer the dispatcher copied in.
#include "core/client.h"
#include "core/port.h"
#include "core/subscription.h"
#include "frontend/error.h"
#include "frontend/requests.h"
#include "host/cuse.h"
#include "route/subscription.h"

// Handles making, removing and looking up subscriptions between ports. The first two calls pass
// the request on and translate its result with hrw_host_code, while the two lookups walk a port's
// subscription list themselves and overwrite the argument only on success.
int
hrw_ioctl_subscribe_port(hrw_client *caller, void *arg)
{
	return hrw_host_code(hrw_subscribe_request(caller, static_cast<const snd_seq_port_subscribe *>(arg)));
}

int
hrw_ioctl_unsubscribe_port(hrw_client *caller, void *arg)
{
	return hrw_host_code(hrw_unsubscribe_request(caller, static_cast<const snd_seq_port_subscribe *>(arg)));
}

int
hrw_ioctl_get_subscription(hrw_client *, void *arg)
{
	snd_seq_port_subscribe *req = static_cast<snd_seq_port_subscribe *>(arg);
	hrw_client *sc;
	hrw_port *sp = hrw_port_at(req->sender, &sc);
	// An unknown sender gives EINVAL through the FUSE host, whereas a known sender without this
	// subscription gives ENODEV.
	if (sp == nullptr)
		return CUSE_ERR_INVALID;

	// The list belongs to the sender's port, so only the destination is left to compare.
	for (hrw_subscription *s = sp->c_src.head.first; s != nullptr; s = s->src_link.next) {
		if (hrw_same_addr(s->info.dest, req->dest)) {
			*req = s->info;
			return 0;
		}
	}
	return CUSE_ERR_NO_DEVICE;
}

int
hrw_ioctl_query_subs(hrw_client *, void *arg)
{
	snd_seq_query_subs *q = static_cast<snd_seq_query_subs *>(arg);
	hrw_client *owner;
	hrw_port *port = hrw_port_at(q->root, &owner);
	if (port == nullptr)
		return CUSE_ERR_NO_DEVICE;
	if (q->type != SNDRV_SEQ_QUERY_SUBS_READ && q->type != SNDRV_SEQ_QUERY_SUBS_WRITE)
		return CUSE_ERR_NO_DEVICE;
	const hrw_side side = q->type == SNDRV_SEQ_QUERY_SUBS_READ ? hrw_side::src : hrw_side::dst;
	if (q->index < 0)
		return CUSE_ERR_NO_DEVICE;

	const hrw_subs_list &list = hrw_side_list(port, side);
	hrw_subscription *s = list.head.first;
	// Index 0 takes the first entry and index 2 follows two links; an index equal to the list's
	// length ends on null.
	for (int32_t i = 0; s != nullptr && i < q->index; i++)
		s = hrw_side_next(s, side);
	if (s == nullptr)
		return CUSE_ERR_NO_DEVICE;

	q->num_subs = list.count;
	// Reports the far end: the root is already the other one.
	q->addr = side == hrw_side::src ? s->info.dest : s->info.sender;
	q->queue = s->info.queue;
	q->flags = s->info.flags;
	return 0;
}
