// Subscriptions: who may connect whom, linking a record on both port
// sides with the exclusive and duplicate rules, its removal, and the
// announcements of each change.
//
// A record is linked on the sender side, then on the destination side,
// within one hold of hrw_mtx; a refusal at the destination side undoes the
// first link before the lock is released, so routing only ever meets
// records with links == 2.  Every change of one side is announced to that
// side's owner (a user client), except to the client that asked for it
// and except when a port goes (its owner hears the port exit instead).
// A subscribe or unsubscribe request that succeeds is also announced from
// 0:1 to its subscribers.
// A side's exclusive mark goes when the side becomes empty: an exclusive
// record is only ever linked on an empty side, so that is the moment it
// leaves.
//
// A pair of ports has at most one subscription, whatever the flags and
// queue asked for, and a side holds at most HRW_SUBS_PER_SIDE: every
// subscribe walks both sides and every event walks the sender's side under
// hrw_mtx, so neither may grow without bound.
//
// The System client's ports are shared by every client: 0:1 is where
// programs learn of clients and ports, 0:0 where they steer and follow
// the queues.  Nobody may hold a side of them exclusively, and each client
// may hold only HRW_SYSTEM_SUBS_PER_CLIENT subscriptions on one of their
// sides (counted by the client at the other end), while the side has room
// for that many of every client there can be: whatever the others hold, a
// newcomer is never refused for want of room.  A record keeps only the
// fields the interface defines; unknown flag bits and the reserved bytes
// are not stored.
#include "route/subscription.h"

#include <cstdlib>
#include <cstring>

#include "core/client.h"
#include "core/port.h"
#include "route/announce.h"
#include "route/route.h"

namespace {

constexpr uint32_t HRW_SUBS_FLAGS =
	SNDRV_SEQ_PORT_SUBS_EXCLUSIVE | SNDRV_SEQ_PORT_SUBS_TIMESTAMP | SNDRV_SEQ_PORT_SUBS_TIME_REAL;

// Programs listen on one port; a few leave room for odd ones.
constexpr int32_t HRW_SYSTEM_SUBS_PER_CLIENT = 4;
constexpr int32_t HRW_SYSTEM_SUBS_PER_SIDE = HRW_MAX_CLIENTS * HRW_SYSTEM_SUBS_PER_CLIENT;

// The client at the far end of `sub`, seen from the given side.
int
hrw_far_client(const hrw_subscription *sub, hrw_side side) HRW_REQUIRES(hrw_mtx)
{
	return side == hrw_side::src ? sub->info.dest.client : sub->info.sender.client;
}

// Whether the far client of `sub` may have one more subscription on a side
// of a System port.
bool
hrw_system_room(const hrw_subs_list &list, const hrw_subscription *sub, hrw_side side) HRW_REQUIRES(hrw_mtx)
{
	const int far = hrw_far_client(sub, side);
	int32_t held = 0;
	for (hrw_subscription *s = list.head.first; s != nullptr; s = hrw_side_next(s, side))
		held += hrw_far_client(s, side) == far;
	return held < HRW_SYSTEM_SUBS_PER_CLIENT;
}

bool
hrw_same_pair(const snd_seq_port_subscribe *a, const snd_seq_port_subscribe *b)
{
	return hrw_same_addr(a->sender, b->sender) && hrw_same_addr(a->dest, b->dest);
}

// A request with flags 0 matches any record between the two ports; one
// with flags set only a record with the same flags and queue.  Bits the
// interface does not define were never stored, so they are not compared.
bool
hrw_sub_matches(const snd_seq_port_subscribe *stored, const snd_seq_port_subscribe *req)
{
	if (!hrw_same_pair(stored, req))
		return false;
	const uint32_t flags = req->flags & HRW_SUBS_FLAGS;
	return flags == 0 || (flags == stored->flags && req->queue == stored->queue);
}

void
hrw_announce_subscription(uint8_t type, hrw_client *owner, const hrw_port *port, const hrw_subscription *sub)
	HRW_REQUIRES(hrw_mtx)
{
	if (owner->type != hrw_client_type::user)
		return;
	snd_seq_event ev = hrw_announcement(type, port->addr.client, port->addr.port);
	ev.data.connect.sender = sub->info.sender;
	ev.data.connect.dest = sub->info.dest;
	hrw_deliver_event(owner, &ev, nullptr);
}

void
hrw_announce_connection(uint8_t type, const snd_seq_port_subscribe *req) HRW_REQUIRES(hrw_mtx)
{
	snd_seq_event ev = hrw_announcement(type, 0, 0);
	ev.data.connect.sender = req->sender;
	ev.data.connect.dest = req->dest;
	hrw_announce(&ev);
}

// Takes the record off one side of `port` when it stands there.  True when
// it did; the count and the exclusive mark follow the list.
bool
hrw_unlink_side(hrw_port *port, hrw_subscription *sub, hrw_side side) HRW_REQUIRES(hrw_mtx)
{
	hrw_subs_list &list = hrw_side_list(port, side);
	if (side == hrw_side::src) {
		if (!hrw_tq_contains<&hrw_subscription::src_link>(list.head, sub))
			return false;
		hrw_tq_remove<&hrw_subscription::src_link>(list.head, sub);
	} else {
		if (!hrw_tq_contains<&hrw_subscription::dst_link>(list.head, sub))
			return false;
		hrw_tq_remove<&hrw_subscription::dst_link>(list.head, sub);
	}
	sub->links--;
	if (list.count > 0)
		list.count--;
	if (hrw_tq_empty(list.head))
		list.exclusive = 0;
	return true;
}

// Unlinks one side and tells its owner, unless the owner asked for it.
void
hrw_unlink_announced(hrw_client *caller, hrw_client *owner, hrw_port *port, hrw_subscription *sub, hrw_side side)
	HRW_REQUIRES(hrw_mtx)
{
	if (hrw_unlink_side(port, sub, side) && caller != owner)
		hrw_announce_subscription(SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED, owner, port, sub);
}

bool
hrw_has_caps(const hrw_port *port, uint32_t caps) HRW_REQUIRES(hrw_mtx)
{
	return (port->capability & caps) == caps;
}

using hrw_subscription_op = hrw_err(hrw_client *caller, hrw_client *sc, hrw_port *sp, hrw_client *dc, hrw_port *dp,
                                    const snd_seq_port_subscribe *req);

// The frame shared by subscribe and unsubscribe: both ends must exist and
// the permission rule must allow the pair.  The system ports are ports like
// any other here: a subscription to 0:1 is what brings announcements.
hrw_err
hrw_subscription_request(hrw_client *caller, const snd_seq_port_subscribe *req, hrw_subscription_op *op)
	HRW_REQUIRES(hrw_mtx)
{
	hrw_client *sc, *dc;
	hrw_port *sp = hrw_port_at(req->sender, &sc);
	hrw_port *dp = hrw_port_at(req->dest, &dc);
	if (sp == nullptr || dp == nullptr)
		return hrw_err::no_device;
	if (hrw_err err = hrw_check_subscription(caller, sp, dp, req); err != hrw_err::none)
		return err;
	return op(caller, sc, sp, dc, dp, req);
}

}  // namespace

hrw_err
hrw_check_subscription(hrw_client *caller, hrw_port *sender, hrw_port *dest, const snd_seq_port_subscribe *req)
{
	constexpr uint32_t can_read = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
	constexpr uint32_t can_write = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
	const bool own_sender = caller->number == req->sender.client;
	const bool own_dest = caller->number == req->dest.client;

	if (own_sender && own_dest)
		return hrw_err::none;
	if (!own_sender && !own_dest && ((sender->capability | dest->capability) & SNDRV_SEQ_PORT_CAP_NO_EXPORT))
		return hrw_err::invalid;
	if (!own_sender && !hrw_has_caps(sender, can_read))
		return hrw_err::invalid;
	if (!own_dest && !hrw_has_caps(dest, can_write))
		return hrw_err::invalid;
	return hrw_err::none;
}

hrw_err
hrw_link_subscription(hrw_client *owner, hrw_port *port, hrw_subscription *sub, hrw_side side, bool exclusive,
                      bool announce)
{
	hrw_subs_list &list = hrw_side_list(port, side);

	if (exclusive) {
		if (!hrw_tq_empty(list.head))
			return hrw_err::busy;
	} else {
		if (list.exclusive & 1)
			return hrw_err::busy;
		for (hrw_subscription *s = list.head.first; s != nullptr; s = hrw_side_next(s, side))
			if (hrw_same_pair(&s->info, &sub->info))
				return hrw_err::busy;
	}
	if (owner->type == hrw_client_type::system) {
		if (list.count >= HRW_SYSTEM_SUBS_PER_SIDE || !hrw_system_room(list, sub, side))
			return hrw_err::no_memory;
	} else if (list.count >= HRW_SUBS_PER_SIDE) {
		return hrw_err::no_memory;
	}

	list.count++;
	if (announce)
		hrw_announce_subscription(SNDRV_SEQ_EVENT_PORT_SUBSCRIBED, owner, port, sub);
	if (side == hrw_side::src)
		hrw_tq_insert_tail<&hrw_subscription::src_link>(list.head, sub);
	else
		hrw_tq_insert_tail<&hrw_subscription::dst_link>(list.head, sub);
	if (exclusive)
		list.exclusive = 1;
	sub->links++;
	return hrw_err::none;
}

hrw_err
hrw_subscribe(hrw_client *caller, hrw_client *sc, hrw_port *sp, hrw_client *dc, hrw_port *dp,
              const snd_seq_port_subscribe *req)
{
	hrw_subscription *sub = static_cast<hrw_subscription *>(calloc(1, sizeof(hrw_subscription)));
	if (sub == nullptr)
		return hrw_err::no_memory;
	sub->info.sender = req->sender;
	sub->info.dest = req->dest;
	sub->info.voices = req->voices;
	sub->info.flags = req->flags & HRW_SUBS_FLAGS;
	sub->info.queue = req->queue;
	const bool exclusive = (sub->info.flags & SNDRV_SEQ_PORT_SUBS_EXCLUSIVE) != 0;
	if (exclusive && (sc->type == hrw_client_type::system || dc->type == hrw_client_type::system)) {
		free(sub);
		return hrw_err::permission;
	}

	hrw_err err = hrw_link_subscription(sc, sp, sub, hrw_side::src, exclusive, caller != sc);
	if (err != hrw_err::none) {
		free(sub);
		return err;
	}
	err = hrw_link_subscription(dc, dp, sub, hrw_side::dst, exclusive, caller != dc);
	if (err == hrw_err::none)
		return err;

	hrw_unlink_announced(caller, sc, sp, sub, hrw_side::src);
	free(sub);
	return err;
}

hrw_err
hrw_unsubscribe(hrw_client *caller, hrw_client *sc, hrw_port *sp, hrw_client *dc, hrw_port *dp,
                const snd_seq_port_subscribe *req)
{
	hrw_subscription *sub = sp->c_src.head.first;
	while (sub != nullptr && !hrw_sub_matches(&sub->info, req))
		sub = sub->src_link.next;
	if (sub == nullptr)
		return hrw_err::no_device;

	hrw_unlink_announced(caller, sc, sp, sub, hrw_side::src);
	hrw_unlink_announced(caller, dc, dp, sub, hrw_side::dst);
	free(sub);
	return hrw_err::none;
}

void
hrw_drop_port_subscriptions(hrw_port *port, hrw_side side)
{
	const hrw_side other_side = side == hrw_side::src ? hrw_side::dst : hrw_side::src;
	hrw_subscription *next;

	for (hrw_subscription *sub = hrw_side_list(port, side).head.first; sub != nullptr; sub = next) {
		// Saved first: the record is freed below.
		next = hrw_side_next(sub, side);
		hrw_unlink_side(port, sub, side);

		hrw_client *owner;
		hrw_port *other = hrw_port_at(side == hrw_side::src ? sub->info.dest : sub->info.sender, &owner);
		// The owner of the port that goes is told too when it is the
		// other end, hence no caller to leave out.
		if (other != nullptr)
			hrw_unlink_announced(nullptr, owner, other, sub, other_side);
		// With the other end gone the record stands on no list any more.
		free(sub);
	}
}

// A connection made or undone by request is also announced from 0:1, so
// that its subscribers follow the connections as they follow the ports (a
// program that has just subscribed to 0:1 hears of that very subscription).
hrw_err
hrw_subscribe_request(hrw_client *caller, const snd_seq_port_subscribe *req)
{
	hrw_err rc = hrw_subscription_request(caller, req, hrw_subscribe);
	if (rc == hrw_err::none)
		hrw_announce_connection(SNDRV_SEQ_EVENT_PORT_SUBSCRIBED, req);
	return rc;
}

hrw_err
hrw_unsubscribe_request(hrw_client *caller, const snd_seq_port_subscribe *req)
{
	hrw_err rc = hrw_subscription_request(caller, req, hrw_unsubscribe);
	if (rc == hrw_err::none)
		hrw_announce_connection(SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED, req);
	return rc;
}
